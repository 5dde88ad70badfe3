#include "run/run_flow.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <system_error>
#include <utility>

#include "archive/compare.hpp"
#include "archive/fota_auto.hpp"
#include "archive/ota_cfg.hpp"
#include "archive/unpack.hpp"
#include "base/console.hpp"
#include "base/errors.hpp"
#include "base/file_io.hpp"
#include "base/sha256.hpp"
#include "chip/zigbee_ota.hpp"
#include "format/patch_header.hpp"
#include "format/trailer.hpp"
#include "base/interrupt.hpp"
#include "base/log.hpp"
#include "base/refuse.hpp"
#include "image/image_pair.hpp"
#include "format/image_pair_reader.hpp"
#include "run/cli.hpp"
#include "run/failure_report.hpp"
#include "run/globalvar.hpp"
#include "service/http.hpp"
#include "run/run_keys.hpp"
#include "run/run_closing.hpp"
#include "run/run_failure.hpp"
#include "run/run_names.hpp"
#include "run/run_paths.hpp"
#include "run/run_record.hpp"
#include "run/run_summary.hpp"
#include "service/task_client.hpp"

namespace diffzop {

namespace fs = std::filesystem;

namespace {

void note_made(MadeFile& f, const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) f = {true, st.st_dev, st.st_ino};
}

void remove_download(const MadeFile& f, const std::string& path) {
    if (!f.made || path.empty()) return;
    struct stat st {};
    // Only the regular file this run wrote goes; anything else at the name stays.
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == f.dev && st.st_ino == f.ino)
        ::unlink(path.c_str());
}

// A local input that cannot be read is named by its role before any route
// opens it; a device is noted, since its size shows only once it is read.
void check_input(const char* role, const std::string& path, RunFacts& facts) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || ::access(path.c_str(), R_OK) != 0) {
        throw Error(ErrKind::failed, std::string("cannot read ") + role + " '" + escape_controls(path) +
                    "': " + std::strerror(errno) + ": check the path and the argument order SRC DST PATCH TASK_ID");
    }
    if (S_ISDIR(st.st_mode)) {
        throw Error(ErrKind::failed, std::string(role) + " '" + escape_controls(path) +
                    "' is a folder, not a file: name the image or archive file");
    }
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
        facts.input_note += std::string(facts.input_note.empty() ? "" : "; ") + role + " '" + path +
                            "' is a device, not a file";
    }
}

std::vector<ZoneSummary> zones_of(ByteView src, ByteView dst, ByteView patch, const ThreadCount& threads) {
    std::vector<ZoneSummary> zones;
    try {
        const LocatedPair pair = locate_pair(src, dst);
        PatchPlan plan = plan_image_pair(src, dst, pair);
        if (plan.zigbee) {
            plan.version = globalvar::get_text(run_key::dst_ver, "");
            plan.header_name = globalvar::get_text(run_key::dst_file_name, "");
        }
        const PatchReport report = check_patch(plan, patch, threads);
        if (!report.ok()) return {};
        for (const ZoneReport& z : report.zones) zones.push_back({z.form, z.src_len, z.dst_len, z.patch_len, z.units});
    } catch (const std::exception&) {
        return {};
    }
    return zones;
}

// Removes the run's own download folder once its downloads are gone; one
// that still holds something stays, with a warning naming it.
void remove_download_folder(const std::string& dir) {
    if (dir.empty()) return;
    if (::rmdir(dir.c_str()) != 0 && errno != ENOENT)
        logFactory::get().warning("download folder {} left in place: {}", dir, std::strerror(errno));
}

std::string object_id(const void* p) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "<RequestDiffRst object at %p>", p);
    return buf;
}

// Progress of every build of the run goes to the task service; the client's
// counter that thins the posts runs on across images, zones and attempts.
ProgressFn progress_poster(TaskClient& client, std::string process_http_url) {
    return [&client, url = std::move(process_http_url)](const DiffProgress& progress, bool unit_done) {
        if (unit_done) client.format_diff_progress += 1;
        return get_diff_progress_test(client, progress, url);
    };
}

// What the image route takes of the run besides the two images.
ImageRun image_run(const Settings& settings, TaskClient& client) {
    // Every member given, so that the run's settings are the ones it carries.
    return ImageRun{globalvar::get_text(run_key::src_file_name, ""), globalvar::get_text(run_key::dst_file_name, ""),
                    globalvar::get_text(run_key::src_ver, ""),       globalvar::get_text(run_key::dst_ver, ""),
                    progress_poster(client, globalvar::get_text(run_key::process_http_url, "")), settings};
}

}  // namespace

MakeDiffRes build_image_patch(ByteView src_data, ByteView dst_data, std::int64_t task_id, const Settings& settings,
                              TaskClient& client) {
    return do_bsdiffzop(0, src_data, dst_data, task_id, image_run(settings, client));
}

