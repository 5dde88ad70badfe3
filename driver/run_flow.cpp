/*
 * Runs one diff task from the command line to the patch file and the posted result. run_diffzop
 * checks the arguments, stores names derived from the paths in globalvar, posts progress and calls
 * main_bsdiffzop_auto, which fetches the inputs when the task id is positive, tries the archive
 * route and otherwise builds an image patch. The names must be stored before that call, since the
 * download paths are read back from globalvar, as they are again in the closing steps. g_step
 * records the current stage, and failure_report puts it at the head of the text logged for an
 * exception.
 */
#include "driver/run_flow.hpp"

#include <cxxabi.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <system_error>
#include <typeinfo>

#include "archive/fota_auto.hpp"
#include "base/errors.hpp"
#include "base/interrupt.hpp"
#include "base/log.hpp"
#include "builder/image_pair.hpp"
#include "builder/trailer.hpp"
#include "driver/cli.hpp"
#include "driver/globalvar.hpp"
#include "driver/task_client.hpp"

namespace diffzop {

namespace fs = std::filesystem;

namespace {

// Splits at every sep, keeping empty pieces: "/a/" gives "", "a", "".
std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        auto pos = s.find(sep, start);
        if (pos == std::string::npos) {
            out.push_back(s.substr(start));
            return out;
        }
        out.push_back(s.substr(start, pos - start));
        start = pos + 1;
    }
}

// Joins the first count items, or all of them when there are fewer.
std::string join(const std::vector<std::string>& items, std::size_t count, const std::string& sep) {
    std::string out;
    for (std::size_t i = 0; i < count && i < items.size(); ++i) {
        if (i) out += sep;
        out += items[i];
    }
    return out;
}

// The demangled name is allocated with malloc and has to be freed here. When demangling fails, the
// mangled name is used instead.
std::string kind_name(const std::type_info& t) {
    int status = 0;
    char* d = abi::__cxa_demangle(t.name(), nullptr, nullptr, &status);
    std::string out = status == 0 && d ? d : t.name();
    std::free(d);
    return out;
}

// Innermost failure first, each as "kind: message".
void describe_chain(std::exception_ptr p, std::vector<std::string>& out) {
    try {
        std::rethrow_exception(p);
    } catch (const std::exception& e) {
        try {
            std::rethrow_if_nested(e);
        } catch (...) {
            describe_chain(std::current_exception(), out);
        }
        // typeid on the reference gives the thrown type and not std::exception, because the class
        // is polymorphic.
        out.push_back(kind_name(typeid(e)) + ": " + escape_controls(e.what()));
    } catch (...) {
        // A thrown value that is no std::exception has no message to ask for, so its type name is
        // all that can be reported.
        auto* t = abi::__cxa_current_exception_type();
        out.push_back((t ? kind_name(*t) : std::string("unknown")) + ": (no message)");
    }
}

// Where the run was when a failure arose; shown in the failure report.
const char* g_step = "start";

void remove_download(const std::string& path) {
    if (path.empty()) return;
    // With an error_code the file calls report through ec instead of throwing, so a file that
    // cannot be removed is left in place without a word.
    std::error_code ec;
    // Only a regular file goes; a folder or a missing path is left alone.
    if (fs::is_regular_file(fs::status(path, ec))) fs::remove(path, ec);
}

std::string object_id(const void* p) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "<RequestDiffRst object at %p>", p);
    return buf;
}

}  // namespace

