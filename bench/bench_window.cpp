// Timing, size and memory of the windowed difference: the fast index against
// the per-unit full-window reference, on generated and real firmware pairs.
// Every case runs in its own child process so that its peak memory is its own.
#include <divsufsort.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "base/file_io.hpp"
#include "container/xz.hpp"
#include "format/image_pair_reader.hpp"
#include "tests/support/plan.hpp"
#include "engine/apply.hpp"
#include "engine/diff_raw.hpp"
#include "tests/support/fwgen.hpp"
#include "tests/support/reference_window.hpp"

using namespace diffzop;

namespace {

using Clock = std::chrono::steady_clock;
double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Compressed the way the container compresses a body.
std::size_t xz_size(ByteView in) { return xz_compress(in).size(); }

// Both variants use 4096 for buffer and block size. Without check bytes the ignore settings are
// the defaults and no ability is set; with them, the ignore settings are unpacked from an
// attribute word and ABIL_CRC_FLASH is passed.
engine::UnitGeometry geometry(bool check_bytes) {
    if (!check_bytes) return engine::unit_geometry(4096, 4096, {}, 0, 0);
    return engine::unit_geometry(4096, 4096, diff_ignore_from_attr2(0x00200002), ABIL_CRC_FLASH, 0);
}

// The unit threads of every case: --threads, or the default count.
ThreadCount unit_threads;

// The route's own path, with its plan and log lines.
Bytes fast_body(ByteView src, ByteView dst, const engine::UnitGeometry& g) {
    // The plan is rebuilt from the geometry, so the body is made with the same settings that
    // run_fast later hands to apply_only_diff_inplace. A field that changes in one place but not
    // the other would make the rebuild check compare unlike settings.
    const PatchPlan plan = diffzop::testing::image_plan(
        {.ability = (g.crc_flash ? ABIL_CRC_FLASH : 0u) | (g.app_offset ? ABIL_APP_OFFSET : 0u),
         .ignore = DiffIgnore{g.ignore.offest, g.ignore.ignore_num, 0},
         .attr3 = static_cast<std::uint32_t>(g.app_start),
         .attach = {},
         .buf_size = g.buf_size,
         .block_size = g.block_size});
    DiffProgress p;
    return engine::diff_raw(src, dst, 0, 0, g.buf_size, g.block_size, plan.ignore, plan.dst_ability, plan.dst_attr3, p,
                            {}, unit_threads);
}

// A Result crosses the pipe in in_child as raw bytes, so it must stay trivially copyable: no
// strings, vectors or pointers to heap data.
struct Result {
    double seconds = 0;
    double sa_seconds = 0;
    std::int64_t body = 0;
    std::int64_t xz = 0;
    std::int64_t ok = 0;  // the body rebuilt the target
    long peak_kib = 0;
};

// Runs fn in a child with standard output silenced; the child's peak memory
// comes back through wait4.
Result in_child(const std::function<Result()>& fn) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    // Empties the stdio buffer before the fork, so the child does not inherit a copy of table rows
    // still waiting to be written.
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        int devnull = open("/dev/null", O_WRONLY);
        // Redirecting the descriptor itself silences both printf and std::cout. Standard error
        // stays open for the failure message below.
        dup2(devnull, 1);
        Result r;
        try {
            r = fn();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "case failed: %s\n", e.what());
            // A throwing case still sends a Result and exits with 0; the parent learns of the
            // failure from ok being -1.
            r.ok = -1;
        }
        if (write(fds[1], &r, sizeof r) != sizeof r) _exit(2);
        // _exit skips static destructors and the flushing of inherited stdio buffers, which belong
        // to the parent.
        _exit(0);
    }
    // The parent must drop its own write end first. Otherwise, if the child died before writing,
    // read would wait forever instead of seeing end of file.
    close(fds[1]);
    Result r;
    // A child that died early or wrote too little gives a short read, which also counts as failed.
    if (read(fds[0], &r, sizeof r) != sizeof r) r.ok = -1;
    close(fds[0]);
    int status = 0;
    struct rusage ru {};
    wait4(pid, &status, 0, &ru);
    // Filled in only here, since the kernel reports the figure once the child has ended; Linux
    // gives it in KiB.
    r.peak_kib = ru.ru_maxrss;
    return r;
}