namespace {

// Refused before reading, so that an oversized input never fills the memory:
// PATCH is emptied and the refusal answered; OK when both sizes are fine.
MakeDiffRes refuse_oversized(const std::string& src_path, const std::string& dst_path, const std::string& patch_path,
                             const Settings& settings) {
    std::error_code e1, e2;
    const auto s1 = fs::status(src_path, e1), s2 = fs::status(dst_path, e2);
    const std::uintmax_t src_len = fs::is_regular_file(s1) ? fs::file_size(src_path, e1) : 0;
    const std::uintmax_t dst_len = fs::is_regular_file(s2) ? fs::file_size(dst_path, e2) : 0;
    MakeDiffRes refused = check_image_sizes(e1 ? 0 : src_len, e2 ? 0 : dst_len, settings);
    if (refused.diff_code == ErrCode::OK) return refused;
    empty_patch(patch_path);
    logFactory::get().error("make patch err...res:{}", errcode_num(refused.diff_code));
    return refused;
}

// The image route's inputs as the closing line and the result file tell them.
void note_images(const Bytes& src, const Bytes& dst, RunFacts& facts) {
    facts.route = "image";
    facts.src_bytes = src.size();
    facts.dst_bytes = dst.size();
    facts.src_tail.assign(src.end() - static_cast<std::ptrdiff_t>(std::min<std::size_t>(src.size(), TRAILER_SIZE)), src.end());
    facts.dst_tail.assign(dst.end() - static_cast<std::ptrdiff_t>(std::min<std::size_t>(dst.size(), TRAILER_SIZE)), dst.end());
}

// The working folder and its entries, on standard output.
void print_working_folder() {
    std::error_code ec;
    auto cwd = fs::current_path(ec);
    std::vector<std::string> entries;
    for (const auto& e : fs::directory_iterator(cwd, ec)) entries.push_back(e.path().filename().string());
    std::sort(entries.begin(), entries.end());
    console::out() << cwd.string() << "\n" << to_text(entries) << std::endl;
}

// Writes the patch bytes to PATCH, opened as patch before the build.
void write_patch(const std::string& patch_path, file_io::Fd& patch, const Bytes& bytes) {
    try {
        // A plain file is replaced whole; a link or a device is written through
        // the descriptor opened above.
        if (file_io::replaceable(patch_path)) {
            file_io::write_file(patch_path, bytes);
            patch.reset();
        } else {
            file_io::write_all(patch.get(), bytes, patch_path);
            patch.close(patch_path);
        }
    } catch (const Error& e) {
        if (e.kind() != ErrKind::os) throw;
        // A link or device written through may hold part of the patch now.
        patch.reset();
        try {
            empty_patch(patch_path);
        } catch (const std::exception&) {
        }
        throw Error(ErrKind::failed, "cannot write the patch file " + patch_path);
    }
}

}  // namespace

MakeDiffRes main_bsdiffzop_auto_mode(const std::string& src_path, const std::string& dst_path,
                                     const std::string& patch_path, std::int64_t task_id, const Settings& settings,
                                     RunRecord& rec) {
    auto& log = logFactory::get();
    set_failure_step(rec, "main_bsdiffzop_auto_mode: reading the inputs");
    if (MakeDiffRes refused = refuse_oversized(src_path, dst_path, patch_path, settings);
        refused.diff_code != ErrCode::OK)
        return refused;
    // A pipe or a device has no size to check first; reading stops just past
    // the limit, and the image checks refuse what is over it.
    const auto cap = static_cast<std::size_t>(std::min<std::uint64_t>(max_image_bytes(settings), file_io::kNoReadLimit));
    Bytes src = file_io::read_file(src_path, cap);
    Bytes dst = file_io::read_file(dst_path, cap);
    log.info("src_data_len:{}, dst_data_len:{}, src_path:{}, dst_path:{}", src.size(), dst.size(), src_path,
             dst_path);
    note_images(src, dst, rec.facts);
    print_working_folder();

    set_failure_step(rec, "main_bsdiffzop_auto_mode: creating PATCH");
    // PATCH exists and is empty from here on, whatever the build answers.
    file_io::Fd patch = open_patch(patch_path);

    set_failure_step(rec, "main_bsdiffzop_auto_mode: building the patch");
    MakeDiffRes res = build_image_patch(src, dst, task_id, settings, rec.task);
    if (errcode_num(res.diff_code) != 0) {
        log.error("make patch err...res:{}", errcode_num(res.diff_code));
        return res;
    }
    set_failure_step(rec, "main_bsdiffzop_auto_mode: writing PATCH");
    if (!res.str_io) throw Error(ErrKind::broken_rule, "the image route answered OK without patch bytes");
    write_patch(patch_path, patch, *res.str_io);
    rec.facts.patch_bytes = res.str_io->size();
    rec.facts.patch_sha256 = sha256_hex(*res.str_io);
    if (rec.facts.want_zones && rec.notes.check_summary)
        rec.facts.zones = zones_of(src, dst, *res.str_io, ThreadCount(settings));
    return res;
}

