#include <QWidget>

#include "app/korvaline_app.h"
#include "app/scenes.h"

namespace kv {

void declareClientScenes(KorvalineMacApp& app) {
    app.registerWindow(KorvalineMacApp::kClient, [] {
        auto* window = makePlaceholderWindow(KorvalineMacApp::kClient, QStringLiteral("Korvaline"));
        window->resize(900, 600);
        return window;
    });
    app.registerWindow(KorvalineMacApp::kRemote, [] {
        auto* window =
            makePlaceholderWindow(KorvalineMacApp::kRemote, QStringLiteral("Schermo remoto"));
        window->resize(1280, 800);
        return window;
    });
}

}  // namespace kv
