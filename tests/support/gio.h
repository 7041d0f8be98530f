#pragma once

// GLib's D-Bus headers name a struct member `signals`, which Qt's keyword macro (the tests'
// precompiled header brings it in first) would rewrite: tests include GLib through here.
#pragma push_macro("signals")
#undef signals
#include <gio/gio.h>
#pragma pop_macro("signals")
