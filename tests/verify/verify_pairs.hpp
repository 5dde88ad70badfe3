// Image pairs of several forms and runs of diffzop and diffzop-verify on
// them, shared by the verifier's tests.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "format/trailer.hpp"
#include "tests/support/e2e.hpp"
#include "tests/support/fwgen.hpp"
#include "tests/support/images.hpp"

namespace diffzop {
namespace {

using testing::TrailerFields;
namespace fs = std::filesystem;

// The images are complete, trailers included. The names are used for the files on disk, so the
// programs see them on their command lines.
struct Pair {
    Bytes src, dst;
    std::string src_name = "src.bin";
    std::string dst_name = "dst.bin";
};

// The temporary folder is local to run_diffzop, so all a test may want from it is copied in here.
struct Made {
    testing::RunResult run;
    testing::LogFiles logs;
    Bytes patch;
    // Tells a missing patch file from an empty one; patch is empty in both cases.
    bool written = false;
};

// program: DIFFZOP_DAMAGING_BIN for a run whose check damages what it reads.
inline Made run_diffzop(const Pair& p, std::vector<std::string> env = {}, const char* program = DIFFZOP_BIN) {
    testing::TempDir dir("diffzop-verify");
    testing::write_file(dir / p.src_name, p.src);
    testing::write_file(dir / p.dst_name, p.dst);
    testing::RunOptions opt;
    opt.cwd = dir.path();
    env.push_back("DIFFZOP_SCRATCH_DIR=" + (dir / "scratch").string());
    opt.env = env;
    Made m;
    m.run = testing::run_program(program, {p.src_name, p.dst_name, "out.patch", "0"}, opt);
    m.logs = testing::read_logs(m.run.home);
    if (fs::exists(dir / "out.patch")) {
        m.written = true;
        m.patch = testing::read_file_bytes(dir / "out.patch");
    }
    return m;
}

inline testing::RunResult run_verify(const Pair& p, const Bytes& patch, std::vector<std::string> env = {},
                                     const char* program = DIFFZOP_VERIFY_BIN) {
    testing::TempDir dir("diffzop-verify");
    testing::write_file(dir / p.src_name, p.src);
    testing::write_file(dir / p.dst_name, p.dst);
    testing::write_file(dir / "patch.bin", patch);
    testing::RunOptions opt;
    opt.env = env;
    return testing::run_program(
        program, {(dir / p.src_name).string(), (dir / p.dst_name).string(), (dir / "patch.bin").string()}, opt);
}

inline testing::RunResult run_info(const Bytes& patch) {
    testing::TempDir dir("diffzop-verify");
    testing::write_file(dir / "patch.bin", patch);
    return testing::run_program(DIFFZOP_VERIFY_BIN, {"--info", (dir / "patch.bin").string()});
}

// Both images carry the same trailer; ability is what picks the form of the patch.
Pair plain_pair(std::uint32_t ability, std::uint64_t seed = 41) {
    auto [a, b] = testing::make_pair(20000, seed);
    TrailerFields t;
    t.ability = ability;
    return {testing::image(a, t), testing::image(b, t)};
}

// Part B changes as a whole, so the whole-image patch misses this budget and
// part A's container fits it.
Pair ab_pair(std::uint32_t ability, std::uint32_t test_param = 0) {
    auto [a, b] = testing::make_pair(16000, 50);
    // Part B has to start exactly at attr1, so part A is cut or filled to 16000 bytes whatever
    // length make_pair gave.
    a.resize(16000);
    b.resize(16000);
    // Different seeds give part B unrelated content in the two images. Tests find part B as the
    // last 12000 bytes, so this length is shared with them.
    append(a, testing::random_bytes(12000, 51));
    append(b, testing::random_bytes(12000, 52));
    TrailerFields t;
    t.ability = ability;
    t.up_bin_crc = test_param;
    t.attr1 = 16000;
    // Comes to 53312 bytes for images whose bodies are 28000.
    t.max_flash = 32768 + 4096 + 2 * 4096 + 64 + 8192;
    return {testing::image(a, t), testing::image(b, t)};
}

Pair zone_pair(std::uint32_t ability = 0, std::uint32_t attr0 = 0) {
    auto [a, b] = testing::make_pair(12000, 70);
    TrailerFields t;
    // part_num is 1 although two zone bodies follow.
    t.part_num = 1;
    t.ability = ability;
    t.attr0 = attr0;
    std::vector<Bytes> sz = {a, Bytes(a.begin(), a.begin() + 3000)};
    // The second zone grows from 3000 to 3400 bytes, and starting at 100 moves its content towards
    // the front.
    std::vector<Bytes> dz = {b, Bytes(b.begin() + 100, b.begin() + 3500)};
    Pair p{testing::image(testing::zone_body(4096, sz, 1), t), testing::image(testing::zone_body(4096, dz, 2), t)};
    p.src_name = "k7-lamp_ctrl_QIO_1.0.5.bin";
    p.dst_name = "k7-lamp_ctrl_QIO_1.0.11.bin";
    return p;
}

}  // namespace
}  // namespace diffzop
