// Announces one service through the Avahi daemon the way the server does, for the namespace test:
// publish, then replace the TXT record after a second, and leave after the given seconds.
// Usage: advertise_probe <name> <port> <seconds>

#include <QCoreApplication>
#include <cstdio>
#include <string>

#include "platform/discovery/avahi_advertiser.h"
#include "platform/runtime/qt_scheduler.h"
#include "platform/syslog/system_log.h"

namespace {
struct StderrLog final : kv::SystemLog {
    void write(kv::LogLevel, std::string_view, std::string_view category,
               std::string_view message) override {
        std::fprintf(stderr, "%.*s: %.*s\n", int(category.size()), category.data(),
                     int(message.size()), message.data());
    }
};
}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) return 2;
    QCoreApplication app(argc, argv);
    kv::QtScheduler scheduler;
    StderrLog log;
    kv::AvahiAdvertiser advertiser(scheduler.mainQueue(), scheduler.clock(), log);
    const auto port = static_cast<std::uint16_t>(std::stoi(argv[2]));
    advertiser.publish({argv[1], "_korvaline._tcp.", port, {{"port", "0"}, {"busy", "prima"}}});
    scheduler.mainQueue().postAfter(std::chrono::seconds(1), [&] {
        advertiser.updateTxt({{"port", "0"}, {"busy", "dopo"}});
    });
    scheduler.mainQueue().postAfter(std::chrono::seconds(std::stoi(argv[3])), [&] {
        std::printf("%s\n", advertiser.currentName().c_str());
        std::fflush(stdout);
        QCoreApplication::exit(advertiser.isRunning() ? 0 : 1);
    });
    return QCoreApplication::exec();
}
