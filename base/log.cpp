/*
 * Sends records to up to two spdlog loggers: a synchronous one for the console and an asynchronous
 * one that queues them for the level files. A record from the message methods passes the observer
 * first and then write(), which stamps it once for both loggers. The process-wide logger is built
 * on first use from options or settings stored earlier, so these must be given before then. When
 * the files cannot be set up, or after close(), the file logger is null and the console logger, if
 * there is one, goes on alone.
 */
#include "base/log.hpp"

#include <pthread.h>
#include <pwd.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include <spdlog/async_logger.h>
#include <spdlog/details/thread_pool.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include "base/console.hpp"
#include "base/log_sink.hpp"

namespace diffzop {

namespace {

spdlog::level::level_enum to_spdlog(LogLevel l) {
    switch (l) {
        case LogLevel::info: return spdlog::level::info;
        case LogLevel::warning: return spdlog::level::warn;
        case LogLevel::error: return spdlog::level::err;
    }
    return spdlog::level::info;
}

// The console lines of the records, through the one writer of standard
// output; each is sent out as it is written.
class ConsoleSink final : public spdlog::sinks::base_sink<std::mutex> {
protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t line;
        formatter_->format(msg, line);
        console::write_record(std::string_view(line.data(), line.size()));
    }
    void flush_() override { console::flush(); }
};

}  // namespace

// The console is written in the logging thread; the three files through one
// queue and one background writer, so a log call never waits for the disk.
struct Logger::Impl {
    LogClock clock;
    std::shared_ptr<spdlog::logger> console;
    std::shared_ptr<spdlog::details::thread_pool> pool;
    std::shared_ptr<spdlog::async_logger> files;
    // Held by write() and close(), so the file logger cannot be dropped while a record is being
    // posted to it.
    std::mutex mutex;
    // Held while the observer runs. The observer may call write(), which takes the other mutex,
    // but info() or set_observer() from inside it would lock this one twice.
    std::mutex observer_mutex;
    LogObserver observer;

    void close_files() {
        // Dropping the logger and then the pool drains the queue: the pool's
        // writer handles every record posted before it is told to stop.
        files.reset();
        pool.reset();
    }
};

Logger::Logger() : Logger(LogOptions{}) {}

Logger::Logger(const LogOptions& o) : impl_(std::make_unique<Impl>()) {
    impl_->clock = o.clock ? o.clock : LogClock([] { return std::chrono::system_clock::now(); });
    if (o.console) {
        auto sink = std::make_shared<ConsoleSink>();
        sink->set_formatter(logsink::make_line_formatter());
        impl_->console = std::make_shared<spdlog::logger>("diffzop-console", std::move(sink));
        // Lets every level through; the choice by level is made in the file sinks.
        impl_->console->set_level(spdlog::level::trace);
    }
    if (o.dir.empty()) return;
    try {
        std::filesystem::create_directories(o.dir);
        auto now = impl_->clock();
        std::vector<spdlog::sink_ptr> sinks;
        for (auto [name, level] : {std::pair{"error.log", spdlog::level::err}, std::pair{"info.log", spdlog::level::info},
                                   std::pair{"warn.log", spdlog::level::warn}}) {
            sinks.push_back(std::make_shared<logsink::LevelFileSink>(o.dir / name, level, o.keep_files, now));
        }
        // The writer thread blocks SIGINT and SIGTERM, so they reach the main
        // thread and interrupt whatever call it is blocked in.
        sigset_t block, old;
        sigemptyset(&block);
        sigaddset(&block, SIGINT);
        sigaddset(&block, SIGTERM);
        // A new thread inherits the signal mask of its creator, so the signals are blocked just
        // around the pool's construction, and the old mask comes back whether that succeeds or
        // throws.
        pthread_sigmask(SIG_BLOCK, &block, &old);
        try {
            // Room for 8192 queued records and a single writer thread, which keeps them in the
            // order they were posted. With the block policy below, a full queue makes the caller
            // wait for a slot instead of dropping a record.
            impl_->pool = std::make_shared<spdlog::details::thread_pool>(8192, 1);
        } catch (...) {
            pthread_sigmask(SIG_SETMASK, &old, nullptr);
            throw;
        }
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        impl_->files = std::make_shared<spdlog::async_logger>("diffzop", sinks.begin(), sinks.end(), impl_->pool,
                                                              spdlog::async_overflow_policy::block);
        impl_->files->set_level(spdlog::level::trace);
        impl_->files->set_error_handler([](const std::string& msg) {
            static bool said = false;
            if (!said) std::fprintf(stderr, "diffzop: log writer: %s\n", msg.c_str());
            said = true;
        });
    } catch (const std::exception& e) {
        // The failure may come after the pool was made, so both members are cleared; has_files()
        // then returns false and write() skips the files.
        impl_->close_files();
        std::fprintf(stderr, "diffzop: warning: cannot write the log files in %s (%s); logging to the console only\n",
                     o.dir.c_str(), e.what());
    }
}

