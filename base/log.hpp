// The one logger of the process: console plus one file per level under
// $HOME/logs, written by a background writer.
#pragma once

#include <string>
#include <string_view>

#include "base/pytext.hpp"

namespace diffzop {

enum class LogLevel { info, warning, error };

class Logger {
public:
    template <class... Args>
    void info(std::string_view msg, const Args&... args) {
        write(LogLevel::info, format_message(msg, args...));
    }
    template <class... Args>
    void warning(std::string_view msg, const Args&... args) {
        write(LogLevel::warning, format_message(msg, args...));
    }
    template <class... Args>
    void error(std::string_view msg, const Args&... args) {
        write(LogLevel::error, format_message(msg, args...));
    }
    // Takes an already formatted message.
    void write(LogLevel level, std::string text);
};

// Sets up the sinks on the first call; every later call returns the same logger.
class GetLogger {
public:
    GetLogger();
    Logger& get();
};

namespace logFactory {
Logger& get();
// Writes out everything still queued and closes the files; safe to call twice.
void shutdown();
}  // namespace logFactory

}  // namespace diffzop
