// Writes the firmware-like pair of the given size as two raw files, so that
// whole-program runs can be timed on the same pair the timing programs use.
//   bench_pairgen MIB SRC_OUT DST_OUT [seed]
#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>

#include "base/file_io.hpp"
#include "tests/support/fwgen.hpp"

using namespace diffzop;

int main(int argc, char** argv) {
    if (argc < 4 || argc > 5) {
        std::fprintf(stderr, "usage: bench_pairgen MIB SRC_OUT DST_OUT [seed]\n");
        return 2;
    }
    try {
        const unsigned long mib = std::stoul(argv[1]);
        const std::uint64_t seed = argc > 4 ? std::stoull(argv[4]) : 42;
        if (mib == 0 || mib > 4096) {
            std::fprintf(stderr, "bench_pairgen: MIB must be 1..4096\n");
            return 2;
        }
        const auto [src, dst] = testing::make_pair(static_cast<std::size_t>(mib) << 20, seed);
        file_io::write_file(argv[2], src);
        file_io::write_file(argv[3], dst);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_pairgen: %s\n", e.what());
        return 1;
    }
    return 0;
}
