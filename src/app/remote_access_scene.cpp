/*
 * Registers the remote-access window with the app, as a factory that makes a placeholder with a
 * title.
 */
#include "app/korvaline_app.h"
#include "app/scenes.h"

namespace kv {

void declareRemoteAccessScene(KorvalineMacApp& app) {
    app.registerWindow(KorvalineMacApp::kRemoteAccess, [] {
        return makePlaceholderWindow(KorvalineMacApp::kRemoteAccess,
                                     QStringLiteral("Accesso da fuori casa"));
    });
}

}  // namespace kv
