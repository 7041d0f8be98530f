/*
 * Registers a factory for the welcome window, which makes a placeholder titled "Benvenuto".
 */
#include "app/korvaline_app.h"
#include "app/scenes.h"

namespace kv {

void declareWelcomeScene(KorvalineMacApp& app) {
    app.registerWindow(KorvalineMacApp::kWelcome, [] {
        return makePlaceholderWindow(KorvalineMacApp::kWelcome, QStringLiteral("Benvenuto"));
    });
}

}  // namespace kv
