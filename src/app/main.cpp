#include <QCoreApplication>
#include <cstdio>
#include <cstring>

#include "platform/runtime/qt_scheduler.h"

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("korvaline %s\n", KV_VERSION);
        return 0;
    }
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName("Korvaline");
    QCoreApplication::setOrganizationDomain("it.korvaline");
    kv::QtScheduler scheduler;
    // No role is built yet: start the loop, then leave it cleanly.
    scheduler.mainQueue().post([] { QCoreApplication::exit(0); });
    return QCoreApplication::exec();
}
