// The serial xz time of a pair's only-diff body, the figure a whole-program
// run is held against: the body is built as the image route builds it for
// 4096-byte write units and erase blocks with no abilities, then compressed
// with the container's settings on one thread, best of the repeats.
//   bench_body_xz SRC DST [repeats]
// Prints one JSON line: body_bytes, xz_bytes, xz_seconds, diff_seconds.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "base/log.hpp"
#include "base/records.hpp"
#include "bench/bench_util.hpp"
#include "container/xz.hpp"
#include "engine/diff_raw.hpp"

using namespace diffzop;

int main(int argc, char** argv) {
    if (argc < 3 || argc > 4) {
        std::fprintf(stderr, "usage: bench_body_xz SRC DST [repeats]\n");
        return 2;
    }
    // The builder's per-unit records would go to the console and $HOME/logs;
    // the only line this program prints is its figures.
    logFactory::configure(LogOptions{.dir = {}, .clock = {}, .console = false, .keep_files = 7});
    try {
        const int repeats = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
        const Bytes src = bench::read_file(argv[1]);
        const Bytes dst = bench::read_file(argv[2]);
        DiffProgress progress;
        Bytes raw;
        const double t_diff = bench::best_of(1, [&] {
            raw = engine::diff_raw(src, dst, 0, 0, 4096, 4096, DiffIgnore{}, 0, 0, progress, {});
        });
        Bytes xz;
        const double t_xz = bench::best_of(repeats, [&] {
            xz.clear();
            xz_compress_append(xz, raw, 1);
        });
        std::printf("{\"body_bytes\":%zu,\"xz_bytes\":%zu,\"xz_seconds\":%.6f,\"diff_seconds\":%.6f}\n", raw.size(),
                    xz.size(), t_xz, t_diff);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_body_xz: %s\n", e.what());
        return 1;
    }
    return 0;
}
