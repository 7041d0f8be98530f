#include <dlfcn.h>
#include <gtest/gtest.h>

#include <QApplication>

// Widgets need a QApplication, and with it an X display: run under scripts/with-desktop.sh.
int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    // Mesa's software driver (Xvfb's GL) is unloaded at exit while its own allocations are still
    // referenced from it; kept loaded, the leak check sees them reachable as they are.
    dlopen("swrast_dri.so", RTLD_NOW | RTLD_NODELETE);
    dlopen("/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so", RTLD_NOW | RTLD_NODELETE);
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
