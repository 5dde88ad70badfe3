#include "run/run_flow.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <system_error>
#include <utility>

#include "archive/fota_auto.hpp"
#include "base/errors.hpp"
#include "base/file_io.hpp"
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

// Refuses, before anything is written, a PATCH that would overwrite an input
// and a URL that names no file: OK, or INVAL_PARAM_ERR after its error line.
MakeDiffRes check_run_paths(const std::string& src_path, const std::string& dst_path, const std::string& patch_path,
                            std::int64_t task_id) {
    for (auto [which, path] : {std::pair{"SRC", &src_path}, std::pair{"DST", &dst_path}}) {
        if (task_id <= 0 && same_file(patch_path, *path)) {
            return refuse(ErrCode::INVAL_PARAM_ERR,
                          "PATCH is the same file as {}, refused before anything is written...PATCH:{}, {}:{}", which,
                          patch_path, which, *path);
        }
        if (task_id > 0) {
            const std::string why = unusable_base_name(derive_path_names(*path).base);
            if (!why.empty()) {
                return refuse(ErrCode::INVAL_PARAM_ERR,
                              "URL names no file to download ({}), refused before anything is fetched...{}:{}", why,
                              which, *path);
            }
        }
    }
    return {};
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
    set_failure_step("main_bsdiffzop_auto: archive route");
    // The archive route's own outcome: a package, nothing to upgrade, or why none was made.
    if (std::optional<MakeDiffRes> archive = archive_route(src, dst, image_run())) return *archive;
    check_interrupt();
    return main_bsdiffzop_auto_mode(src, dst, patch_path, task_id);
}

namespace {

// The positional arguments of a run.
struct RunArgs {
    std::string src_path, dst_path, patch_path;
    std::int64_t task_id = 0;
};

// The command line read: the arguments, or the exit status of a run that ends here.
std::optional<int> read_run_args(int argc, const char* const* argv, RunArgs& args) {
    auto& log = logFactory::get();
    auto cl = parse_command_line(argc, argv, std::cout, std::cerr);
    if (!cl.proceed) return cl.exit_status;
    if (cl.positional.size() != 4) {
        log.error("requies 3 arguments...");
        if (cl.positional.size() < 4) {
            std::cerr << usage_text(argc > 0 && argv[0] ? fs::path(argv[0]).filename().string() : "diffzop")
                      << "diffzop: error: SRC DST PATCH TASK_ID are required\n";
            return 2;
        }
    }
    auto parsed = parse_task_id(cl.positional[3]);
    if (!parsed) {
        log.error("TASK_ID is no integer: {}", py_quote(cl.positional[3]));
        std::cerr << "diffzop: error: TASK_ID is no integer: " << py_quote(cl.positional[3]) << "\n";
        return 2;
    }
    args = {cl.positional[0], cl.positional[1], cl.positional[2], *parsed};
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
    const MakeDiffRes refused = check_run_paths(a.src_path, a.dst_path, a.patch_path, a.task_id);
    const bool paths_usable = refused.diff_code == ErrCode::OK;
    if (paths_usable) {
        // From here on PATCH is empty or holds the whole patch of this run.
        set_failure_step("emptying PATCH");
        empty_patch(a.patch_path);
    } else {
        rec.res = refused;
    }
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

}  // namespace

int run_diffzop(int argc, const char* const* argv) {
    install_interrupt_handlers();
    // A console whose reader has gone must not end the run: writes to it fail
    // quietly instead of raising SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    // Likewise a file size limit: a write past it fails with EFBIG and is
    // reported, instead of SIGXFSZ ending the process.
    std::signal(SIGXFSZ, SIG_IGN);

    RunArgs args;
    if (auto status = read_run_args(argc, argv, args)) return *status;
    RunRecord rec;
    try {
        run_steps(args, rec);
    } catch (...) {
        after_failure(args.task_id, rec);
    }
    close_run(args.task_id, rec);
    return 0;
}

}  // namespace diffzop