// Only the diff is inside the timed span; compression and the rebuild come after it, but still
// count towards the child's peak memory. With check false the rebuild is skipped and ok is 1,
// meaning not tested.
Result run_fast(const Bytes& src, const Bytes& dst, const engine::UnitGeometry& g, bool check) {
    Result r;
    auto t0 = Clock::now();
    Bytes body = fast_body(src, dst, g);
    r.seconds = seconds_since(t0);
    r.body = static_cast<std::int64_t>(body.size());
    r.xz = static_cast<std::int64_t>(xz_size(body));
    r.ok = check ? (engine::apply_only_diff_inplace(src, body, g) == dst) : 1;
    return r;
}

Result run_reference(const Bytes& src, const Bytes& dst, const engine::UnitGeometry& g) {
    Result r;
    auto t0 = Clock::now();
    Bytes body = testing::reference_only_diff_body(src, dst, g);
    r.seconds = seconds_since(t0);
    r.body = static_cast<std::int64_t>(body.size());
    r.xz = static_cast<std::int64_t>(xz_size(body));
    r.ok = engine::apply_only_diff_inplace(src, body, g) == dst;
    return r;
}

double two_suffix_arrays(const Bytes& src, const Bytes& dst) {
    // The vectors are zero-filled before the clock starts, so first-touch page costs stay out of
    // the baseline.
    std::vector<saidx_t> a(src.size()), b(dst.size());
    auto t0 = Clock::now();
    divsufsort(src.data(), a.data(), static_cast<saidx_t>(src.size()));
    divsufsort(dst.data(), b.data(), static_cast<saidx_t>(dst.size()));
    return seconds_since(t0);
}

// The pair is made lazily, inside each child, which keeps the parent small and its memory out of
// the children's peaks. One case calls make up to four times, so it must return the same bytes
// every time; the generated cases use fixed seeds for that.
struct Case {
    std::string name;
    std::function<std::pair<Bytes, Bytes>()> make;
    bool check_bytes = false;
    bool reference = false;
};

