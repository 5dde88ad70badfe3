// Stand-in for the chip vendors' patch tools (fota.sh calls it; Diff is a
// copy of it). Same contract as the real tools: three full paths (source
// image, target image, patch file: cn_old.bin, cn_new.bin, cn_patch.bin in a
// folder cn_patch, or nb_old.mimgx, nb_new.mimgx, nb_patch.bin in a folder
// nbiot) and the tool's own folder as working folder. It leaves a BSDIFF40
// stream of the two images in the patch file.
//
// Test switches, read by this program only:
//   DIFFZOP_STANDIN_MODE=nopatch  leave no patch file
//   DIFFZOP_STANDIN_MODE=empty    leave an empty patch file
//   DIFFZOP_STANDIN_LOG=<file>    append "<working folder>\t<arg1>\t<arg2>\t<arg3>"
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/file_io.hpp"
#include "engine/streams.hpp"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s SOURCE TARGET PATCH\n", argv[0]);
        return 2;
    }
    try {
        std::string cwd = fs::current_path().string();
        if (const char* log = std::getenv("DIFFZOP_STANDIN_LOG"); log != nullptr && *log != '\0') {
            std::ofstream out(log, std::ios::app);
            out << cwd << '\t' << argv[1] << '\t' << argv[2] << '\t' << argv[3] << '\n';
        }
        // The real tools find their helpers relative to the working folder;
        // refuse to work anywhere else, as they would fail to.
        std::error_code ec;
        fs::path own = fs::canonical(fs::absolute(argv[0]).parent_path(), ec);
        if (ec || own != fs::canonical(cwd, ec)) {
            std::fprintf(stderr, "%s: working folder %s is not the tool folder\n", argv[0], cwd.c_str());
            return 3;
        }
        // The paths the tools are given: the route's three file names, side by
        // side in a folder of the route's name.
        const fs::path a(argv[1]), b(argv[2]), c(argv[3]);
        const fs::path folder = a.parent_path();
        const bool cn = a.filename() == "cn_old.bin" && b.filename() == "cn_new.bin" &&
                        c.filename() == "cn_patch.bin" && folder.filename() == "cn_patch";
        const bool nb = a.filename() == "nb_old.mimgx" && b.filename() == "nb_new.mimgx" &&
                        c.filename() == "nb_patch.bin" && folder.filename() == "nbiot";
        if (!a.is_absolute() || b.parent_path() != folder || c.parent_path() != folder || !(cn || nb)) {
            std::fprintf(stderr, "%s: %s %s %s are not the scratch files of a route\n", argv[0], argv[1], argv[2],
                         argv[3]);
            return 4;
        }
        std::string mode;
        if (const char* m = std::getenv("DIFFZOP_STANDIN_MODE"); m != nullptr) mode = m;
        if (mode == "nopatch") return 0;
        if (mode == "empty") {
            diffzop::file_io::write_file(argv[3], {});
            return 0;
        }
        diffzop::engine::file_diff(argv[1], argv[2], argv[3]);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", argv[0], e.what());
        return 1;
    }
}
