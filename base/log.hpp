// The one logger of the process: console plus one file per level under
// $HOME/logs, written by a background writer.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/pytext.hpp"

namespace diffzop {

enum class LogLevel { info, warning, error };

using LogClock = std::function<std::chrono::system_clock::time_point()>;

struct LogOptions {
    // The folder of "error.log", "info.log" and "warn.log"; created when
    // missing. Empty: console only.
    std::filesystem::path dir;
    // Stamps every record and decides the daily rollover; empty: system clock.
    LogClock clock;
    bool console = true;
    // Files that remain of each log, the current one included.
    std::size_t keep_files = 7;
};

class Logger {
public:
    // Console only.
    Logger();
    // Console and, when the folder can be written, the three level files. A
    // folder that cannot be written leaves one warning on standard error.
    explicit Logger(const LogOptions& options);
    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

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

    // Writes out every queued record and closes the files; later records go
    // to the console only. Safe to call twice.
    void close();
    bool has_files() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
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
// Called before the first get(), it replaces the console-and-$HOME/logs set-up:
// a program that is no run of diffzop keeps its records out of the run logs.
void configure(const LogOptions& options);
}  // namespace logFactory

// $HOME, or the account's home folder when HOME is unset or empty.
std::filesystem::path home_folder();

}  // namespace diffzop
