// What a run tells the person or script that started it, beside the logs the
// task service reads: one closing line on standard error and, when asked, a
// result file with one JSON object.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/log.hpp"
#include "base/records.hpp"

namespace diffzop {

// What the build's log records tell of it, gathered while it runs, so the
// summary can name sizes and budgets the routes only log.
struct BuildNotes {
    std::string last_error;                    // text of the latest error record
    std::string last_warning;                  // and of the latest warning
    std::optional<std::string> check_summary;  // the self-check's "form ..., N units, ..." line
    struct Budget {
        std::int64_t max_patch = 0, max_data = 0, max_flash_dst = 0, budget = 0, buf_size = 0, block_size = 0;
    };
    std::optional<Budget> budget;  // of the latest budget loop call
    std::optional<std::int64_t> container_len, diff_file_len;  // forms that did not fit
    bool ab_tried = false;
    bool double_zone = false;
};

// One record seen by the notes; public so that tests can feed it records.
void note_record(BuildNotes& notes, LogLevel level, std::string_view msg, const std::vector<std::string>& values,
                 const std::string& text);
// Gathers every record of the process logger into notes until stop_notes.
void start_notes(BuildNotes& notes);
void stop_notes();

// Why a finished build found no form that fits: the smallest form's size
// and the budget, or that the image does not fit the flash at all. Empty
// when the notes hold no budget.
std::string budget_explanation(const BuildNotes& notes);
// Why the pair was refused for its trailer magics, from the two files' last
// 64 bytes (a magic as text and hex); empty when neither file can tell.
std::string magic_explanation(ByteView src_tail, ByteView dst_tail);
// A trailer magic word as 'text' (0xhex).
std::string magic_text(std::uint32_t magic);

struct ZoneSummary {
    std::string form;
    std::int64_t src_bytes = 0, dst_bytes = 0, patch_bytes = 0, units = 0;
};

struct PackageSummary {
    std::string path;
    std::uint64_t bytes = 0;
    std::string sha256;
    std::int64_t added = 0, deleted = 0, patched = 0;
};

struct RunSummary {
    ErrCode code = ErrCode::OK;
    std::int64_t task_id = 0;
    std::string route;  // "image", "archive", or empty when no route ran
    std::string src_path, dst_path, patch_path;
    std::optional<std::uint64_t> src_bytes, dst_bytes, patch_bytes;
    std::optional<std::string> patch_sha256;
    std::string form;  // the whole patch's form
    std::vector<ZoneSummary> zones;
    std::optional<std::int64_t> units;
    double seconds = 0;
    std::string error_line;   // the latest error record, empty when none
    std::string explanation;  // what went wrong and the way out, for a failure
    std::string way_out;      // the part of it no log line says yet
    std::optional<PackageSummary> package;
};

// "diffzop: OK: patch.bin 976088 bytes (58.6 % of the 1664784-byte target),
// form SING, 407 write units, 0.64 s", or "diffzop: CODE: explanation".
std::string closing_line(const RunSummary& s);
// One JSON object on one line, ASCII only, ended by a line feed.
std::string result_json(const RunSummary& s);

// Form and write units from the self-check's summary line.
void read_check_summary(const std::string& summary, std::string& form, std::optional<std::int64_t>& units);

}  // namespace diffzop
