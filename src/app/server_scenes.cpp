#include "app/korvaline_app.h"
#include "app/scenes.h"

namespace kv {

void declareServerScenes(KorvalineMacApp& app) {
    app.registerWindow(KorvalineMacApp::kStatus, [] {
        return makePlaceholderWindow(KorvalineMacApp::kStatus,
                                     QStringLiteral("Stato di Korvaline"));
    });
    app.registerWindow(KorvalineMacApp::kHelp, [] {
        return makePlaceholderWindow(KorvalineMacApp::kHelp, QStringLiteral("Aiuto"));
    });
    app.registerWindow(KorvalineMacApp::kSettings, [] {
        return makePlaceholderWindow(KorvalineMacApp::kSettings, QStringLiteral("Preferenze"));
    });
}

}  // namespace kv
