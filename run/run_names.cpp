#include "run/run_names.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "base/errors.hpp"
#include "base/log.hpp"
#include "run/globalvar.hpp"
#include "run/run_keys.hpp"

namespace diffzop {

RunNames derive_run_names(const std::string& src_path, const std::string& dst_path, const std::string& patch_path,
                          std::int64_t task_id, const std::string& download_dir) {
    auto s = derive_path_names(src_path);
    auto d = derive_path_names(dst_path);
    RunNames r;
    r.src_file_name = s.file_name;
    r.dst_file_name = d.file_name;
    r.src_ver = s.ver;
    r.dst_ver = d.ver;
    r.tmp_run_dir = task_id > 0 ? run_folder_of(patch_path) : "tmp_run_dir/";
    // The run folder must be set before this line, since the reference may bind to it. With task
    // id 7, download_dir "out/.diffzop-dl-Ab12Cd/" and both base names app.bin, the source becomes
    // "out/.diffzop-dl-Ab12Cd/app.bin" and the target "out/.diffzop-dl-Ab12Cd/dst_app.bin".
    const std::string& folder = task_id > 0 && !download_dir.empty() ? download_dir : r.tmp_run_dir;
    r.src_name = folder + s.base;
    r.dst_name = folder + d.base;
    // Releases often keep one file name per version folder (v1/app.bin,
    // v2/app.bin): the target's download must not land on the source's.
    if (task_id > 0 && !s.base.empty() && s.base == d.base) r.dst_name = folder + kDistinctDstPrefix + d.base;
    return r;
}

// tmp_run_dir has no key and is not stored here.
void globalvar_init(const RunNames& n, const std::string& process_http_url) {
    globalvar::_init();
    globalvar::set_value(run_key::src_name, n.src_name);
    globalvar::set_value(run_key::dst_name, n.dst_name);
    globalvar::set_value(run_key::src_file_name, n.src_file_name);
    globalvar::set_value(run_key::dst_file_name, n.dst_file_name);
    globalvar::set_value(run_key::src_ver, n.src_ver);
    globalvar::set_value(run_key::dst_ver, n.dst_ver);
    globalvar::set_value(run_key::process_http_url, process_http_url);
}

std::string make_download_folder(const std::string& tmp_run_dir) {
    std::string templ = tmp_run_dir + kDownloadFolderPrefix + "XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) == nullptr) {
        const int e = errno;
        throw Error(e,
                    "cannot make the download folder in the folder of PATCH '" +
                                    (tmp_run_dir.empty() ? std::string("./") : tmp_run_dir) + "'");
    }
    return std::string(buf.data()) + "/";
}

std::string set_globalvar_fun(const std::string& src_path, const std::string& dst_path, const std::string& patch_path,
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

    // This first pass has no download folder yet. For a task id above 0 only its tmp_run_dir is
    // used, to place that folder; the input names are derived anew below.
    RunNames n = derive_run_names(src_path, dst_path, patch_path, task_id);
    if (task_id > 0) {
        std::vector<std::string> pieces;
        run_folder_of(patch_path, &pieces);
        log.info("tmp_run_dirs:{}, \r\n***tmp_run_dir:{}***", pieces, n.tmp_run_dir);
        // A folder of this run's own, so that a run beside it with the same
        // base names, or a user's file of that name, is never taken.
        const std::string download_dir = make_download_folder(n.tmp_run_dir);
        try {
            n = derive_run_names(src_path, dst_path, patch_path, task_id, download_dir);
            log.info("\r\n***task_id=0,url file, src_name:{}, dst_name:{}, src_file_name:{}, dst_file_name:{}, "
                     "src_ver:{}, dst_ver:{}***",
                     n.src_name, n.dst_name, n.src_file_name, n.dst_file_name, n.src_ver, n.dst_ver);
            globalvar_init(n, process_http_url);
        } catch (...) {
            // The caller never learns of the folder: it goes here.
            ::rmdir(download_dir.c_str());
            // rmdir removes only an empty folder, which is enough here because nothing has been
            // downloaded into it yet.
            throw;
        }
        return download_dir;
    }
    log.info("\r\n***task_id=0,local file, src_name:{}, dst_name:{}, src_file_name:{}, dst_file_name:{}, "
             "src_ver:{}, dst_ver:{}***",
             n.src_name, n.dst_name, n.src_file_name, n.dst_file_name, n.src_ver, n.dst_ver);
    globalvar_init(n, process_http_url);
    // An empty result tells the caller that there is no folder to remove.
    return {};
}

}  // namespace diffzop
