#include "run/run_closing.hpp"

#include <sys/stat.h>

#include <exception>
#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>

#include "archive/compare.hpp"
#include "archive/ota_cfg.hpp"
#include "base/file_io.hpp"
#include "base/log.hpp"
#include "base/pytext.hpp"
#include "base/sha256.hpp"

namespace diffzop {

namespace fs = std::filesystem;

namespace {

// The package an archive run left in the working folder, with its operations
// counted from its list; none when it cannot be read.
std::optional<PackageSummary> package_summary() {
    std::error_code ec;
    if (!fs::is_regular_file(PACKAGE_NAME, ec)) return std::nullopt;
    PackageSummary p;
    p.path = (fs::current_path(ec) / PACKAGE_NAME).string();
    try {
        const Bytes package = file_io::read_file(PACKAGE_NAME);
        p.bytes = package.size();
        p.sha256 = sha256_hex(package);
        const Bytes map = file_io::read_file(std::string(UPDATE_INCR) + "/ota_file_map");
        const OtaFileMap ops = parse_ota_file_map(std::string(map.begin(), map.end()));
        for (const std::string& op : ops.keys) {
            if (op == "add") ++p.added;
            else if (op == "del") ++p.deleted;
            else if (op == "patch") ++p.patched;
        }
        return p;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// What went wrong and the way out, for a run that failed.
void explain_failure(RunSummary& s, const RunRecord& rec, const RunFacts& facts, const BuildNotes& notes) {
    std::string why;
    if (!rec.failure.empty()) {
        why = rec.failure;
    } else if (s.code == ErrCode::PATCH_LEN_OVER_ERR) {
        why = s.way_out = budget_explanation(notes);
    } else if (s.code == ErrCode::MAGIC_ERR) {
        why = s.way_out = magic_explanation(facts.src_tail, facts.dst_tail);
    }
    if (why.empty()) why = s.error_line;
    // A failed download is told at warning level only.
    if (why.empty() && s.code == ErrCode::REQUEST_BIN_ERR) why = notes.last_warning;
    if (!facts.input_note.empty()) {
        why = facts.input_note + (why.empty() ? "" : "; " + why);
        s.way_out = facts.input_note + (s.way_out.empty() ? "" : "; " + s.way_out);
    }
    s.explanation = why;
}

}  // namespace

RunSummary summarize(const RunArgs& a, const RunRecord& rec, const RunFacts& facts, const BuildNotes& notes,
                     double seconds) {
    RunSummary s;
    s.code = rec.res.diff_code;
    s.task_id = a.task_id;
    s.route = facts.route;
    s.src_path = a.src_path;
    s.dst_path = a.dst_path;
    s.patch_path = a.patch_path;
    s.src_bytes = facts.src_bytes;
    s.dst_bytes = facts.dst_bytes;
    s.seconds = seconds;
    s.error_line = notes.last_error;
    if (s.code == ErrCode::OK && facts.route == "image") {
        s.patch_bytes = facts.patch_bytes;
        s.patch_sha256 = facts.patch_sha256;
        s.zones = facts.zones;
        if (notes.check_summary) read_check_summary(*notes.check_summary, s.form, s.units);
    } else {
        struct stat st {};
        if (::stat(a.patch_path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) s.patch_bytes = st.st_size;
    }
    if (s.code == ErrCode::OK && facts.route == "archive") {
        if (std::optional<PackageSummary> p = package_summary()) s.package = *p;
    }
    if (s.code != ErrCode::OK) explain_failure(s, rec, facts, notes);
    return s;
}

void log_way_out(const RunSummary& s, const RunRecord& rec, const BuildNotes& notes) {
    auto& log = logFactory::get();
    if (notes.double_zone) {
        log.warning(
            "neither SRC nor DST ends in an image trailer, so the pair took the double-zone route, which knows "
            "nothing of the device's flash; to give the device's geometry instead, stamp both with format_up_bin "
            "IN OUT flash_size buf_size part_num block_size");
    }
    // A failure at the catch-all has its message in the traceback already.
    if (s.code != ErrCode::OK && rec.failure.empty() && !s.way_out.empty())
        log.error("{}: {}", errcode_name(s.code), s.way_out);
}

bool report_run(const RunArgs& a, const RunSummary& s) {
    std::cerr << closing_line(s) << std::endl;
    if (a.result_path.empty()) return true;
    try {
        const std::string json = result_json(s);
        file_io::write_output_file(a.result_path, ByteView(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()),
                                   "result file");
        return true;
    } catch (const std::exception& e) {
        std::cerr << "diffzop: error: the result file was not written: " << escape_controls(e.what()) << "\n";
        return false;
    }
}

}  // namespace diffzop
