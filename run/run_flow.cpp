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
#include "run/run_names.hpp"
#include "run/run_summary.hpp"
#include "service/task_client.hpp"

namespace diffzop {

namespace fs = std::filesystem;

namespace {

// A download this run wrote, known by its file identity so that the closing
// step never deletes what it did not create.
struct MadeFile {
    bool made = false;
    dev_t dev = 0;
    ino_t ino = 0;
};
MadeFile g_made_src, g_made_dst;

// What the routes of this run did, for the closing line and the result file.
struct RunFacts {
    std::string route;
    std::optional<std::uint64_t> src_bytes, dst_bytes;
    Bytes src_tail, dst_tail;  // the last bytes of each image, for a refused magic
    std::optional<std::uint64_t> patch_bytes;
    std::optional<std::string> patch_sha256;
    std::vector<ZoneSummary> zones;
    bool want_zones = false;  // a result file is asked for
    std::string input_note;   // an input that is a device, named by its role
};
RunFacts g_facts;
BuildNotes g_notes;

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

// Opens PATCH for writing, emptied or created; a link or a device is opened
// as it is. A FIFO that no one reads is refused instead of waited for.
file_io::Fd open_patch(const std::string& patch_path) {
    struct stat st {};
    if (::stat(patch_path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        throw std::runtime_error("PATCH '" + patch_path + "' is a folder: name a file for the patch");
    file_io::Fd fd;
    try {
        fd = file_io::open_fd(patch_path, O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK, 0666,
                              "cannot create the patch file");
    } catch (const std::system_error& e) {
        if (e.code().value() != ENXIO) throw;
        throw std::runtime_error("cannot create the patch file " + patch_path + ": it is a FIFO that no one reads");
    }
    const int fl = ::fcntl(fd.get(), F_GETFL);
    if (fl < 0 || ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0)
        throw std::system_error(errno, std::generic_category(), "cannot create the patch file " + patch_path);
    return fd;
}

// Truncates PATCH, or creates it empty, as the image route does before its build.
void empty_patch(const std::string& patch_path) {
    file_io::Fd fd = open_patch(patch_path);
    fd.close(patch_path);
}

std::string normal_path(const std::string& p) {
    std::error_code ec;
    fs::path abs = fs::absolute(p, ec);
    if (ec) return fs::path(p).lexically_normal().string();
    fs::path canon = fs::weakly_canonical(abs, ec);
    return (ec ? abs.lexically_normal() : canon).string();
}

// The same file: the same path once made absolute and resolved, or, when
// both exist, the same device and inode (a link or a second hard link).
bool same_file(const std::string& a, const std::string& b) {
    if (normal_path(a) == normal_path(b)) return true;
    struct stat sa {}, sb {};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// Why a URL's last segment names no file that a download could take, or
// empty when it does.
std::string unusable_base_name(const std::string& base) {
    if (base.empty()) return "its last segment is empty";
    if (base == "." || base == "..") return "its last segment is '" + base + "'";
    // Room for the prefix that keeps equal base names apart and for the
    // temporary name a download is written under first.
    if (base.size() > 200) return "its last segment is longer than 200 bytes";
    return {};
}

// What an existing PATCH plainly is when it is an input rather than a patch
// (an image with a trailer, an archive), or empty. A file that starts as a
// patch of this system does is a patch, whatever it ends in.
std::string input_at_patch(const std::string& patch_path) {
    struct stat st {};
    if (::stat(patch_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 8) return {};
    file_io::Fd fd;
    try {
        fd = file_io::open_fd(patch_path, O_RDONLY | O_NONBLOCK);
    } catch (const std::exception&) {
        return {};
    }
    auto read_at = [&](std::uint64_t at, std::size_t n) {
        Bytes b(n);
        const ssize_t got = ::pread(fd.get(), b.data(), n, static_cast<off_t>(at));
        b.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
        return b;
    };
    const auto size = static_cast<std::uint64_t>(st.st_size);
    const Bytes head = read_at(0, 8);
    if (head.size() < 8) return {};
    static const std::uint8_t bsdiff[] = {'B', 'S', 'D', 'I', 'F', 'F', '4', '0'};
    if (load_le32(head, 0) == PATCH_MAGIC || load_le32(head, 0) == OTA_FILE_ID ||
        std::equal(head.begin(), head.end(), bsdiff))
        return {};
    switch (kind_of_bytes(head)) {
        case ArchiveKind::zip: return "a zip archive";
        case ArchiveKind::xz: return "an xz archive (an update package or a firmware archive)";
        case ArchiveKind::none: break;
    }
    if (size < TRAILER_SIZE) return {};
    auto trailer_at = [&](std::uint64_t at) {
        const Bytes m = read_at(at, 4);
        if (m.size() != 4) return false;
        const std::uint32_t magic = load_be32(m, 0);
        return magic == MAGIC_VEXA || magic == MAGIC_VEXB || magic == MAGIC_VEXC;
    };
    // The trailer ends the file, or comes before a tail whose length is the last word.
    const Bytes last = read_at(size - 4, 4);
    const std::uint64_t tail_len = last.size() == 4 ? load_be32(last, 0) : 0;
    if (trailer_at(size - TRAILER_SIZE) || (tail_len <= size - TRAILER_SIZE && trailer_at(size - TRAILER_SIZE - tail_len)))
        return "a firmware image with a trailer";
    return {};
}

// The same judgement as check_patch_path, without its error line.
bool patch_is_an_input(const std::string& src_path, const std::string& dst_path, const std::string& patch_path,
                       std::int64_t task_id) {
    if (task_id <= 0 && (same_file(patch_path, src_path) || same_file(patch_path, dst_path))) return true;
    return !input_at_patch(patch_path).empty();
}

// Refuses, before anything is written, a PATCH that would overwrite an input:
// OK, or INVAL_PARAM_ERR after its error line. PATCH stays untouched then.
MakeDiffRes check_patch_path(const std::string& src_path, const std::string& dst_path, const std::string& patch_path,
                             std::int64_t task_id) {
    for (auto [which, path] : {std::pair{"SRC", &src_path}, std::pair{"DST", &dst_path}}) {
        if (task_id <= 0 && same_file(patch_path, *path)) {
            return refuse(ErrCode::INVAL_PARAM_ERR,
                          "PATCH is the same file as {}, refused before anything is written...PATCH:{}, {}:{}", which,
                          patch_path, which, *path);
        }
    }
    if (const std::string kind = input_at_patch(patch_path); !kind.empty()) {
        return refuse(ErrCode::INVAL_PARAM_ERR,
                      "PATCH '{}' is {}, not a patch: check the argument order SRC DST PATCH TASK_ID; it is left "
                      "as it is",
                      patch_path, kind);
    }
    return {};
}

// Refuses a URL that names no file and, for a run that makes requests, a
// malformed HTTP setting: OK, or INVAL_PARAM_ERR after its error line.
MakeDiffRes check_requests(const std::string& src_path, const std::string& dst_path, std::int64_t task_id) {
    if (task_id <= 0) return {};
    for (auto [which, path] : {std::pair{"SRC", &src_path}, std::pair{"DST", &dst_path}}) {
        const std::string why = unusable_base_name(derive_path_names(*path).base);
        if (!why.empty()) {
            return refuse(ErrCode::INVAL_PARAM_ERR,
                          "URL names no file to download ({}), refused before anything is fetched...{}:{}", why, which,
                          *path);
        }
    }
    try {
        settle_http_limits();
    } catch (const std::invalid_argument& e) {
        return refuse(ErrCode::INVAL_PARAM_ERR,
                      "HTTP setting refused before the first request: {}; nothing is fetched, and the posts use the "
                      "built-in values",
                      e.what());
    }
    return {};
}

// A local input that cannot be read is named by its role before any route
// opens it; a device is noted, since its size shows only once it is read.
void check_input(const char* role, const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || ::access(path.c_str(), R_OK) != 0) {
        throw std::runtime_error(std::string("cannot read ") + role + " '" + escape_controls(path) +
                                 "': " + std::strerror(errno) + ": check the path and the argument order SRC DST PATCH TASK_ID");
    }
    if (S_ISDIR(st.st_mode)) {
        throw std::runtime_error(std::string(role) + " '" + escape_controls(path) +
                                 "' is a folder, not a file: name the image or archive file");
    }
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
        g_facts.input_note += std::string(g_facts.input_note.empty() ? "" : "; ") + role + " '" + path +
                              "' is a device, not a file";
    }
}

std::vector<ZoneSummary> zones_of(ByteView src, ByteView dst, ByteView patch) {
    std::vector<ZoneSummary> zones;
    try {
        const LocatedPair pair = locate_pair(src, dst);
        PatchPlan plan = plan_image_pair(src, dst, pair);
        if (plan.zigbee) {
            plan.version = globalvar::get_text(run_key::dst_ver, "");
            plan.header_name = globalvar::get_text(run_key::dst_file_name, "");
        }
        const PatchReport report = check_patch(plan, patch);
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

// The result post's payload of a run that ended with code, kept with its
// mapping for the closing line.
void fill_result_payload(std::int64_t task_id, ErrCode code, RequestDiffRst& payload, PyMap& payload_map) {
    payload.taskId = task_id;
    payload.taskRt = code == ErrCode::OK ? 2 : 3;
    payload.taskErrorCode = std::string(errcode_name(code));
    payload_map = result_payload_map(payload);
}

// The closing posts of a run that ended in the catch-all, each tried once;
// a failure is logged and the run goes on to its closing steps.
void post_after_failure(std::int64_t task_id, ErrCode code, const std::string& process_http_url,
                        const std::string& result_http_url, bool send_100, bool send_result, RequestDiffRst& payload,
                        PyMap& payload_map) {
    auto& log = logFactory::get();
    // A signal has been dealt with by now; a further one still ends these posts.
    clear_interrupt();
    auto attempt = [&](const char* what, auto&& post) {
        try {
            post();
        } catch (const std::exception& e) {
            log.error("task_id:{}, {} after the failure not delivered: {}", task_id, what, e.what());
        } catch (...) {
            log.error("task_id:{}, {} after the failure not delivered", task_id, what);
        }
    };
    if (send_100) {
        attempt("100 % progress post", [&] {
            if (process_http_url.empty()) throw std::runtime_error("no task service address");
            log.info("post propress... process:{}, format_diff_progress:{}", 100, format_diff_progress);
            post_progress(process_http_url, task_id, 100);
        });
    }
    if (send_result) {
        attempt("result post", [&] {
            if (result_http_url.empty()) throw std::runtime_error("no task service address");
            fill_result_payload(task_id, code, payload, payload_map);
            std::string answer = post_result(result_http_url, task_id, code, payload);
            log.info("task_id:{}, r:{}, payload:{}", task_id, answer, payload_map);
        });
    }
}

// Progress of every build of the run goes to the task service; the counter
// that thins the posts runs on across images, zones and attempts.
ProgressFn progress_poster(std::string process_http_url) {
    return [url = std::move(process_http_url)](const DiffProgress& progress, bool unit_done) {
        if (unit_done) format_diff_progress += 1;
        return get_diff_progress_test(progress, url);
    };
}

// What the image route takes of the run besides the two images.
ImageRun image_run() {
    ImageRun run;
    run.src_file_name = globalvar::get_text(run_key::src_file_name, "");
    run.dst_file_name = globalvar::get_text(run_key::dst_file_name, "");
    run.src_ver = globalvar::get_text(run_key::src_ver, "");
    run.dst_ver = globalvar::get_text(run_key::dst_ver, "");
    run.report = progress_poster(globalvar::get_text(run_key::process_http_url, ""));
    return run;
}

}  // namespace

MakeDiffRes build_image_patch(ByteView src_data, ByteView dst_data, std::int64_t task_id) {
    return do_bsdiffzop(0, src_data, dst_data, task_id, image_run());
}

MakeDiffRes main_bsdiffzop_auto_mode(const std::string& src_path, const std::string& dst_path,
                                     const std::string& patch_path, std::int64_t task_id) {
    auto& log = logFactory::get();
    set_failure_step("main_bsdiffzop_auto_mode: reading the inputs");
    {
        // Refused before reading, so that an oversized input never fills the memory.
        std::error_code e1, e2;
        const auto s1 = fs::status(src_path, e1), s2 = fs::status(dst_path, e2);
        const std::uintmax_t src_len = fs::is_regular_file(s1) ? fs::file_size(src_path, e1) : 0;
        const std::uintmax_t dst_len = fs::is_regular_file(s2) ? fs::file_size(dst_path, e2) : 0;
        MakeDiffRes refused = check_image_sizes(e1 ? 0 : src_len, e2 ? 0 : dst_len);
        if (refused.diff_code != ErrCode::OK) {
            empty_patch(patch_path);
            log.error("make patch err...res:{}", errcode_num(refused.diff_code));
            return refused;
        }
    }
    // A pipe or a device has no size to check first; reading stops just past
    // the limit, and the image checks refuse what is over it.
    const auto cap = static_cast<std::size_t>(std::min<std::uint64_t>(max_image_bytes(), file_io::kNoReadLimit));
    Bytes src = file_io::read_file(src_path, cap);
    Bytes dst = file_io::read_file(dst_path, cap);
    log.info("src_data_len:{}, dst_data_len:{}, src_path:{}, dst_path:{}", src.size(), dst.size(), src_path,
             dst_path);
    g_facts.route = "image";
    g_facts.src_bytes = src.size();
    g_facts.dst_bytes = dst.size();
    g_facts.src_tail.assign(src.end() - static_cast<std::ptrdiff_t>(std::min<std::size_t>(src.size(), TRAILER_SIZE)), src.end());
    g_facts.dst_tail.assign(dst.end() - static_cast<std::ptrdiff_t>(std::min<std::size_t>(dst.size(), TRAILER_SIZE)), dst.end());

    std::error_code ec;
    auto cwd = fs::current_path(ec);
    std::vector<std::string> entries;
    for (const auto& e : fs::directory_iterator(cwd, ec)) entries.push_back(e.path().filename().string());
    std::sort(entries.begin(), entries.end());
    std::cout << cwd.string() << "\n" << to_text(entries) << std::endl;

    set_failure_step("main_bsdiffzop_auto_mode: creating PATCH");
    // PATCH exists and is empty from here on, whatever the build answers.
    file_io::Fd patch = open_patch(patch_path);

    set_failure_step("main_bsdiffzop_auto_mode: building the patch");
    MakeDiffRes res = build_image_patch(src, dst, task_id);
    if (errcode_num(res.diff_code) != 0) {
        log.error("make patch err...res:{}", errcode_num(res.diff_code));
        return res;
    }
    set_failure_step("main_bsdiffzop_auto_mode: writing PATCH");
    if (!res.str_io) throw std::logic_error("the image route answered OK without patch bytes");
    try {
        // A plain file is replaced whole; a link or a device is written through
        // the descriptor opened above.
        if (file_io::replaceable(patch_path)) {
            file_io::write_file(patch_path, *res.str_io);
            patch.reset();
        } else {
            file_io::write_all(patch.get(), *res.str_io, patch_path);
            patch.close(patch_path);
        }
    } catch (const std::system_error&) {
        // A link or device written through may hold part of the patch now.
        patch.reset();
        try {
            empty_patch(patch_path);
        } catch (const std::exception&) {
        }
        throw std::runtime_error("cannot write the patch file " + patch_path);
    }
    g_facts.patch_bytes = res.str_io->size();
    g_facts.patch_sha256 = sha256_hex(*res.str_io);
    if (g_facts.want_zones && g_notes.check_summary) g_facts.zones = zones_of(src, dst, *res.str_io);
    return res;
}

MakeDiffRes main_bsdiffzop_auto(const std::string& src_path, const std::string& dst_path,
                                const std::string& patch_path, std::int64_t task_id) {
    MakeDiffRes res;
    std::string src = src_path, dst = dst_path;
    if (task_id > 0) {
        src = globalvar::get_text(run_key::src_name);
        dst = globalvar::get_text(run_key::dst_name);
        set_failure_step("main_bsdiffzop_auto: fetching the inputs");
        WrittenDownloads written;
        auto note = [&] {
            if (written.src) note_made(g_made_src, src);
            if (written.dst) note_made(g_made_dst, dst);
        };
        try {
            fetch_inputs(src_path, dst_path, src, dst, &written);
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
    set_failure_step("main_bsdiffzop_auto: checking the inputs");
    check_input("SRC", src);
    check_input("DST", dst);
    set_failure_step("main_bsdiffzop_auto: archive route");
    // The archive route's own outcome: a package, nothing to upgrade, or why none was made.
    if (std::optional<MakeDiffRes> archive = archive_route(src, dst, image_run())) {
        g_facts.route = "archive";
        return *archive;
    }
    check_interrupt();
    return main_bsdiffzop_auto_mode(src, dst, patch_path, task_id);
}

namespace {

// The positional arguments of a run, and what the person asked of its end.
struct RunArgs {
    std::string src_path, dst_path, patch_path;
    std::int64_t task_id = 0;
    bool exit_code = false;
    std::string result_path;
};

// The command line read: the arguments, or the exit status of a run that ends here.
std::optional<int> read_run_args(int argc, const char* const* argv, RunArgs& args) {
    auto& log = logFactory::get();
    const std::string prog = argc > 0 && argv[0] ? fs::path(argv[0]).filename().string() : "diffzop";
    auto cl = parse_command_line(argc, argv, std::cout, std::cerr);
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
    args = {cl.positional[0], cl.positional[1], cl.positional[2], *parsed, cl.exit_code, cl.result_path};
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

// What a run has done so far, for the catch-all and the closing steps.
struct RunRecord {
    MakeDiffRes res;
    RequestDiffRst payload;
    PyMap payload_map;
    bool run_state = false;
    std::string download_dir;
    // Whether the 100 % post and the result post were sent (or tried).
    bool sent_100 = false, sent_result = false;
    std::string process_http_url, result_http_url;
    // The message of a failure that ended at the catch-all.
    std::string failure;
    // Whether PATCH was judged (and then emptied or refused) before a failure.
    bool patch_checked = false;
};

// The run from the run state to the result post.
void run_steps(const RunArgs& a, RunRecord& rec) {
    auto& log = logFactory::get();
    set_failure_step("start");
    check_interrupt();
    rec.process_http_url = progress_url();
    rec.result_http_url = result_url();
    DiffProgress progress;
    progress.task_id = a.task_id;
    progress.all_part_num = 1;
    progress.part_num = 1;
    progress.progress = 0;

    set_failure_step("set_globalvar_fun");
    rec.download_dir = set_globalvar_fun(a.src_path, a.dst_path, a.patch_path, a.task_id, rec.process_http_url);
    rec.run_state = true;
    set_failure_step("checking the paths");
    MakeDiffRes refused = check_patch_path(a.src_path, a.dst_path, a.patch_path, a.task_id);
    rec.patch_checked = true;
    if (refused.diff_code == ErrCode::OK) {
        // From here on PATCH is empty or holds the whole patch of this run,
        // also when the run is refused for its URLs or settings below.
        set_failure_step("emptying PATCH");
        empty_patch(a.patch_path);
        set_failure_step("checking the URLs and settings");
        refused = check_requests(a.src_path, a.dst_path, a.task_id);
    }
    const bool paths_usable = refused.diff_code == ErrCode::OK;
    if (!paths_usable) rec.res = refused;
    set_failure_step("progress post 0");
    get_diff_progress_test(progress, rec.process_http_url);

    if (paths_usable) rec.res = main_bsdiffzop_auto(a.src_path, a.dst_path, a.patch_path, a.task_id);
    check_interrupt();

    set_failure_step("progress post 100");
    progress.progress = 1;
    rec.sent_100 = true;
    get_diff_progress_test(progress, rec.process_http_url);

    if (a.task_id >= 2) {
        set_failure_step("result post");
        rec.sent_result = true;
        fill_result_payload(a.task_id, rec.res.diff_code, rec.payload, rec.payload_map);
        std::string answer = post_result(rec.result_http_url, a.task_id, rec.res.diff_code, rec.payload);
        log.info("task_id:{}, r:{}, payload:{}", a.task_id, answer, rec.payload_map);
    }
}

// The catch-all: the failure reported, and the task service told how the run ended.
void after_failure(std::int64_t task_id, RunRecord& rec) {
    auto& log = logFactory::get();
    // A run that ends here delivered no result it could vouch for.
    if (rec.res.diff_code == ErrCode::OK) rec.res.diff_code = ErrCode::UNKNOWN_ERR;
    auto failure = std::current_exception();
    std::string report;
    try {
        report = failure_report(failure);
    } catch (...) {
        report = "(the failure could not be described)";
    }
    try {
        rec.failure = failure_message(failure);
    } catch (...) {
    }
    if (is_connection_failure(failure))
        log.error("task_id:{}, ConnectionError,traceback:\r\n{}", task_id, ComposedText{report});
    else
        log.error("task_id:{}, SyntaxError,traceback:\r\n{}", task_id, ComposedText{report});
    // The task service still hears how the run ended: 100 % and the
    // result, each tried once. The service itself may be what failed.
    if (task_id >= 2) {
        try {
            post_after_failure(task_id, rec.res.diff_code, rec.process_http_url, rec.result_http_url, !rec.sent_100,
                               !rec.sent_result, rec.payload, rec.payload_map);
        } catch (...) {
        }
    }
}

// What the closing line and the result file say of the run.
RunSummary summarize(const RunArgs& a, const RunRecord& rec, double seconds) {
    RunSummary s;
    s.code = rec.res.diff_code;
    s.task_id = a.task_id;
    s.route = g_facts.route;
    s.src_path = a.src_path;
    s.dst_path = a.dst_path;
    s.patch_path = a.patch_path;
    s.src_bytes = g_facts.src_bytes;
    s.dst_bytes = g_facts.dst_bytes;
    s.seconds = seconds;
    s.error_line = g_notes.last_error;
    if (s.code == ErrCode::OK && g_facts.route == "image") {
        s.patch_bytes = g_facts.patch_bytes;
        s.patch_sha256 = g_facts.patch_sha256;
        s.zones = g_facts.zones;
        if (g_notes.check_summary) read_check_summary(*g_notes.check_summary, s.form, s.units);
    } else {
        struct stat st {};
        if (::stat(a.patch_path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) s.patch_bytes = st.st_size;
    }
    if (s.code == ErrCode::OK && g_facts.route == "archive") {
        std::error_code ec;
        if (fs::is_regular_file(PACKAGE_NAME, ec)) {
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
                s.package = p;
            } catch (const std::exception&) {
            }
        }
    }
    if (s.code != ErrCode::OK) {
        std::string why;
        if (!rec.failure.empty()) {
            why = rec.failure;
        } else if (s.code == ErrCode::PATCH_LEN_OVER_ERR) {
            why = s.way_out = budget_explanation(g_notes);
        } else if (s.code == ErrCode::MAGIC_ERR) {
            why = s.way_out = magic_explanation(g_facts.src_tail, g_facts.dst_tail);
        }
        if (why.empty()) why = s.error_line;
        // A failed download is told at warning level only.
        if (why.empty() && s.code == ErrCode::REQUEST_BIN_ERR) why = g_notes.last_warning;
        if (!g_facts.input_note.empty()) {
            why = g_facts.input_note + (why.empty() ? "" : "; " + why);
            s.way_out = g_facts.input_note + (s.way_out.empty() ? "" : "; " + s.way_out);
        }
        s.explanation = why;
    }
    return s;
}

// The lines a person needs beside those the task service reads: the way out
// of a refusal in the error log, and the double-zone route in the warning log.
void log_way_out(const RunSummary& s, const RunRecord& rec) {
    auto& log = logFactory::get();
    if (g_notes.double_zone) {
        log.warning(
            "neither SRC nor DST ends in an image trailer, so the pair took the double-zone route, which knows "
            "nothing of the device's flash; to give the device's geometry instead, stamp both with format_up_bin "
            "IN OUT flash_size buf_size part_num block_size");
    }
    // A failure at the catch-all has its message in the traceback already.
    if (s.code != ErrCode::OK && rec.failure.empty() && !s.way_out.empty())
        log.error("{}: {}", errcode_name(s.code), s.way_out);
}

}  // namespace

namespace {

// Closing steps: they run after every failure once the task id is known.
void close_run(std::int64_t task_id, RunRecord& rec) {
    try {
        if (task_id > 0 && rec.run_state) {
            remove_download(g_made_src, globalvar::get_text(run_key::src_name));
            remove_download(g_made_dst, globalvar::get_text(run_key::dst_name));
        }
        remove_download_folder(rec.download_dir);
    } catch (...) {
    }
    logFactory::get().info("task_id:{}, res:{}, myRequestDiffRst:{}, payload:{}", task_id,
                           errcode_name(rec.res.diff_code), object_id(&rec.payload), rec.payload_map);
}

// The closing line on standard error and the result file; answers false when
// the result file could not be written.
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

    RunArgs args;
    if (auto status = read_run_args(argc, argv, args)) return *status;
    g_facts.want_zones = !args.result_path.empty();
    start_notes(g_notes);
    RunRecord rec;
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
        summary = summarize(args, rec, seconds);
        log_way_out(summary, rec);
    } catch (...) {
    }
    close_run(args.task_id, rec);
    stop_notes();
    const bool reported = report_run(args, summary);
    if (!args.exit_code) return 0;
    return rec.res.diff_code == ErrCode::OK && reported ? 0 : 1;
}

}  // namespace diffzop