Logger::~Logger() { close(); }

void Logger::write(LogLevel level, std::string text) {
    std::lock_guard lock(impl_->mutex);
    // Read under the lock, so records are posted in the order they were stamped, and both loggers
    // show the same time.
    auto t = impl_->clock();
    auto lvl = to_spdlog(level);
    if (impl_->console) impl_->console->log(t, spdlog::source_loc{}, lvl, spdlog::string_view_t(text));
    // The queue keeps its own copy of the text, which is why a view of a string that dies on
    // return is enough here.
    if (impl_->files) impl_->files->log(t, spdlog::source_loc{}, lvl, spdlog::string_view_t(text));
}

void Logger::set_observer(LogObserver observer) {
    std::lock_guard lock(impl_->observer_mutex);
    impl_->observer = std::move(observer);
}

void Logger::write_observed(LogLevel level, std::string_view msg, const std::vector<std::string>& values,
                            std::string text) {
    {
        std::lock_guard lock(impl_->observer_mutex);
        // Runs before write() because the text is moved away there.
        if (impl_->observer) impl_->observer(level, msg, values, text);
    }
    write(level, std::move(text));
}

void Logger::close() {
    std::lock_guard lock(impl_->mutex);
    // Waits for the writer thread to empty the queue while the mutex is held; a write() from
    // another thread waits too and then finds no file logger. On a second call both pointers are
    // already null.
    impl_->close_files();
    if (impl_->console) impl_->console->flush();
}

bool Logger::has_files() const { return impl_->files != nullptr; }

std::filesystem::path home_folder(const Settings& settings) {
    if (const std::optional<std::string> h = settings.text("HOME"); h && !h->empty()) return *h;
    long n = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when the system names no limit; 16384 bytes are used then.
    std::vector<char> buf(n > 0 ? static_cast<std::size_t>(n) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    // A user without an account entry gives a return of 0 with found left null, so both are
    // checked. pw_dir points into buf and is copied into the returned path before buf goes.
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir)
        return found->pw_dir;
    return {};
}

namespace {
// A static inside a function is built on first use, so the setters work even when called during
// static initialisation.
std::optional<LogOptions>& configured_options() {
    static std::optional<LogOptions> o;
    return o;
}
std::optional<Settings>& given_settings() {
    static std::optional<Settings> s;
    return s;
}
}  // namespace

GetLogger::GetLogger() { get(); }

Logger& GetLogger::get() {
    // The lambda runs once, at the first call, so options or settings stored later have no effect.
    // Configured options win outright; otherwise the home folder decides, and an empty one leaves
    // dir empty, which means console only.
    static Logger logger([] {
        if (configured_options()) return *configured_options();
        LogOptions o;
        auto home = home_folder(given_settings() ? *given_settings() : Settings::from_environment());
        if (!home.empty()) o.dir = home / "logs";
        else std::fprintf(stderr, "diffzop: warning: no home folder; logging to the console only\n");
        return o;
    }());
    return logger;
}

namespace logFactory {
Logger& get() {
    static GetLogger factory;
    return factory.get();
}
// Goes through get(), so a call before any logging still sets up the logger and then closes its
// files.
void shutdown() { get().close(); }
void configure(const LogOptions& options) { configured_options() = options; }
void use_settings(const Settings& settings) { given_settings() = settings; }
}  // namespace logFactory

}  // namespace diffzop
