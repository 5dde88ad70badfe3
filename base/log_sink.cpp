/*
 * Keeps one log file per level and starts a new one each local day. A sink's constructor and its
 * later rotations follow the same order under one folder lock: set the old file aside under a
 * dated name, delete surplus dated files, then open the base name. Opening records the file's
 * identity, its day and the next midnight, which later records are checked against. Rollover goes
 * by the time stamped on the record, not by the clock at the moment of writing. Failures while
 * writing or rotating stay inside the sink.
 */
#include "base/log_sink.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>
#include <system_error>
#include <vector>

#include <spdlog/pattern_formatter.h>

#include "base/errors.hpp"
#include "base/file_io.hpp"
#include "base/folders.hpp"

namespace diffzop::logsink {

namespace fs = std::filesystem;

namespace {

std::tm local_tm(TimePoint t) {
    std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    if (!::localtime_r(&tt, &tm)) throw Error(errno, "localtime_r");
    return tm;
}

TimePoint from_local(std::tm tm) {
    // Lets mktime work out whether summer time applies at the new time, since the flag copied from
    // another hour of the day may not fit.
    tm.tm_isdst = -1;
    std::time_t tt = std::mktime(&tm);
    return std::chrono::system_clock::from_time_t(tt);
}

TimePoint mtime_of(const struct stat& st) {
    return TimePoint(std::chrono::seconds(st.st_mtim.tv_sec)) +
           std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

// Serialises the set-aside step between processes that share the folder:
// several runs may start together, and only one may rename yesterday's file.
// A lock that cannot be had (a link there is refused, never followed) lets
// the step go on unserialised.
class RotateLock {
public:
    // Two opens of one lock file exclude each other under flock even within a process, so a second
    // RotateLock on the same folder must not be made while one is held: it would wait for itself.
    explicit RotateLock(const fs::path& dir) {
        try {
            const std::string path = (dir / ".rotate.lock").string();
            lock_.emplace(path, path, LockedFolder::Wait::through_interrupts);
        } catch (const std::exception& e) {
            static bool said = false;
            if (!said) std::fprintf(stderr, "diffzop: log rotation goes on without its lock: %s\n", e.what());
            said = true;
        }
    }

private:
    std::optional<LockedFolder> lock_;
};

// A set-aside name is "<base>.YYYY-MM-DD" or "<base>.YYYY-MM-DD.<n>".
bool is_dated_name(const std::string& name, const std::string& base) {
    // The dot and the ten date characters make 11, so "info.log" (8) needs a name of at least 19;
    // this also keeps rest[i] below in range.
    if (name.size() < base.size() + 11 || name.compare(0, base.size() + 1, base + ".") != 0) return false;
    std::string rest = name.substr(base.size() + 1);
    static const char shape[] = "dddd-dd-dd";
    for (std::size_t i = 0; i < 10; ++i) {
        bool digit = rest[i] >= '0' && rest[i] <= '9';
        if (shape[i] == 'd' ? !digit : rest[i] != '-') return false;
    }
    if (rest.size() == 10) return true;
    // A further part must be a dot and at least one digit, so a name ending in ".gz" does not
    // match and prune() leaves it alone.
    if (rest[10] != '.' || rest.size() == 11) return false;
    return std::all_of(rest.begin() + 11, rest.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Orders dated names by day, then by their sequence number.
bool older(const std::string& a, const std::string& b) {
    // The number is compared as a number, so ".10" sorts after ".9"; a name without one counts as
    // 0 and comes before ".1" of the same day.
    auto key = [](const std::string& n) {
        auto dot = n.rfind('.');
        bool seq = n.size() - dot - 1 != 10;  // the last piece is a sequence number, not the date
        std::string day = seq ? n.substr(0, dot) : n;
        unsigned long num = seq ? std::stoul(n.substr(dot + 1)) : 0;
        return std::make_pair(day, num);
    };
    return key(a) < key(b);
}

class LevelName final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        std::string_view n = msg.level >= spdlog::level::err    ? "ERROR"
                             : msg.level == spdlog::level::warn ? "WARNING"
                                                                : "INFO";
        dest.append(n.data(), n.data() + n.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelName>(); }
};

}  // namespace

std::string local_date(TimePoint t) {
    std::tm tm = local_tm(t);
    char buf[32];
    // Zero padding makes text order equal date order, which older() relies on. tm_mon counts from
    // 0, so month 4, day 7 prints as "05-07".
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    return buf;
}

TimePoint local_day_start(TimePoint t) {
    std::tm tm = local_tm(t);
    tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
    return from_local(tm);
}

TimePoint next_local_midnight(TimePoint t) {
    std::tm tm = local_tm(t);
    tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
    // Day 32 of January is fine here: mktime turns it into 1 February. Stepping the calendar day
    // rather than adding 24 hours also holds on days of 23 or 25 hours.
    tm.tm_mday += 1;
    return from_local(tm);
}

std::unique_ptr<spdlog::formatter> make_line_formatter() {
    auto f = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::local, std::string("\n"));
    // The flag is added before the pattern is set, because set_pattern looks up custom flags as it
    // parses.
    f->add_flag<LevelName>('*').set_pattern("%Y-%m-%d %H:%M:%S:%e,  %*,  %v");
    return f;
}

LevelFileSink::LevelFileSink(fs::path path, spdlog::level::level_enum level, std::size_t keep_files, TimePoint now)
    : path_(std::move(path)), level_(level), keep_(std::max<std::size_t>(keep_files, 1)) {
    formatter_ = make_line_formatter();
    RotateLock lock(path_.parent_path());
    struct stat st {};
    // A file last written before today is set aside under the day of that last write; one from
    // today is kept and appended to.
    if (::lstat(path_.c_str(), &st) == 0 && S_ISREG(st.st_mode) && mtime_of(st) < local_day_start(now)) {
        set_aside(local_date(mtime_of(st)));
    }
    prune();
    open(now);
}

LevelFileSink::~LevelFileSink() {
    if (file_) std::fclose(file_);
}

void LevelFileSink::open(TimePoint now) {
    // Never through a link at the name, nor into a FIFO or a device.
    file_io::Fd fd = file_io::open_regular_no_follow(path_.string(), O_WRONLY | O_APPEND | O_CREAT, 0644, "cannot open");
    file_ = ::fdopen(fd.get(), "ab");
    if (!file_) throw Error(errno, "cannot open " + path_.string());
    // The stream owns the descriptor from here on. Until this point fd closes it if fdopen fails.
    fd.release();
    struct stat st {};
    if (::fstat(::fileno(file_), &st) == 0) {
        dev_ = st.st_dev;
        ino_ = st.st_ino;
    }
    day_ = local_date(now);
    next_rollover_ = next_local_midnight(now);
}

void LevelFileSink::set_aside(const std::string& day) {
    fs::path dated = path_;
    dated += "." + day;
    // rename would replace an existing target, so a free name is looked for first: the plain day,
    // then ".1", ".2" and so on. The folder lock keeps other processes from taking the name in
    // between.
    for (int n = 1; fs::exists(dated); ++n) {
        dated = path_;
        dated += "." + day + "." + std::to_string(n);
    }
    std::error_code ec;
    // A failed rename is ignored; the file keeps its base name and open() appends to it.
    fs::rename(path_, dated, ec);
}

void LevelFileSink::prune() {
    std::string base = path_.filename().string();
    std::vector<std::string> dated;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(path_.parent_path(), ec)) {
        std::string n = e.path().filename().string();
        if (is_dated_name(n, base)) dated.push_back(n);
    }
    std::sort(dated.begin(), dated.end(), older);
    // The current file is one of the files kept.
    std::size_t keep_dated = keep_ - 1;
    // With keep_ 7 and 9 dated files, keep_dated is 6 and the oldest three go. Adding on the left
    // avoids an unsigned wrap when there are fewer files than may stay.
    for (std::size_t i = 0; i + keep_dated < dated.size(); ++i) fs::remove(path_.parent_path() / dated[i], ec);
}

void LevelFileSink::rotate(TimePoint now) {
    RotateLock lock(path_.parent_path());
    if (file_) std::fclose(file_);
    // Cleared before anything below can throw, so the stream is not closed twice and the next
    // record of this level tries the rotation again.
    file_ = nullptr;
    // Another process of the same day may have set the file aside already;
    // then the base name holds its new file and is only reopened.
    struct stat st {};
    // Device and inode tell whether the name still holds the file this sink opened. The dated name
    // uses day_, the day of opening, not that of the new record.
    if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) set_aside(day_);
    prune();
    open(now);
}

void LevelFileSink::sink_it_(const spdlog::details::log_msg& msg) {
    // An exact match, not a threshold: the info file gets no warnings or errors.
    if (msg.level != level_) return;
    try {
        if (msg.time >= next_rollover_ || !file_) rotate(msg.time);
        spdlog::memory_buf_t line;
        formatter_->format(msg, line);
        // Flushed after each record, so a line does not linger in the stream's buffer.
        if (std::fwrite(line.data(), 1, line.size(), file_) != line.size() || std::fflush(file_) != 0)
            throw Error(errno, "cannot write " + path_.string());
    } catch (const std::exception& e) {
        // The run does not depend on its logs: say so once and go on.
        if (!warned_) {
            warned_ = true;
            std::fprintf(stderr, "diffzop: log file %s: %s; its records go to the console only\n", path_.c_str(),
                         e.what());
        }
    }
}

void LevelFileSink::flush_() {
    if (file_) std::fflush(file_);
}

}  // namespace diffzop::logsink
