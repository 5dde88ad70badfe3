// Timing of the difference core: suffix array alone, whole diff, BSDIFF40
// stream, apply, and peak memory, on generated firmware-like pairs, on inputs
// that break naive matchers, and on the real pairs of the corpus. Each case
// runs in its own child process so its memory high-water mark is its own.
// "diff ms" is core::diff (index and scan); "strm ms" adds the bzip2 stream.
// A '!' marks a ratio or a peak past its target.
//
//   bench_core            all cases
//   bench_core NAME...    only the cases whose names contain one of NAME
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "base/file_io.hpp"
#include "engine/core.hpp"
#include "engine/streams.hpp"
#include "engine/suffix.hpp"
#include "tests/support/fwgen.hpp"

using namespace diffzop;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

template <class F>
double best_of(int runs, F&& f) {
    double best = 1e30;
    for (int i = 0; i < runs; ++i) {
        const auto t0 = Clock::now();
        f();
        best = std::min(best, seconds_since(t0));
    }
    return best;
}

long status_kib(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
    }
    return -1;
}

// Reset the high-water mark to the current RSS, so the peak is that of the diff.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

Bytes pattern16(std::size_t n) {
    static const std::uint8_t p[16] = {0x00, 0xB5, 0x10, 0x4B, 0x1A, 0x68, 0xFF, 0xF7, 0x12, 0xFE, 0x70, 0xBD, 0x00, 0xBF, 0x08, 0x46};
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = p[i % 16];
    return out;
}

struct Case {
    std::string name;
    double ratio_target;  // diff time / suffix array time; 0: none, measured only
    std::function<std::pair<Bytes, Bytes>()> make;
};

void run_case(const Case& c) {
    // Named members, not a structured binding: clang 14 cannot capture one in a lambda.
    const auto pair = c.make();
    const Bytes& old_bytes = pair.first;
    const Bytes& new_bytes = pair.second;
    const double mib = static_cast<double>(new_bytes.size()) / (1024.0 * 1024.0);
    const int runs = old_bytes.size() + new_bytes.size() <= (4u << 20) ? 3 : 2;

    reset_peak();
    const long rss0 = status_kib("VmRSS:");
    double sa_s = best_of(runs, [&] { (void)core::build_suffix_array(old_bytes); });
    core::Difference d;
    double diff_s = best_of(runs, [&] { d = core::diff(old_bytes, new_bytes); });
    Bytes stream;
    double stream_s = best_of(1, [&] { stream = engine::diff(old_bytes, new_bytes); });
    const long peak = status_kib("VmHWM:");

    Bytes rebuilt;
    const double apply_s = best_of(5, [&] {
        rebuilt = core::patch(old_bytes, static_cast<std::int64_t>(new_bytes.size()), d.ctrl, d.diff, d.extra);
    });
    Bytes rebuilt2;
    const double apply_stream_s = best_of(2, [&] { rebuilt2 = engine::patch(old_bytes, stream); });
    if (rebuilt != new_bytes || rebuilt2 != new_bytes) {
        std::printf("%-28s PATCH DOES NOT REBUILD THE TARGET\n", c.name.c_str());
        return;
    }
    const double inputs_mib = static_cast<double>(old_bytes.size() + new_bytes.size()) / (1024.0 * 1024.0);
    const double limit_mib = 6 * inputs_mib + 32;
    const double ratio = sa_s > 0 ? diff_s / sa_s : 0;
    const double ratio_target = c.ratio_target > 0 ? c.ratio_target : 1e30;
    std::printf("%-28s %8zu %8zu %8.1f %8.1f %6.2f%s %9zu %8.1f %9.0f %8.1f %7.1f %7.1f%s\n", c.name.c_str(),
                old_bytes.size(), new_bytes.size(), sa_s * 1e3, diff_s * 1e3, ratio,
                ratio <= ratio_target ? " " : "!", stream.size(), stream_s * 1e3, mib / apply_s,
                mib / apply_stream_s, peak / 1024.0, limit_mib, peak / 1024.0 <= limit_mib ? "" : " !");
    (void)rss0;
}

}  // namespace

int main(int argc, char** argv) {
    using testing::light_edit;
    using testing::random_bytes;
    const std::size_t M = 1 << 20;
    std::vector<Case> cases = {
        {"firmware 1 MiB", 3, [&] { return testing::make_pair(1 * M, 1); }},
        {"firmware 4 MiB", 3, [&] { return testing::make_pair(4 * M, 2); }},
        {"0xFF 4 MiB vs edit", 5, [&] { Bytes o(4 * M, 0xFF); Bytes n = light_edit(o, 3); return std::pair{o, n}; }},
        {"edit vs 0xFF 4 MiB", 5, [&] { Bytes n(4 * M, 0xFF); Bytes o = light_edit(n, 3); return std::pair{o, n}; }},
        {"pattern16 4 MiB vs edit", 5, [&] { Bytes o = pattern16(4 * M); Bytes n = light_edit(o, 4); return std::pair{o, n}; }},
        {"random 4 MiB vs edit", 5, [&] { Bytes o = random_bytes(4 * M, 5); Bytes n = light_edit(o, 5); return std::pair{o, n}; }},
        {"random 4 MiB unrelated", 0, [&] { return std::pair{random_bytes(4 * M, 6), random_bytes(4 * M, 7)}; }},
    };
    for (const char* pair : {"rp2040-sigrok-pico", "zigbee-telink-tlsr825x-pvvx-mhoc401", "esp8266-nonos-at",
                             "esp32-micropython-ulab"}) {
        const std::string dir = std::string(DIFFZOP_CORPUS_DIR) + "/" + pair;
        cases.push_back({std::string("corpus ") + pair, 3,
                         [dir] { return std::pair{file_io::read_file(dir + "/old.bin"), file_io::read_file(dir + "/new.bin")}; }});
    }

    std::printf("%-28s %8s %8s %8s %8s %7s %9s %8s %9s %8s %7s %7s\n", "case", "old B", "new B", "SA ms", "diff ms",
                "ratio", "stream B", "strm ms", "apply/s", "strm/s", "peakMiB", "limit");
    std::printf("%-28s %8s %8s %8s %8s %7s %9s %8s %9s %8s %7s %7s\n", "", "", "", "", "", "", "", "", "MB core",
                "MB bz2", "", "MiB");
    std::fflush(stdout);
    for (const Case& c : cases) {
        if (argc > 1 && std::none_of(argv + 1, argv + argc, [&](const char* a) { return c.name.find(a) != std::string::npos; })) {
            continue;
        }
        const pid_t pid = fork();
        if (pid == 0) {
            run_case(c);
            std::fflush(stdout);
            _exit(0);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::printf("%-28s child failed\n", c.name.c_str());
        std::fflush(stdout);
    }
    return 0;
}
