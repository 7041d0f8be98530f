#include "app/korvaline_app.h"
#include "app/scenes.h"

namespace kv {

void showOnboarding(KorvalineMacApp& /*app*/) {}

}  // namespace kv
