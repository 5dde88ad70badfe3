#include "run/run_summary.hpp"

#include <cstdio>
#include <mutex>

#include "base/bytes.hpp"
#include "base/json_text.hpp"
#include "base/pytext.hpp"
#include "format/trailer.hpp"

namespace diffzop {

namespace {

std::optional<std::int64_t> number(const std::vector<std::string>& values, std::size_t i) {
    if (i >= values.size()) return std::nullopt;
    try {
        std::size_t used = 0;
        const long long n = std::stoll(values[i], &used);
        if (used != values[i].size()) return std::nullopt;
        return n;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::string text_of(std::int64_t n) { return std::to_string(n); }

std::string fixed(double v, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

}  // namespace

void note_record(BuildNotes& n, LogLevel level, std::string_view msg, const std::vector<std::string>& values,
                 const std::string& text) {
    // The route's own line says why; "make patch err..." only repeats its code.
    if (level == LogLevel::error && msg != "make patch err...res:{}") n.last_error = text;
    if (level == LogLevel::warning) n.last_warning = text;
    if (msg.starts_with("max_patch:{}, max_data:{}, max_flash_dst:{}, max_patch_step:{}, buf_size:{}, block_size:{}")) {
        BuildNotes::Budget b;
        auto v = [&](std::size_t i) { return number(values, i).value_or(0); };
        b.max_patch = v(0);
        b.max_data = v(1);
        b.max_flash_dst = v(2);
        b.budget = v(3);
        b.buf_size = v(4);
        b.block_size = v(5);
        n.budget = b;
        n.container_len.reset();
        n.diff_file_len.reset();
        n.ab_tried = false;
    } else if (msg == "patch len:{}, max_patch:{}") {
        n.container_len = number(values, 0);
    } else if (msg.starts_with("len(patch_data) > max_patch_step, creat diff file...diffzop_diff_make_len:{}")) {
        n.diff_file_len = number(values, 0);
    } else if (msg.starts_with("AB patch create...")) {
        n.ab_tried = true;
    } else if (msg == "-----is_double_zone:{}-----") {
        n.double_zone = !values.empty() && values[0] == "1";
    } else if (msg == "patch self-check ok...{}" && !values.empty()) {
        n.check_summary = values[0];
    }
}

// The logger calls its observer under its own lock, and set_observer waits
// for that lock: once stop_notes returns, notes is no longer touched.
void start_notes(BuildNotes& notes) {
    logFactory::get().set_observer([&notes](LogLevel level, std::string_view msg,
                                            const std::vector<std::string>& values, const std::string& text) {
        note_record(notes, level, msg, values, text);
    });
}

void stop_notes() { logFactory::get().set_observer({}); }

std::string budget_explanation(const BuildNotes& n) {
    if (!n.budget) return {};
    const BuildNotes::Budget& b = *n.budget;
    const std::int64_t overhead = b.buf_size + 2 * b.block_size + 64;
    if (b.max_patch < 0) {
        return "the image does not fit the flash at all: the larger image takes " + text_of(b.max_data) +
               " bytes of the " + text_of(b.max_flash_dst) + "-byte flash (max_flash_dst), and an update needs " +
               text_of(overhead) + " more (write buffer " + text_of(b.buf_size) + ", two erase blocks of " +
               text_of(b.block_size) + ", 64-byte header), so no patch form can fit; check max_flash_dst in the "
               "target's trailer";
    }
    std::optional<std::int64_t> smallest;
    std::string tried;
    auto form = [&](const char* name, const std::optional<std::int64_t>& len, const std::string& note) {
        if (!len) return;
        // A diff file shorter than the budget is no form the device takes at all.
        if (note.empty() && (!smallest || *len < *smallest)) smallest = len;
        tried += std::string(tried.empty() ? "" : ", ") + name + " " + text_of(*len) + " bytes" + note;
    };
    form("container", n.container_len, "");
    const bool short_diff = n.diff_file_len && *n.diff_file_len < b.budget;
    form("diff file", n.diff_file_len,
         short_diff ? " (a diff file is taken only when it is exactly as long as the budget)" : "");
    if (n.ab_tried) tried += std::string(tried.empty() ? "" : ", ") + "A/B forms too large";
    std::string out = smallest ? "the smallest patch is " + text_of(*smallest) + " bytes; " : "no patch form fits; ";
    out += "the flash budget leaves " + text_of(b.budget) + " (max_flash_dst " + text_of(b.max_flash_dst) +
           " less " + text_of(b.max_data) + " for the larger image and " + text_of(overhead) +
           " for the write buffer, two erase blocks and the header)";
    if (!tried.empty()) out += "; tried: " + tried;
    return out + "; a larger max_flash_dst or a smaller change is needed";
}

std::string magic_text(std::uint32_t magic) {
    std::string chars;
    for (int shift = 24; shift >= 0; shift -= 8) chars += static_cast<char>((magic >> shift) & 0xFF);
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08x", magic);
    return py_quote(chars) + " (" + hex + ")";
}

std::string magic_explanation(ByteView src_tail, ByteView dst_tail) {
    if (src_tail.size() < TRAILER_SIZE || dst_tail.size() < TRAILER_SIZE) return {};
    const std::uint32_t ms = load_be32(src_tail, src_tail.size() - TRAILER_SIZE);
    const std::uint32_t md = load_be32(dst_tail, dst_tail.size() - TRAILER_SIZE);
    const bool sv = ms == MAGIC_VEXA, dv = md == MAGIC_VEXA;
    if (sv == dv) return {};
    const char* with = sv ? "SRC" : "DST";
    const char* without = sv ? "DST" : "SRC";
    return std::string("only ") + with + " ends in a trailer (magic " + magic_text(sv ? ms : md) + "; " + without +
           " has " + magic_text(sv ? md : ms) + " where a trailer's magic would be): stamp " + without +
           " with format_up_bin with the device's values, or give two images without trailers";
}

void read_check_summary(const std::string& summary, std::string& form, std::optional<std::int64_t>& units) {
    const auto src = summary.find(", source ");
    if (summary.starts_with("form ") && src != std::string::npos) form = summary.substr(5, src - 5);
    const auto u = summary.rfind(" units, ratio");
    if (u != std::string::npos) {
        const auto start = summary.rfind(", ", u);
        if (start != std::string::npos) {
            try {
                units = std::stoll(summary.substr(start + 2, u - start - 2));
            } catch (const std::exception&) {
            }
        }
    }
}

std::string closing_line(const RunSummary& s) {
    std::string line = "diffzop: " + std::string(errcode_name(s.code)) + ": ";
    if (s.code == ErrCode::OK) {
        if (s.package) {
            const PackageSummary& p = *s.package;
            line += "package " + p.path + " " + std::to_string(p.bytes) + " bytes, " + text_of(p.added) +
                    " added, " + text_of(p.deleted) + " deleted, " + text_of(p.patched) + " patched";
        } else if (s.route == "archive") {
            line += "two archives, no package made (nothing to upgrade)";
        } else if (s.patch_bytes) {
            line += s.patch_path + " " + std::to_string(*s.patch_bytes) + " bytes";
            if (s.dst_bytes && *s.dst_bytes > 0) {
                line += " (" + fixed(100.0 * static_cast<double>(*s.patch_bytes) / static_cast<double>(*s.dst_bytes), 1) +
                        " % of the " + std::to_string(*s.dst_bytes) + "-byte target)";
            }
            if (!s.form.empty()) line += ", form " + s.form;
            if (s.units) line += ", " + text_of(*s.units) + " write units";
        } else {
            line += "no route ran";
        }
    } else {
        line += s.explanation.empty() ? (s.error_line.empty() ? "see ~/logs/error.log" : s.error_line) : s.explanation;
    }
    return escape_controls(line + ", " + fixed(s.seconds, 2) + " s");
}

namespace {
std::string opt_number(const std::optional<std::uint64_t>& v) { return v ? std::to_string(*v) : "null"; }
std::string opt_text(const std::optional<std::string>& v) { return v ? json_quote(*v) : "null"; }
std::string file_object(const std::string& path, const std::optional<std::uint64_t>& bytes) {
    return "{\"path\": " + json_quote(path) + ", \"bytes\": " + opt_number(bytes) + "}";
}
}  // namespace

std::string result_json(const RunSummary& s) {
    std::string j = "{\"code\": " + json_quote(errcode_name(s.code)) +
                    ", \"codeNumber\": " + std::to_string(errcode_num(s.code)) +
                    ", \"ok\": " + (s.code == ErrCode::OK ? "true" : "false") +
                    ", \"taskId\": " + std::to_string(s.task_id) +
                    ", \"route\": " + (s.route.empty() ? "null" : json_quote(s.route)) +
                    ", \"src\": " + file_object(s.src_path, s.src_bytes) +
                    ", \"dst\": " + file_object(s.dst_path, s.dst_bytes) +
                    ", \"patch\": {\"path\": " + json_quote(s.patch_path) + ", \"bytes\": " + opt_number(s.patch_bytes) +
                    ", \"sha256\": " + opt_text(s.patch_sha256) + "}" +
                    ", \"form\": " + (s.form.empty() ? "null" : json_quote(s.form)) + ", \"zones\": [";
    for (std::size_t i = 0; i < s.zones.size(); ++i) {
        const ZoneSummary& z = s.zones[i];
        if (i) j += ", ";
        j += "{\"form\": " + json_quote(z.form) + ", \"srcBytes\": " + text_of(z.src_bytes) +
             ", \"dstBytes\": " + text_of(z.dst_bytes) + ", \"patchBytes\": " + text_of(z.patch_bytes) +
             ", \"writeUnits\": " + text_of(z.units) + "}";
    }
    j += "], \"writeUnits\": " + (s.units ? text_of(*s.units) : std::string("null"));
    if (s.package) {
        const PackageSummary& p = *s.package;
        j += ", \"package\": {\"path\": " + json_quote(p.path) + ", \"bytes\": " + std::to_string(p.bytes) +
             ", \"sha256\": " + json_quote(p.sha256) + ", \"operations\": {\"add\": " + text_of(p.added) +
             ", \"del\": " + text_of(p.deleted) + ", \"patch\": " + text_of(p.patched) + "}}";
    } else {
        j += ", \"package\": null";
    }
    j += ", \"seconds\": " + fixed(s.seconds, 3) +
         ", \"error\": " + (s.error_line.empty() ? "null" : json_quote(s.error_line)) +
         ", \"message\": " + json_quote(closing_line(s)) + "}\n";
    return j;
}

}  // namespace diffzop