Bytes pattern16(std::size_t n) {
    Bytes out(n);
    // Eight escaped bytes and eight characters give a period of 16, so k = 17 yields index 1, byte
    // 0x34. The escape \xf0 ends at P because P is not a hex digit.
    for (std::size_t k = 0; k < n; ++k) out[k] = static_cast<std::uint8_t>("\x12\x34\x56\x78\x9a\xbc\xde\xf0PATTERN!"[k % 16]);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    // Keep the run's log files out of the user's own folder.
    char home[] = "/tmp/bench_window_XXXXXX";
    // mkdtemp rewrites the X characters in place, hence a writable array. HOME is set before any
    // fork, so every child inherits it.
    if (mkdtemp(home)) setenv("HOME", home, 1);
    // --full: the reference on 4 MiB too; --threads N: unit threads (default
    // all, at most 8); --only TEXT: the cases whose name holds TEXT.
    bool full = false;
    std::string only;
    for (int k = 1; k < argc; ++k) {
        if (std::strcmp(argv[k], "--full") == 0) full = true;
        if (std::strcmp(argv[k], "--only") == 0 && k + 1 < argc) only = argv[++k];
        if (std::strcmp(argv[k], "--threads") == 0 && k + 1 < argc) {
            // Passing the value through Settings lets the option follow the same path as the
            // environment setting. The children inherit the resulting unit_threads.
            Settings settings;
            settings.set("DIFFZOP_THREADS", argv[++k]);
            unit_threads = ThreadCount(settings);
        }
    }
    const std::size_t MiB = 1 << 20;

    std::vector<Case> cases;
    // Gives four cases; the 1 MiB ones always run the reference, the 4 MiB ones only with --full.
    // The lambda copies n because it outlives the loop.
    for (std::size_t n : {MiB, 4 * MiB})
        for (bool check : {false, true})
            cases.push_back({"generated " + std::to_string(n / MiB) + " MiB" + (check ? " check bytes" : ""),
                             [n] { return testing::make_pair(n, 1234); }, check, n == MiB || full});
    cases.push_back({"4 MiB 0xFF vs edited",
                     [=] {
                         Bytes a(4 * MiB, 0xFF);
                         return std::pair{a, testing::light_edit(a, 5)};
                     },
                     false, false});
    cases.push_back({"4 MiB 16-byte pattern vs edited",
                     [=] {
                         Bytes a = pattern16(4 * MiB);
                         return std::pair{a, testing::light_edit(a, 6)};
                     },
                     false, false});
    cases.push_back({"4 MiB random vs edited",
                     [=] {
                         Bytes a = testing::random_bytes(4 * MiB, 7);
                         return std::pair{a, testing::light_edit(a, 8)};
                     },
                     false, false});
    for (const char* pair : {"rp2040-sigrok-pico", "zigbee-telink-tlsr825x-pvvx-mhoc401", "esp8266-nonos-at",
                             "esp32-micropython-ulab"}) {
        std::string dir = std::string(DIFFZOP_CORPUS_DIR) + "/" + pair;
        cases.push_back({std::string("corpus ") + pair,
                         [dir] { return std::pair{file_io::read_file(dir + "/old.bin"), file_io::read_file(dir + "/new.bin")}; }, false,
                         true});
    }

    std::printf("| case | src+dst MiB | 2 SA builds s | fast s | fast/SA | ref s | ref/fast | body | xz fast | xz ref | xz +%% | peak MiB | peak limit MiB | rebuilt |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    for (const auto& c : cases) {
        // Without --only the text is empty, which find locates at position 0, so every case runs.
        if (c.name.find(only) == std::string::npos) continue;
        // This child borrows the body field to report the combined input size, used below for the
        // MiB column and the memory limit.
        Result sa = in_child([&] {
            auto p = c.make();
            Result r;
            r.sa_seconds = two_suffix_arrays(p.first, p.second);
            r.body = static_cast<std::int64_t>(p.first.size() + p.second.size());
            return r;
        });
        const engine::UnitGeometry g = geometry(c.check_bytes);
        Result fast = in_child([&] {
            auto p = c.make();
            return run_fast(p.first, p.second, g, false);
        });
        // A second, separate run does the rebuild, so the memory of applying the patch does not
        // raise the peak reported for fast. Only its ok is used.
        Result checked = in_child([&] {
            auto p = c.make();
            return run_fast(p.first, p.second, g, true);
        });
        Result ref;
        if (c.reference) ref = in_child([&] {
            auto p = c.make();
            return run_reference(p.first, p.second, g);
        });
        const double total_mib = static_cast<double>(sa.body) / static_cast<double>(MiB);
        std::printf("| %s | %.2f | %.3f | %.3f | %.2f | ", c.name.c_str(), total_mib, sa.sa_seconds, fast.seconds,
                    fast.seconds / sa.sa_seconds);
        // The dashes fill the reference columns, keeping each row at the header's 14 cells.
        if (c.reference)
            std::printf("%.2f | %.1f | ", ref.seconds, ref.seconds / fast.seconds);
        else
            std::printf("- | - | ");
        std::printf("%lld | %lld | ", static_cast<long long>(fast.body), static_cast<long long>(fast.xz));
        // A positive percentage means the fast body compresses larger: 1050 against 1000 bytes
        // prints +5.00.
        if (c.reference)
            std::printf("%lld | %+.2f | ", static_cast<long long>(ref.xz),
                        100.0 * (static_cast<double>(fast.xz) - static_cast<double>(ref.xz)) / static_cast<double>(ref.xz));
        else
            std::printf("- | - | ");
        // The limit is only printed beside the peak, not enforced: 8 MiB of input gives 12 * 8 +
        // 32 = 128 MiB. The reference's ok counts only when it ran, since a default Result holds
        // 0.
        std::printf("%.1f | %.1f | %s |\n", static_cast<double>(fast.peak_kib) / 1024.0, 12 * total_mib + 32,
                    (checked.ok == 1 && (!c.reference || ref.ok == 1)) ? "yes" : "NO");
        std::fflush(stdout);
    }
    return 0;
}