MakeDiffRes main_bsdiffzop_auto(const std::string& src_path, const std::string& dst_path,
                                const std::string& patch_path, std::int64_t task_id, const Settings& settings,
                                RunRecord& rec) {
    MakeDiffRes res;
    std::string src = src_path, dst = dst_path;
    if (task_id > 0) {
        src = globalvar::get_text(run_key::src_name);
        dst = globalvar::get_text(run_key::dst_name);
        set_failure_step(rec, "main_bsdiffzop_auto: fetching the inputs");
        WrittenDownloads written;
        auto note = [&] {
            if (written.src) note_made(rec.made_src, src);
            if (written.dst) note_made(rec.made_dst, dst);
        };
        try {
            fetch_inputs(rec.task, src_path, dst_path, src, dst, &written);
        } catch (const ConnectionError& e) {
            logFactory::get().warning("task_id:{}, fetch of the inputs failed to connect: {}", task_id, e.what());
            res.diff_code = ErrCode::REQUEST_BIN_ERR;
            return res;
        } catch (const TransferError& e) {
            // The server answered, but with nothing usable: the input cannot be had either.
            logFactory::get().warning("task_id:{}, fetch of the inputs failed: {}", task_id, e.what());
            res.diff_code = ErrCode::REQUEST_BIN_ERR;
            return res;
        } catch (...) {
            note();
            throw;
        }
        note();
    }
    check_interrupt();
    set_failure_step(rec, "main_bsdiffzop_auto: checking the inputs");
    check_input("SRC", src, rec.facts);
    check_input("DST", dst, rec.facts);
    set_failure_step(rec, "main_bsdiffzop_auto: archive route");
    // The archive route's own outcome: a package, nothing to upgrade, or why none was made.
    if (std::optional<MakeDiffRes> archive = archive_route(src, dst, image_run(settings, rec.task))) {
        rec.facts.route = "archive";
        return *archive;
    }
    check_interrupt();
    return main_bsdiffzop_auto_mode(src, dst, patch_path, task_id, settings, rec);
}