// For "/a/app-main_x_1.2.bin" the base is "app-main_x_1.2.bin", its pieces are "app-main", "x" and
// "1.2.bin", the version is "1.2" and the file name, cut behind its last dash, is "main".
PathNames derive_path_names(const std::string& path) {
    PathNames n;
    n.pieces = split(path, '/');
    // split returns at least one piece, so back() has an element even for an empty path. A path
    // that ends in a slash gives an empty base.
    n.base = n.pieces.back();
    n.name_pieces = split(n.base, '_');
    std::size_t count = n.name_pieces.size();
    // The last two pieces are dropped, so a base with fewer than three pieces, such as
    // "fw_1.0.bin", has an empty file name, though its version is still "1.0".
    n.file_name = count > 2 ? join(n.name_pieces, count - 2, "_") : std::string();
    const std::string& last = n.name_pieces.back();
    // The first ".b" ends the version, so "1.2.beta.bin" also gives "1.2". Without one the whole
    // last piece is the version.
    auto dotb = last.find(".b");
    n.ver = dotb == std::string::npos ? last : last.substr(0, dotb);
    auto dash = n.file_name.rfind('-');
    if (dash != std::string::npos) n.file_name = n.file_name.substr(dash + 1);
    return n;
}

// Keeps everything up to the last slash: "/a/b/p.bin" gives "/a/b/". A bare file name gives an
// empty string, so names appended to it are relative to the working directory.
std::string run_folder_of(const std::string& patch_path, std::vector<std::string>* pieces) {
    auto p = split(patch_path, '/');
    std::string dir;
    for (std::size_t i = 0; i + 1 < p.size(); ++i) dir += p[i] + "/";
    if (pieces) *pieces = std::move(p);
    return dir;
}

RunNames derive_run_names(const std::string& src_path, const std::string& dst_path, const std::string& patch_path,
                          std::int64_t task_id) {
    auto s = derive_path_names(src_path);
    auto d = derive_path_names(dst_path);
    RunNames r;
    r.src_file_name = s.file_name;
    r.dst_file_name = d.file_name;
    r.src_ver = s.ver;
    r.dst_ver = d.ver;
    // With a positive task id the inputs are placed beside the patch file. Otherwise the names
    // under the fixed folder are merely recorded, and main_bsdiffzop_auto works on the given
    // paths.
    r.tmp_run_dir = task_id > 0 ? run_folder_of(patch_path) : "tmp_run_dir/";
    r.src_name = r.tmp_run_dir + s.base;
    r.dst_name = r.tmp_run_dir + d.base;
    return r;
}

// main_bsdiffzop_auto and the closing steps of run_diffzop read src_name and dst_name back by
// these exact keys, so a key renamed here must be renamed there too.
void globalvar_init(const RunNames& n, const std::string& process_http_url) {
    globalvar::_init();
    globalvar::set_value("src_name", n.src_name);
    globalvar::set_value("dst_name", n.dst_name);
    globalvar::set_value("src_file_name", n.src_file_name);
    globalvar::set_value("dst_file_name", n.dst_file_name);
    globalvar::set_value("src_ver", n.src_ver);
    globalvar::set_value("dst_ver", n.dst_ver);
    globalvar::set_value("process_http_url", process_http_url);
}

// The names are derived here once for the log and again inside derive_run_names, whose result is
// what gets stored.
void set_globalvar_fun(const std::string& src_path, const std::string& dst_path, const std::string& patch_path,
                       std::int64_t task_id, const std::string& process_http_url) {
    auto& log = logFactory::get();
    log.info("\r\nsrc_path:{}, \r\ndst_path:{}", src_path, dst_path);
    auto s = derive_path_names(src_path);
    log.info("src_names:{}, \r\n***src_name:{}***", s.pieces, s.base);
    auto d = derive_path_names(dst_path);
    log.info("dst_names:{}, \r\n***dst_name:{}***", d.pieces, d.base);
    log.info("src_file_names:{}, \r\n***src_file_name:{}***", s.name_pieces, s.file_name);
    log.info("dst_file_names:{}, \r\n***dst_file_name:{}***", d.name_pieces, d.file_name);
    log.info("\r\n***src_ver:{}***, \r\n***dst_ver:{}***", s.ver, d.ver);

    RunNames n = derive_run_names(src_path, dst_path, patch_path, task_id);
    if (task_id > 0) {
        std::vector<std::string> pieces;
        run_folder_of(patch_path, &pieces);
        log.info("tmp_run_dirs:{}, \r\n***tmp_run_dir:{}***", pieces, n.tmp_run_dir);
        log.info("\r\n***task_id=0,url file, src_name:{}, dst_name:{}, src_file_name:{}, dst_file_name:{}, src_ver:{}, "
                 "dst_ver:{}***",
                 n.src_name, n.dst_name, n.src_file_name, n.dst_file_name, n.src_ver, n.dst_ver);
    } else {
        log.info("\r\n***task_id=0,local file, src_name:{}, dst_name:{}, src_file_name:{}, dst_file_name:{}, "
                 "src_ver:{}, dst_ver:{}***",
                 n.src_name, n.dst_name, n.src_file_name, n.dst_file_name, n.src_ver, n.dst_ver);
    }
    globalvar_init(n, process_http_url);
}

