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
#include <vector>

#include "base/pytext.hpp"
#include "base/settings.hpp"

namespace diffzop {

enum class LogLevel { info, warning, error };

using LogClock = std::function<std::chrono::system_clock::time_point()>;

// Sees each record as it is logged: its level, its message before the values
// went in, the values' text forms and the finished text. The run flow reads
// its closing summary from the records the build left.
using LogObserver = std::function<void(LogLevel level, std::string_view msg, const std::vector<std::string>& values,
                                       const std::string& text)>;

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
        record(LogLevel::info, msg, args...);
    }
    template <class... Args>
    void warning(std::string_view msg, const Args&... args) {
        record(LogLevel::warning, msg, args...);
    }
    template <class... Args>
    void error(std::string_view msg, const Args&... args) {
        record(LogLevel::error, msg, args...);
    }
    template <class... Args>
    void record(LogLevel level, std::string_view msg, const Args&... args) {
        if constexpr (sizeof...(Args) == 0) {
            write_observed(level, msg, {}, std::string(msg));
        } else {
            std::vector<std::string> values{to_text(args)...};
            std::string text = fill_placeholders(msg, values);
            write_observed(level, msg, values, std::move(text));
        }
    }
    // Takes an already formatted message.
    void write(LogLevel level, std::string text);
    // Every later record is shown to observer first; an empty one ends that.
    void set_observer(LogObserver observer);

    // Writes out every queued record and closes the files; later records go
    // to the console only. Safe to call twice.
    void close();
    bool has_files() const;

private:
    void write_observed(LogLevel level, std::string_view msg, const std::vector<std::string>& values,
                        std::string text);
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
// Called before the first get(), it gives the console-and-$HOME/logs set-up
// the program's settings; without it that set-up reads the environment then.
void use_settings(const Settings& settings);
}  // namespace logFactory

// HOME, or the account's home folder when HOME is unset or empty.
std::filesystem::path home_folder(const Settings& settings);

}  // namespace diffzop
