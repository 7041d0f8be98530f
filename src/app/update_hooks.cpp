#include "app/korvaline_app.h"
#include "app/scenes.h"

namespace kv {

void startUpdater(KorvalineMacApp& /*app*/, AppDelegate::ActiveSession /*activeSession*/) {}

std::optional<int> runInstallHelperIfAsked(int /*argc*/, char** /*argv*/) { return std::nullopt; }

}  // namespace kv