Bytes read_whole_file(const std::string& path) {
    check_interrupt();
    int fd;
    // A signal can break open without any fault of the file. check_interrupt then raises if the
    // run is to stop, and otherwise the open is tried again; any other error is thrown at once.
    while ((fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC)) < 0) {
        if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "cannot open " + path);
        check_interrupt();
    }
    Bytes data;
    try {
        std::uint8_t buf[1 << 16];
        while (true) {
            // A read may return less than the 64 KiB asked for, so just the bytes received are
            // appended. Zero marks the end of the file, and an empty file gives empty Bytes.
            ssize_t got = ::read(fd, buf, sizeof buf);
            if (got < 0) {
                if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "cannot read " + path);
                check_interrupt();
                continue;
            }
            if (got == 0) break;
            data.insert(data.end(), buf, buf + got);
        }
    } catch (...) {
        ::close(fd);
        // The descriptor is a plain int that nothing closes by itself, so it is closed here before
        // the exception goes on, whether that came from read, an interrupt or a failed allocation.
        throw;
    }
    ::close(fd);
    return data;
}

MakeDiffRes build_image_patch(ByteView src_data, ByteView dst_data, std::int64_t task_id) {
    return do_bsdiffzop(0, src_data, dst_data, task_id);
}

MakeDiffRes main_bsdiffzop_auto_mode(const std::string& src_path, const std::string& dst_path,
                                     const std::string& patch_path, std::int64_t task_id) {
    auto& log = logFactory::get();
    g_step = "main_bsdiffzop_auto_mode: reading the inputs";
    Bytes src = read_whole_file(src_path);
    Bytes dst = read_whole_file(dst_path);
    log.info("src_data_len:{}, dst_data_len:{}, src_path:{}, dst_path:{}", src.size(), dst.size(), src_path,
             dst_path);

    std::error_code ec;
    // The listing is for diagnosis only. A folder that cannot be opened gives an empty list
    // through ec instead of ending the run.
    auto cwd = fs::current_path(ec);
    std::vector<std::string> entries;
    for (const auto& e : fs::directory_iterator(cwd, ec)) entries.push_back(e.path().filename().string());
    // Directory iteration has no defined order, so sorting keeps the output comparable between
    // runs.
    std::sort(entries.begin(), entries.end());
    std::cout << cwd.string() << "\n" << to_text(entries) << std::endl;

    g_step = "main_bsdiffzop_auto_mode: creating PATCH";
    // Opened before the build, so a path that cannot be written fails before the work is done. It
    // also empties an existing file, so a build that fails leaves an empty patch behind.
    std::ofstream patch(patch_path, std::ios::binary | std::ios::trunc);
    if (!patch) throw std::system_error(errno, std::generic_category(), "cannot create the patch file " + patch_path);

    g_step = "main_bsdiffzop_auto_mode: building the patch";
    MakeDiffRes res = build_image_patch(src, dst, task_id);
    // A build error is returned and not thrown, so run_diffzop still posts the final progress and
    // can post a result with this code.
    if (errcode_num(res.diff_code) != 0) {
        log.error("make patch err...res:{}", errcode_num(res.diff_code));
        return res;
    }
    g_step = "main_bsdiffzop_auto_mode: writing PATCH";
    // An OK code must come with patch bytes; the check stands before str_io is dereferenced below.
    if (!res.str_io) throw std::logic_error("the image route answered OK without patch bytes");
    patch.write(reinterpret_cast<const char*>(res.str_io->data()), static_cast<std::streamsize>(res.str_io->size()));
    // The stream is closed before it is tested because buffered bytes may reach the disk only at
    // the close, and a full disk would show no earlier.
    patch.close();
    if (!patch) throw std::runtime_error("cannot write the patch file " + patch_path);
    return res;
}

