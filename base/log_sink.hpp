// The file sink behind each level file: one level only, the base name kept,
// the previous day set aside under a dated name, a fixed number of files kept.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include <spdlog/formatter.h>
#include <spdlog/sinks/base_sink.h>

namespace diffzop::logsink {

using TimePoint = std::chrono::system_clock::time_point;

// "YYYY-MM-DD" of t in local time.
std::string local_date(TimePoint t);
// 00:00 local time of the day of t, and of the day after.
TimePoint local_day_start(TimePoint t);
TimePoint next_local_midnight(TimePoint t);

// "2024-03-01 09:15:02:047,  ERROR,  message"
std::unique_ptr<spdlog::formatter> make_line_formatter();

class LevelFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    // Opens path for appending; a file there that was last written before the
    // day of now is set aside first. Throws ErrKind::os when the file
    // cannot be opened.
    LevelFileSink(std::filesystem::path path, spdlog::level::level_enum level, std::size_t keep_files, TimePoint now);
    ~LevelFileSink() override;

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override;

private:
    void open(TimePoint now);
    void rotate(TimePoint now);
    // Renames the base file to its dated name; the day is that of its records.
    void set_aside(const std::string& day);
    void prune();

    std::filesystem::path path_;
    spdlog::level::level_enum level_;
    std::size_t keep_;
    std::FILE* file_ = nullptr;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    std::string day_;  // local date the open file belongs to
    TimePoint next_rollover_{};
    bool warned_ = false;
};

}  // namespace diffzop::logsink
