// Runs a fuzz target once over each file given on the command line, folders
// taken file by file in name order, without libFuzzer: the seeds become a
// regression test of the normal and the sanitizer builds. An error that
// leaves the target, a crash or a sanitizer report fails the run.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
// Only some targets define it.
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

namespace fs = std::filesystem;

// The input sits in an allocation of exactly its size, so a read one byte past
// it is a sanitizer report and not a read of spare capacity.
struct Input {
    std::unique_ptr<std::uint8_t[]> data;
    std::size_t size = 0;
};

bool read_input(const fs::path& p, Input& in) {
    std::ifstream f(p, std::ios::binary | std::ios::ate);
    if (!f) return false;
    const std::streamoff n = f.tellg();
    if (n < 0) return false;
    in.size = static_cast<std::size_t>(n);
    in.data = std::make_unique<std::uint8_t[]>(std::max<std::size_t>(in.size, 1));
    f.seekg(0);
    return static_cast<bool>(f.read(reinterpret_cast<char*>(in.data.get()), n));
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<fs::path> files;
    for (int i = 1; i < argc; ++i) {
        const fs::path arg(argv[i]);
        std::error_code ec;
        if (fs::is_directory(arg, ec)) {
            std::vector<fs::path> here;
            for (const auto& e : fs::directory_iterator(arg, ec))
                if (e.is_regular_file()) here.push_back(e.path());
            std::sort(here.begin(), here.end());
            files.insert(files.end(), here.begin(), here.end());
        } else if (fs::is_regular_file(arg, ec)) {
            files.push_back(arg);
        } else {
            std::fprintf(stderr, "replay: %s is neither a file nor a folder\n", argv[i]);
            return 2;
        }
    }
    // A seed folder that went missing or empty must not pass unnoticed.
    if (files.empty()) {
        std::fprintf(stderr, "replay: no input files\n");
        return 2;
    }
    if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
    for (const fs::path& p : files) {
        Input in;
        if (!read_input(p, in)) {
            std::fprintf(stderr, "replay: cannot read %s\n", p.c_str());
            return 2;
        }
        std::fprintf(stderr, "replay: %s (%zu bytes)\n", p.c_str(), in.size);
        try {
            if (LLVMFuzzerTestOneInput(in.data.get(), in.size) != 0) {
                std::fprintf(stderr, "replay: %s: the target did not answer 0\n", p.c_str());
                return 1;
            }
        } catch (const std::exception& e) {
            std::fprintf(stderr, "replay: %s: an error left the target: %s\n", p.c_str(), e.what());
            return 1;
        } catch (...) {
            std::fprintf(stderr, "replay: %s: an error of unknown kind left the target\n", p.c_str());
            return 1;
        }
    }
    std::fprintf(stderr, "replay: %zu inputs, all passed\n", files.size());
    return 0;
}