MakeDiffRes main_bsdiffzop_auto(const std::string& src_path, const std::string& dst_path,
                                const std::string& patch_path, std::int64_t task_id) {
    MakeDiffRes res;
    std::string src = src_path, dst = dst_path;
    if (task_id > 0) {
        // Needs globalvar to be filled already. From here on src and dst name the local copies,
        // while src_path and dst_path are still what is fetched.
        src = globalvar::get_text("src_name");
        dst = globalvar::get_text("dst_name");
        g_step = "main_bsdiffzop_auto: fetching the inputs";
        try {
            fetch_inputs(src_path, dst_path, src, dst);
        } catch (const ConnectionError& e) {
            logFactory::get().warning("task_id:{}, fetch of the inputs failed to connect: {}", task_id, e.what());
            res.diff_code = ErrCode::REQUEST_BIN_ERR;
            return res;
        }
    }
    check_interrupt();
    g_step = "main_bsdiffzop_auto: archive route";
    // When the archive route takes the inputs, res goes back as it was constructed and the image
    // route is skipped, so patch_path is not opened here.
    if (make_fota_auto(src, dst)) return res;
    check_interrupt();
    return main_bsdiffzop_auto_mode(src, dst, patch_path, task_id);
}

// Looks through the whole nested chain, so a ConnectionError wrapped in another exception still
// counts. The recursion ends at an exception that carries no nested one.
bool is_connection_failure(std::exception_ptr p) {
    try {
        std::rethrow_exception(p);
    } catch (const ConnectionError&) {
        return true;
    } catch (const std::exception& e) {
        try {
            std::rethrow_if_nested(e);
        } catch (...) {
            return is_connection_failure(std::current_exception());
        }
    } catch (...) {
    }
    return false;
}

std::string failure_report(std::exception_ptr p) {
    std::vector<std::string> chain;
    describe_chain(p, chain);
    std::string out = "Traceback (most recent call last):\r\n  in " + std::string(g_step) + "\r\n";
    // The chain is innermost first, so each entry is the cause of the one printed after it.
    for (std::size_t i = 0; i < chain.size(); ++i) {
        if (i) out += "\r\nThe above exception was the direct cause of the following exception:\r\n\r\n";
        out += chain[i];
    }
    // A signal that broke a blocking call often shows as that call's own
    // failure; the report then says that the run was interrupted too.
    if (interrupt_requested()) {
        // Rethrown to learn its type: if the failure is itself an Interrupted, the report already
        // says so. Otherwise check_interrupt is called for the exception it raises, whose text is
        // added.
        try {
            std::rethrow_exception(p);
        } catch (const Interrupted&) {
        } catch (...) {
            try {
                check_interrupt();
            } catch (const Interrupted& e) {
                out += "\r\n\r\nDuring handling of the above exception, another exception occurred:\r\n\r\n" +
                       kind_name(typeid(e)) + ": " + e.what();
            }
        }
    }
    return out;
}

