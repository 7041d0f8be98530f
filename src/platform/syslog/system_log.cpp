/*
 * Turns a levelled message into one escaped line and hands it to syslog(3) under a priority chosen
 * from the level. One shared instance serves the process, as the connection behind it is
 * process-wide too.
 */
#include "platform/syslog/system_log.h"

#include <syslog.h>

#include <mutex>

#include "platform/storage/storage.h"

namespace kv {

std::string formatSystemLogLine(std::string_view subsystem, std::string_view category,
                                std::string_view message) {
    std::string line;
    // The 4 covers the two brackets, the colon and the space. Escaping can lengthen the message,
    // and the string then simply grows.
    line.reserve(subsystem.size() + category.size() + message.size() + 4);
    line.append(subsystem).append("[").append(category).append("]: ");
    line.append(escapeLogMessage(message));
    return line;
}

void SyslogSystemLog::write(LogLevel level, std::string_view subsystem, std::string_view category,
                            std::string_view message) {
    static std::once_flag opened;
    // openlog keeps the pointer it is given, so the identity has to be a string that outlives the
    // call, as a literal does.
    std::call_once(opened, [] { ::openlog("korvaline", LOG_PID, LOG_USER); });
    int priority = LOG_NOTICE;
    switch (level) {
        case LogLevel::debug:
            priority = LOG_DEBUG;
            break;
        case LogLevel::info:
            priority = LOG_INFO;
            break;
        case LogLevel::notice:
            priority = LOG_NOTICE;
            break;
        case LogLevel::error:
            priority = LOG_ERR;
            break;
        case LogLevel::fault:
            priority = LOG_CRIT;
            break;
    }
    std::string line = formatSystemLogLine(subsystem, category, message);
    // Never pass peer text as the format.
    ::syslog(priority, "%s", line.c_str());
}

SyslogSystemLog& SyslogSystemLog::shared() {
    static SyslogSystemLog log;
    return log;
}

}  // namespace kv
