#include "app/app_delegate.h"
#include "app/korvaline_app.h"
#include "app/remote_access_view.h"
#include "app/scenes.h"

namespace kv {

void declareRemoteAccessScene(KorvalineMacApp& app) {
    app.registerWindow(KorvalineMacApp::kRemoteAccess, [&app]() -> QWidget* {
        AppDelegate& delegate = app.delegate();
        auto* window = new RemoteAccessView(delegate.server(), delegate.scheduler());
        window->setObjectName(QString::fromLatin1(KorvalineMacApp::kRemoteAccess));
        return window;
    });
}

}  // namespace kv