// Returns 2 for too few arguments or a task id that is no integer, and the parser's own status
// when it says not to proceed. Once the run has started it returns 0 even after a failure, which
// shows in the log alone.
int run_diffzop(int argc, const char* const* argv) {
    install_interrupt_handlers();
    // A console whose reader has gone must not end the run: writes to it fail
    // quietly instead of raising SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    auto& log = logFactory::get();

    auto cl = parse_command_line(argc, argv, std::cout, std::cerr);
    if (!cl.proceed) return cl.exit_status;
    if (cl.positional.size() != 4) {
        log.error("requies 3 arguments...");
        // Too many arguments are logged as an error as well, but the run goes on with the first
        // four.
        if (cl.positional.size() < 4) {
            std::cerr << usage_text(argc > 0 && argv[0] ? fs::path(argv[0]).filename().string() : "diffzop")
                      << "diffzop: error: SRC DST PATCH TASK_ID are required\n";
            return 2;
        }
    }
    const std::string& src_path = cl.positional[0];
    const std::string& dst_path = cl.positional[1];
    const std::string& patch_path = cl.positional[2];
    auto parsed = parse_task_id(cl.positional[3]);
    if (!parsed) {
        log.error("TASK_ID is no integer: {}", py_quote(cl.positional[3]));
        std::cerr << "diffzop: error: TASK_ID is no integer: " << py_quote(cl.positional[3]) << "\n";
        return 2;
    }
    const std::int64_t task_id = *parsed;

    // Declared outside the try block because the closing steps and the last log line read them
    // after a failure too.
    MakeDiffRes res;
    RequestDiffRst payload;
    PyMap payload_map;
    bool run_state = false;
    try {
        g_step = "start";
        check_interrupt();
        const std::string process_http_url = progress_url();
        const std::string result_http_url = result_url();
        DiffProgress progress;
        progress.task_id = task_id;
        progress.all_part_num = 1;
        progress.part_num = 1;
        progress.progress = 0;

        g_step = "set_globalvar_fun";
        set_globalvar_fun(src_path, dst_path, patch_path, task_id, process_http_url);
        // Set only once globalvar holds the names, so that the closing steps do not ask for names
        // that were never stored.
        run_state = true;
        g_step = "progress post 0";
        get_diff_progress_test(progress);

        res = main_bsdiffzop_auto(src_path, dst_path, patch_path, task_id);
        check_interrupt();

        g_step = "progress post 100";
        progress.progress = 1;
        get_diff_progress_test(progress);

        // Task id 1 downloads its inputs and posts progress but no result; 0 and below work on
        // local files and post no result either.
        if (task_id >= 2) {
            g_step = "result post";
            payload.taskId = task_id;
            // The result is 2 for success and 3 for every other code; the code's name goes along
            // in taskErrorCode.
            payload.taskRt = res.diff_code == ErrCode::OK ? 2 : 3;
            payload.taskErrorCode = std::string(errcode_name(res.diff_code));
            payload_map = result_payload_map(payload);
            std::string answer = post_result(result_http_url, task_id, res.diff_code, payload);
            log.info("task_id:{}, r:{}, payload:{}", task_id, answer, payload_map);
        }
    } catch (...) {
        auto failure = std::current_exception();
        std::string report;
        // Describing the failure can itself throw, for instance when memory is short. A fixed text
        // then stands in, so the log line and the closing steps still run.
        try {
            report = failure_report(failure);
        } catch (...) {
            report = "(the failure could not be described)";
        }
        if (is_connection_failure(failure))
            log.error("task_id:{}, ConnectionError,traceback:\r\n{}", task_id, ComposedText{report});
        else
            log.error("task_id:{}, SyntaxError,traceback:\r\n{}", task_id, ComposedText{report});
    }

    // Closing steps: they run after every failure once the task id is known.
    try {
        // Only a positive task id has downloaded copies to delete. With local files nothing is
        // removed, and a failure here is swallowed so that the last log line is still written.
        if (task_id > 0 && run_state) {
            remove_download(globalvar::get_text("src_name"));
            remove_download(globalvar::get_text("dst_name"));
        }
    } catch (...) {
    }
    log.info("task_id:{}, res:{}, myRequestDiffRst:{}, payload:{}", task_id, errcode_name(res.diff_code),
             object_id(&payload), payload_map);
    return 0;
}

}  // namespace diffzop
