/*
 * Runs the checker from its arguments to its exit status. run reads the options, refuses
 * combinations that do not fit, loads the inputs and hands them to verify_files. That sends two
 * archives to the package check and takes an image pair through locating, planning, rebuilding and
 * the flash fit, each step relying on the one before. A plain --json answer swaps the streams: the
 * readable lines go to the error stream and a single object to standard output. Problems with the
 * inputs become messages and a status here, while unexpected error kinds travel on to the caller.
 */
#include "verify/verify.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <exception>
#include <iostream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "archive/unpack.hpp"
#include "base/console.hpp"
#include "base/crc32.hpp"
#include "base/errors.hpp"
#include "base/file_io.hpp"
#include "image/image_pair.hpp"
#include "check/patch_check.hpp"
#include "chip/cn_patch.hpp"
#include "chip/nbiot.hpp"
#include "chip/zigbee_ota.hpp"
#include "base/path_names.hpp"
#include "verify/package.hpp"
#include "verify/explain.hpp"
#include "verify/flash_fit.hpp"
#include "base/json_text.hpp"

namespace diffzop::verify {

namespace {

constexpr const char* kUsage =
    "usage: diffzop-verify [--json] SRC DST PATCH\n"
    "       diffzop-verify --info PATCH\n"
    "       diffzop-verify --explain [--json] [--svg FILE] SRC DST PATCH\n"
    "       diffzop-verify --help | --version\n";

constexpr const char* kHelp =
    "Checks a patch that diffzop made before it goes to devices.\n"
    "\n"
    "  diffzop-verify SRC DST PATCH\n"
    "      SRC and DST are the inputs diffzop was given: two images with trailers,\n"
    "      or two images without trailers (double-zone patch). The patch is read in\n"
    "      whatever form diffzop wrote it (container, A/B, multi-zone, diff file,\n"
    "      double zone, Zigbee OTA file), every length, CRC-32 and header field is\n"
    "      checked, and the target is rebuilt in place, write unit by write unit, as\n"
    "      the device does, and the patch must fit the flash the trailers give, in\n"
    "      a form the build takes for them (zone by zone: the container in whole\n"
    "      erase blocks within max_flash - max_data - buf_size - 2 x block_size\n"
    "      - 64; a diff file at exactly that; part A's container of an A/B patch\n"
    "      below its own budget). Prints one summary line and then OK, or what is\n"
    "      wrong, with the sizes when the patch does not fit.\n"
    "  diffzop-verify --json SRC DST PATCH\n"
    "      The same check, answered as one JSON object on standard output (verdict,\n"
    "      exitStatus, form, sourceBytes, targetBytes, patchBytes, units, ratio,\n"
    "      maxFlash, zones with their sizes and budget, problem); the lines above\n"
    "      go to standard error. For two archives: verdict, sizes and problems.\n"
    "  diffzop-verify SRC.zip DST.zip update_incr.tar.xz   (or two tar.xz archives)\n"
    "      Checks the update package that diffzop made from two archives: every\n"
    "      patch is applied to its source file, every patched and added file is\n"
    "      compared with the target tree and every deleted file must be gone from\n"
    "      it; the list must name each path once, the del lines last. One line\n"
    "      per file, one summary line, a warning line for each kind of entry the\n"
    "      package cannot carry (links, modes, files emptied or filled, ...), then\n"
    "      OK or each problem.\n"
    "  diffzop-verify --info PATCH\n"
    "      Prints every header field of the patch by name.\n"
    "\n"
    "Exit status: 0 OK, 1 the patch does not rebuild the target or does not fit\n"
    "its flash, 2 unusable input (missing or short file, unknown form, wrong base\n"
    "image, bad usage), 130 or 143 ended by SIGINT or SIGTERM.\n";

// An input that cannot be read as a regular file; its text is the user's message.
// Regular files only: a device may never end and a FIFO may never be
// written, so neither is read. The open does not wait for a FIFO's writer.
Bytes read_whole(const std::string& role, const std::string& path) {
    try {
        file_io::Fd fd = file_io::open_fd(path, O_RDONLY | O_NONBLOCK);
        struct stat st {};
        // The type is taken from the open descriptor, not from the path, so it describes the very
        // file that is read below even if the path is replaced meanwhile.
        if (::fstat(fd.get(), &st) != 0) throw Error(errno, path);
        if (!S_ISREG(st.st_mode))
            throw Error(ErrKind::read_error, role + " '" + path + "' is " + file_io::kind_of_path(st) +
                                                 ", not a regular file: save it to a file first");
        // O_NONBLOCK was wanted only for the open. It is cleared before read_all, leaving the
        // descriptor's other flags as they were.
        const int fl = ::fcntl(fd.get(), F_GETFL);
        if (fl < 0 || ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0) throw Error(errno, path);
        return file_io::read_all(fd.get(), path);
    } catch (const Error& e) {
        // Only system errors are reworded to name the role and path. The "not a regular file"
        // error above already does so and passes unchanged; both have the kind read_error that run
        // turns into a message.
        if (e.kind() != ErrKind::os) throw;
        throw Error(ErrKind::read_error, "cannot read " + role + " '" + path + "': " + e.code().message());
    }
}

// One name, or two names of one file (a link, a hard link, another spelling).
bool same_file(const std::string& a, const std::string& b) {
    if (a == b) return true;
    struct stat sa {}, sb {};
    // Device and inode together identify a file. Both stat calls must succeed, so a path that does
    // not exist yet, such as a new picture, counts as different from the inputs unless the names
    // are equal.
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Judged by the content, so the file's name or extension plays no part.
bool is_archive(ByteView d) { return kind_of_bytes(d) != ArchiveKind::none; }

std::string hex32(std::uint32_t v) {
    // Exactly "0x", eight digits and the terminating null.
    char b[11];
    std::snprintf(b, sizeof b, "0x%08x", v);
    return b;
}

// The chip routes' tests print diagnostic lines that have no place in the
// checker's answer.
bool vendor_pair(ByteView src, ByteView dst) {
    // Pending output is flushed before the capture begins. The capture then lasts until the
    // function returns, whichever way it returns.
    console::flush();
    const console::Capture silent;
    try {
        // Here 0 from find_cn_bin is the match, not the failure. check_is_nbiot runs only when the
        // first test does not match.
        return find_cn_bin(src, dst) == 0 || check_is_nbiot(src, dst);
    } catch (...) {
        // A test that throws counts as "not a vendor pair", so the ordinary check goes on and
        // reports what it finds.
        return false;
    }
}

const char* verdict_of(int status, const PatchReport& r) {
    if (status == EXIT_PATCH_OK) return "OK";
    // A wrong base image has the same exit status as unusable input, so the problem's kind is
    // looked at before the status decides.
    if (r.problem && r.problem->kind == PatchProblem::Kind::wrong_base) return "wrong base image";
    return status == EXIT_PATCH_BAD ? "FAILED" : "unusable input";
}

std::string ratio_of(std::int64_t part, std::int64_t whole) {
    char b[32];
    // Two decimals and no percent sign, so the result can stand in JSON as a bare number: 1 of 8
    // gives 12.50. A whole of zero gives 0.00, because a division result such as inf or nan is not
    // valid JSON.
    std::snprintf(b, sizeof b, "%.2f", whole > 0 ? 100.0 * static_cast<double>(part) / static_cast<double>(whole) : 0.0);
    return b;
}

// The plain check's answer as one JSON object on one line.
void print_check_json(const PatchReport& r, const FlashFit* fit, std::int64_t max_flash, int status,
                      std::ostream& out) {
    out << "{\"verdict\": " << json_quote(verdict_of(status, r)) << ", \"exitStatus\": " << status
        << ", \"form\": " << json_quote(r.form) << ", \"sourceBytes\": " << r.src_len << ", \"targetBytes\": "
        << r.dst_len << ", \"patchBytes\": " << r.patch_len << ", \"units\": " << r.units()
        << ", \"ratio\": " << ratio_of(r.patch_len, r.dst_len);
    // fit is null for a double-zone patch, and then neither maxFlash nor any zone's budget figures
    // appear.
    if (fit) out << ", \"maxFlash\": " << max_flash;
    out << ", \"zones\": [";
    for (std::size_t k = 0; k < r.zones.size(); ++k) {
        const ZoneReport& z = r.zones[k];
        out << (k ? ", " : "") << "{\"zone\": " << k << ", \"form\": " << json_quote(z.form)
            << ", \"sourceBytes\": " << z.src_len << ", \"targetBytes\": " << z.dst_len << ", \"patchBytes\": "
            << z.patch_len << ", \"units\": " << z.units;
        // fit may hold fewer zones than the report: when the patch did not rebuild its target,
        // fit_flash was not run. Those zones keep their sizes but get no budget figures.
        if (fit && k < fit->zones.size()) {
            const ZoneFit& f = fit->zones[k];
            out << ", \"containerBytes\": " << f.container << ", \"flashBytes\": " << f.flash
                << ", \"budget\": " << f.budget << ", \"budgetRule\": " << json_quote(f.budget_rule)
                << ", \"fits\": " << (f.fits ? "true" : "false");
        }
        out << "}";
    }
    out << "], \"problem\": " << (r.problem ? json_quote(problem_text(*r.problem)) : std::string("null")) << "}\n";
}

// The package check's lines are kept to name its verdict and problems.
void print_package_json(int status, const std::string& lines, std::size_t src, std::size_t dst, std::size_t package,
                        std::ostream& out) {
    std::vector<std::string> problems;
    bool wrong_base = false;
    std::size_t pos = 0;
    while (pos < lines.size()) {
        // find gives npos for a last line without a newline, and min turns that into the end of
        // the text. For "OK" end is 2 and pos becomes 3, past the size, so the loop ends.
        const std::size_t end = std::min(lines.find('\n', pos), lines.size());
        const std::string line = lines.substr(pos, end - pos);
        pos = end + 1;
        const bool base = line.find("wrong base image") != std::string::npos;
        wrong_base = wrong_base || base;
        // The wrong-base text may stand anywhere in a line, while the other two must open it;
        // rfind with position 0 tests just the start. These strings must stay in step with the
        // lines verify_package writes, or problems would drop out of the JSON.
        if (base || line.rfind("FAILED: ", 0) == 0 || line.rfind("diffzop-verify: error: ", 0) == 0)
            problems.push_back(line);
    }
    // wrong_base is asked last, so it only tells apart the two meanings of the bad-input status
    // and cannot override OK or FAILED.
    const char* verdict = status == EXIT_PATCH_OK    ? "OK"
                          : status == EXIT_PATCH_BAD ? "FAILED"
                          : wrong_base               ? "wrong base image"
                                                     : "unusable input";
    out << "{\"verdict\": " << json_quote(verdict) << ", \"exitStatus\": " << status
        << ", \"form\": \"update package\", \"sourceBytes\": " << src << ", \"targetBytes\": " << dst
        << ", \"patchBytes\": " << package << ", \"ratio\": "
        << ratio_of(static_cast<std::int64_t>(package), static_cast<std::int64_t>(dst)) << ", \"problems\": [";
    for (std::size_t i = 0; i < problems.size(); ++i) out << (i ? ", " : "") << json_quote(problems[i]);
    out << "]}\n";
}

// The short answer for a run that ended before there was a report: no sizes or zones, only the
// verdict, the status and the reason.
void print_unusable_json(const std::string& what, std::ostream& out) {
    out << "{\"verdict\": \"unusable input\", \"exitStatus\": " << EXIT_BAD_INPUT
        << ", \"problem\": " << json_quote(what) << "}\n";
}

// Two archives: the package check, or its answer as one JSON object with
// its lines on err.
int verify_archive_pair(ByteView src, ByteView dst, ByteView patch, const Settings& settings, std::ostream& out,
                        std::ostream& out_all, std::ostream& err, const ExplainRequest* explain, bool json_only) {
    // Without json_only the lines go straight to the caller's streams, and an explanation, if
    // asked for, goes to out_all.
    if (!json_only) return verify_package(src, dst, patch, settings, out, err, explain, &out_all);
    std::ostringstream lines;
    // Both streams are the same buffer, so ordinary and error lines keep their order and
    // print_package_json sees them all. No explanation is passed, since json_only implies that
    // none was requested.
    const int status = verify_package(src, dst, patch, settings, lines, lines, nullptr, nullptr);
    err << lines.str();
    print_package_json(status, lines.str(), src.size(), dst.size(), patch.size(), out_all);
    return status;
}

// A Zigbee OTA header's version and name come from the target's file name,
// when it is a name diffzop takes a version from.
void take_zigbee_names(PatchPlan& plan, const std::string& dst_path) {
    // An empty dst_path means the caller has no file name to offer, and the plan stays as it is.
    if (!plan.zigbee || dst_path.empty()) return;
    const PathNames names = derive_path_names(dst_path);
    try {
        (void)version_string_to_hex(names.ver);
        // Reached only if the conversion above accepted the version; its result is not needed,
        // just the fact that it did not throw. So the plan gets both fields or neither.
        plan.version = names.ver;
        plan.header_name = names.file_name;
    } catch (const Error& e) {
        if (e.kind() != ErrKind::bad_value) throw;
        // Not a name diffzop takes a version from: the two fields stay unchecked.
    }
}

// The summary comes first in each case. A wrong base image is printed without the "FAILED: "
// prefix because it is a fault of the input, not of the patch. A report that is not ok must carry
// a problem, since both other branches read it.
void print_verdict(const PatchReport& r, std::ostream& out) {
    out << summary_line(r) << "\n";
    if (r.ok()) {
        out << "OK\n";
    } else if (r.problem->kind == PatchProblem::Kind::wrong_base) {
        out << problem_text(*r.problem) << "\n";
    } else {
        out << "FAILED: " << problem_text(*r.problem) << "\n";
    }
}

}  // namespace

int verify_files(ByteView src, ByteView dst, ByteView patch, const std::string& dst_path, const Settings& settings,
                 std::ostream& out_all, std::ostream& err, const ExplainRequest* explain, bool json) {
    // A plain --json answer: the check's lines go to err, one object to out.
    const bool json_only = json && !explain;
    // out carries the readable lines. They move to err whenever out_all is reserved for JSON,
    // whether that is the plain answer or an explanation in JSON; otherwise both names mean the
    // same stream.
    std::ostream& out = (explain && explain->json) || json_only ? err : out_all;
    auto unusable = [&](const std::string& what) {
        err << "diffzop-verify: error: " << what << "\n";
        if (json_only) print_unusable_json(what, out_all);
        return EXIT_BAD_INPUT;
    };
    // Both inputs have to be archives; a mixed pair goes on as images. This stands before the test
    // for an empty PATCH, so in the archive case an empty package is left to verify_package.
    if (is_archive(src) && is_archive(dst))
        return verify_archive_pair(src, dst, patch, settings, out, out_all, err, explain, json_only);
    if (patch.empty()) return unusable("PATCH is empty");
    PatchPlan plan;
    std::int64_t max_flash = 0;
    try {
        // Locating, the vendor test and planning share one try block, so an exception from any of
        // them gives the bad-input status with its reason.
        const LocatedPair pair = locate_pair(src, dst);
        if (vendor_pair(src, dst)) {
            return unusable("this pair is patched by a chip vendor's tool, whose patches are not checked here");
        }
        plan = plan_image_pair(src, dst, pair);
        max_flash = pair.dst.trailer.max_flash;
        // Must follow plan_image_pair, which assigns the whole plan, and come before check_patch,
        // which receives the plan with the names filled in.
        take_zigbee_names(plan, dst_path);
    } catch (const std::exception& e) {
        return unusable(std::string("unusable image pair: ") + e.what());
    }
    PatchReport r = check_patch(plan, patch, ThreadCount(settings));
    // A patch that rebuilds its target must still fit the device's flash.
    FlashFit fit;
    // The fit is worked out only for a patch that rebuilt its target. Its problem is stored in the
    // report, so the status, the verdict and the JSON below all treat it like any other failure.
    if (r.ok()) {
        fit = fit_flash(plan, max_flash, patch, r);
        if (fit.problem) r.problem = fit.problem;
    }
    // A wrong base image yields status 2, any other problem 1, and no problem 0. It has to be
    // computed after the fit has had its say.
    const int status = !r.ok() ? (r.problem->kind == PatchProblem::Kind::wrong_base ? EXIT_BAD_INPUT : EXIT_PATCH_BAD)
                               : EXIT_PATCH_OK;
    print_verdict(r, out);
    if (json_only) print_check_json(r, plan.double_zone ? nullptr : &fit, max_flash, status, out_all);
    // Only a patch that passed is explained, and the explanation's own status then replaces the
    // one computed above.
    if (r.ok() && explain) return print_explanation(plan, patch, r, *explain, out_all, err);
    return status;
}

namespace {

// how.json is set by --json even without --explain, so it alone does not say which JSON answer is
// wanted; explain decides that.
struct Options {
    std::vector<std::string> pos;
    bool info = false;
    bool explain = false;
    bool svg = false;
    ExplainRequest how;
};

// Reads the options; a status when the run ends with them (help, version,
// a bad option).
std::optional<int> read_options(const std::vector<std::string>& args, Options& o, std::ostream& out, std::ostream& err) {
    // Arguments are taken from left to right and the first one that ends the run wins: --help
    // before an unknown option prints the help, after it the error is given. Options and file
    // names may be mixed.
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "-h" || a == "--help") {
            out << kUsage << "\n" << kHelp << "\n" << explain_help();
            return EXIT_PATCH_OK;
        }
        if (a == "--version") {
            out << "diffzop-verify " << DIFFZOP_VERSION << "\n";
            return EXIT_PATCH_OK;
        }
        if (a == "--info") {
            o.info = true;
        } else if (a == "--explain") {
            o.explain = true;
        } else if (a == "--json") {
            o.how.json = true;
        } else if (a == "--svg") {
            if (i + 1 == args.size() || args[i + 1].empty()) {
                err << kUsage << "diffzop-verify: error: --svg takes the FILE to write the picture to\n";
                return EXIT_BAD_INPUT;
            }
            o.svg = true;
            // The increment steps over the file name, so it is not read again as an input. If
            // --svg is repeated, the last name counts.
            o.how.svg = args[++i];
        } else if (a.size() > 1 && a[0] == '-' && a != "--") {
            err << kUsage << "diffzop-verify: error: unknown option " << a << "\n";
            return EXIT_BAD_INPUT;
        } else if (a != "--") {
            o.pos.push_back(a);
        }
    }
    return std::nullopt;
}

// The options go together and name the files they need.
bool usage_fits(const Options& o, std::ostream& err) {
    // Two cases are refused: --info with any of the other three, and --svg without --explain.
    // --json alone passes and selects the plain JSON answer.
    if ((o.explain || o.how.json || o.svg) && (o.info || (o.svg && !o.explain))) {
        err << kUsage << "diffzop-verify: error: "
            << (o.info ? "--explain, --json and --svg do not go with --info" : "--svg goes with --explain") << "\n";
        return false;
    }
    // Later code indexes pos without checking, so this exact count is what guarantees pos[0] for
    // --info and pos[0] to pos[2] otherwise.
    const std::size_t want = o.info ? 1 : 3;
    if (o.pos.size() != want) {
        err << kUsage << "diffzop-verify: error: " << (o.info ? "--info takes one PATCH" : "SRC DST PATCH are required")
            << ", " << o.pos.size() << " given\n";
        return false;
    }
    return true;
}

// --svg FILE is none of the inputs and, when it exists, a regular file.
bool svg_file_fits(const Options& o, std::ostream& err) {
    // Same order as the positional arguments. Three of them exist here because usage_fits has
    // already passed and does not let --svg go with --info.
    const char* const roles[3] = {"SRC", "DST", "PATCH"};
    for (std::size_t k = 0; k < 3; ++k) {
        if (same_file(o.how.svg, o.pos[k])) {
            err << "diffzop-verify: error: --svg FILE '" << o.how.svg << "' is the " << roles[k]
                << ", which is never overwritten: name a new file for the picture\n";
            return false;
        }
    }
    // Refused before the check rather than after it; the write refuses it again.
    struct stat st {};
    // A file that does not exist makes stat fail and is accepted, as it will be created.
    if (::stat(o.how.svg.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        err << "diffzop-verify: error: --svg FILE '" << o.how.svg << "' is " << file_io::kind_of_path(st)
            << ", not a regular file: name a file to write\n";
        return false;
    }
    return true;
}

}  // namespace

int run(const std::vector<std::string>& args, const Settings& settings, std::ostream& out, std::ostream& err) {
    Options o;
    // The test is whether a status is present, not its value: help and version return 0, which
    // still ends the run.
    if (const std::optional<int> done = read_options(args, o, out, err)) return *done;
    if (!usage_fits(o, err)) return EXIT_BAD_INPUT;
    // Runs before any input is read, so a bad picture name is refused without waiting for the
    // check.
    if (o.svg && !svg_file_fits(o, err)) return EXIT_BAD_INPUT;
    const std::vector<std::string>& pos = o.pos;
    const bool json_only = o.how.json && !o.explain;
    try {
        if (o.info) {
            const Bytes patch = read_whole("PATCH", pos[0]);
            out << "patch: " << pos[0] << ", " << patch.size() << " bytes, CRC-32 " << hex32(crc32(patch)) << "\n";
            return print_info(patch, out, err);
        }
        const Bytes src = read_whole("SRC", pos[0]);
        const Bytes dst = read_whole("DST", pos[1]);
        const Bytes patch = read_whole("PATCH", pos[2]);
        // The path of DST goes along with its bytes because a Zigbee OTA plan takes its version
        // and name from it. how is passed only with --explain, which is how verify_files tells the
        // two JSON answers apart.
        return verify_files(src, dst, patch, pos[1], settings, out, err, o.explain ? &o.how : nullptr, json_only);
    } catch (const Error& e) {
        // Only read errors are answered here, with the JSON object too when a plain one was
        // requested; every other kind goes on to the caller.
        if (e.kind() != ErrKind::read_error) throw;
        err << "diffzop-verify: error: " << e.what() << "\n";
        if (json_only) print_unusable_json(e.what(), out);
        return EXIT_BAD_INPUT;
    }
}

}  // namespace diffzop::verify