namespace {

// The command line read: the arguments, or the exit status of a run that ends here.
std::optional<int> read_run_args(int argc, const char* const* argv, RunArgs& args) {
    auto& log = logFactory::get();
    const std::string prog = argc > 0 && argv[0] ? fs::path(argv[0]).filename().string() : "diffzop";
    auto cl = parse_command_line(argc, argv, console::out(), std::cerr);
    if (!cl.proceed) return cl.exit_status;
    if (cl.positional.size() != 4) {
        log.error("requies 3 arguments...");
        if (cl.positional.size() < 4) {
            std::cerr << usage_text(prog) << "diffzop: error: SRC DST PATCH TASK_ID are required\n"
                      << arguments_line(prog);
            return 2;
        }
        std::vector<std::string> rest(cl.positional.begin() + 4, cl.positional.end());
        std::cerr << "diffzop: warning: " << cl.positional.size() << " arguments given, the first four are used and "
                  << escape_controls(to_text(rest)) << " is ignored\n"
                  << arguments_line(prog);
    }
    auto parsed = parse_task_id(cl.positional[3]);
    if (!parsed) {
        log.error("TASK_ID is no integer: {}", py_quote(cl.positional[3]));
        std::cerr << "diffzop: error: TASK_ID is no integer: " << py_quote(cl.positional[3]) << "\n"
                  << arguments_line(prog);
        return 2;
    }
    args = {cl.positional[0], cl.positional[1], cl.positional[2], *parsed, cl.exit_code, cl.result_path, {}};
    if (!args.result_path.empty()) {
        // The result file is an output the person named: it never takes the
        // place of an input or of the patch.
        for (auto [which, path] : {std::pair{"SRC", &args.src_path}, std::pair{"DST", &args.dst_path},
                                   std::pair{"PATCH", &args.patch_path}}) {
            if (same_file(args.result_path, *path)) {
                std::cerr << "diffzop: error: --result " << py_quote(args.result_path) << " is the same file as "
                          << which << ": name a file of its own for the result\n";
                return 2;
            }
        }
    }
    return std::nullopt;
}

// The run from the run state to the result post.
void run_steps(const RunArgs& a, RunRecord& rec) {
    auto& log = logFactory::get();
    set_failure_step(rec, "start");
    check_interrupt();
    rec.process_http_url = progress_url(a.settings);
    rec.result_http_url = result_url(a.settings);
    DiffProgress progress;
    progress.task_id = a.task_id;
    progress.all_part_num = 1;
    progress.part_num = 1;
    progress.progress = 0;

    set_failure_step(rec, "set_globalvar_fun");
    rec.download_dir = set_globalvar_fun(a.src_path, a.dst_path, a.patch_path, a.task_id, rec.process_http_url);
    rec.run_state = true;
    set_failure_step(rec, "checking the paths");
    MakeDiffRes refused = check_patch_path(a.src_path, a.dst_path, a.patch_path, a.task_id);
    rec.patch_checked = true;
    if (refused.diff_code == ErrCode::OK) {
        // From here on PATCH is empty or holds the whole patch of this run,
        // also when the run is refused for its URLs or settings below.
        set_failure_step(rec, "emptying PATCH");
        empty_patch(a.patch_path);
        set_failure_step(rec, "checking the URLs and settings");
        refused = check_requests(a.src_path, a.dst_path, a.task_id, rec.task);
    }
    const bool paths_usable = refused.diff_code == ErrCode::OK;
    if (!paths_usable) rec.res = refused;
    set_failure_step(rec, "progress post 0");
    get_diff_progress_test(rec.task, progress, rec.process_http_url);

    if (paths_usable) rec.res = main_bsdiffzop_auto(a.src_path, a.dst_path, a.patch_path, a.task_id, a.settings, rec);
    check_interrupt();

    set_failure_step(rec, "progress post 100");
    progress.progress = 1;
    rec.sent_100 = true;
    get_diff_progress_test(rec.task, progress, rec.process_http_url);

    if (a.task_id >= 2) {
        set_failure_step(rec, "result post");
        rec.sent_result = true;
        fill_result_payload(a.task_id, rec.res.diff_code, rec.payload, rec.payload_map);
        std::string answer = post_result(rec.task, rec.result_http_url, a.task_id, rec.res.diff_code, rec.payload);
        log.info("task_id:{}, r:{}, payload:{}", a.task_id, answer, rec.payload_map);
    }
}

// Closing steps: they run after every failure once the task id is known.
void close_run(std::int64_t task_id, RunRecord& rec) {
    try {
        if (task_id > 0 && rec.run_state) {
            remove_download(rec.made_src, globalvar::get_text(run_key::src_name));
            remove_download(rec.made_dst, globalvar::get_text(run_key::dst_name));
        }
        remove_download_folder(rec.download_dir);
    } catch (...) {
    }
    logFactory::get().info("task_id:{}, res:{}, myRequestDiffRst:{}, payload:{}", task_id,
                           errcode_name(rec.res.diff_code), object_id(&rec.payload), rec.payload_map);
}

}  // namespace

int run_diffzop(int argc, const char* const* argv) {
    install_interrupt_handlers();
    // A console whose reader has gone must not end the run: writes to it fail
    // quietly instead of raising SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    // Likewise a file size limit: a write past it fails with EFBIG and is
    // reported, instead of SIGXFSZ ending the process.
    std::signal(SIGXFSZ, SIG_IGN);
    // The archive route relies on its trailer tool stamping every file it is
    // given; the refusals format_up_bin makes for a person do not apply there.
    ::setenv("FORMAT_UP_BIN_STAMP_ALWAYS", "1", 1);
    const auto started = std::chrono::steady_clock::now();
    // The environment is read here once; the logger, made at its first line,
    // finds the home folder in it.
    const Settings settings = Settings::from_environment();
    logFactory::use_settings(settings);

    RunArgs args;
    if (auto status = read_run_args(argc, argv, args)) return *status;
    args.settings = settings;
    RunRecord rec;
    rec.task = TaskClient(settings);
    rec.facts.want_zones = !args.result_path.empty();
    start_notes(rec.notes);
    // The logger outlives rec: its observer goes whichever way the run leaves.
    struct StopNotes {
        ~StopNotes() { stop_notes(); }
    } stop_notes_on_exit;
    try {
        run_steps(args, rec);
    } catch (...) {
        after_failure(args.task_id, rec);
        // A failure before PATCH was judged (a malformed task service setting)
        // still leaves no earlier patch under the name, unless PATCH is an input.
        if (!rec.patch_checked && !patch_is_an_input(args.src_path, args.dst_path, args.patch_path, args.task_id)) {
            try {
                empty_patch(args.patch_path);
            } catch (const std::exception&) {
            }
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    RunSummary summary;
    summary.code = rec.res.diff_code;
    summary.task_id = args.task_id;
    summary.seconds = seconds;
    try {
        summary = summarize(args, rec, rec.facts, rec.notes, seconds);
        log_way_out(summary, rec, rec.notes);
    } catch (...) {
    }
    close_run(args.task_id, rec);
    stop_notes();
    const bool reported = report_run(args, summary);
    if (!args.exit_code) return 0;
    return rec.res.diff_code == ErrCode::OK && reported ? 0 : 1;
}

}  // namespace diffzop
