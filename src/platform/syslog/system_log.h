#pragma once

// The system log: one line per message, identity "korvaline", each line prefixed with the
// subsystem and category ("it.korvaline.mac[security]: ..."). syslog(3) reaches journald on a
// systemd machine and the syslog daemon elsewhere. Thread-safe.

#include <string>
#include <string_view>

namespace kv {

inline constexpr std::string_view kLogSubsystem = "it.korvaline.mac";

enum class LogLevel { debug, info, notice, error, fault };

class SystemLog {
  public:
    virtual ~SystemLog() = default;
    virtual void write(LogLevel level, std::string_view subsystem, std::string_view category,
                       std::string_view message) = 0;
};

// "<subsystem>[<category>]: <message>", with the message kept to one physical line (control
// characters escaped), since messages often carry text from peers.
std::string formatSystemLogLine(std::string_view subsystem, std::string_view category,
                                std::string_view message);

class SyslogSystemLog final : public SystemLog {
  public:
    void write(LogLevel level, std::string_view subsystem, std::string_view category,
               std::string_view message) override;
    static SyslogSystemLog& shared();
};

// A category of the system log under our subsystem.
class Logger {
  public:
    Logger(SystemLog& log, std::string category, std::string subsystem = std::string(kLogSubsystem))
        : log_(&log), subsystem_(std::move(subsystem)), category_(std::move(category)) {}

    void log(LogLevel level, std::string_view message) const {
        log_->write(level, subsystem_, category_, message);
    }
    void notice(std::string_view message) const { log(LogLevel::notice, message); }
    void error(std::string_view message) const { log(LogLevel::error, message); }

  private:
    SystemLog* log_;
    std::string subsystem_;
    std::string category_;
};

}  // namespace kv
