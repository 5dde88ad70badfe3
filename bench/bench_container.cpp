// Time of a whole container build against compressing its body alone with
// the serial xz settings, for a 4 MiB firmware-like pair and the corpus pairs,
// or for one firmware-like pair of the given size. Threads follow
// DIFFZOP_THREADS; the body is compressed serially and on those threads.
//   bench_container [repeats] [pair size in MiB]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/resource.h>
#include <vector>

#include "bench/bench_util.hpp"
#include "container/budget.hpp"
#include "container/container.hpp"
#include "format/image_pair_reader.hpp"
#include "container/xz.hpp"
#include "base/threads.hpp"
#include "tests/support/plan.hpp"
#include "engine/diff_raw.hpp"
#include "tests/support/fwgen.hpp"

using namespace diffzop;
namespace fs = std::filesystem;

namespace {

using bench::best_of;
using bench::read_file;

constexpr std::int64_t BUF = 4096;
constexpr std::int64_t BLOCK = 4096;

// The plan of the pair (part B: the whole target) and a fresh build of it.
PatchPlan g_plan;
ImageBuild g_build;
void run_state(std::uint32_t ability, const Bytes& src, const Bytes& dst, std::size_t attr1 = 0,
               std::uint32_t test_param = 0) {
    g_plan = diffzop::testing::image_plan({.ability = ability,
                                           .ignore = DiffIgnore{32, 2, 0},
                                           .attr1 = static_cast<std::uint32_t>(attr1),
                                           .len_src = static_cast<std::int64_t>(src.size()),
                                           .len_dst = static_cast<std::int64_t>(dst.size()),
                                           .test_param = test_param,
                                           .attach = ByteView(dst).subspan(attr1)});
    g_build = start_build(g_plan, 0, {});
}

void bench_pair(const std::string& name, const Bytes& src, const Bytes& dst, int repeats) {
    DiffProgress dp;
    // Whole-image form with bitmap and extend header: every step of the builder
    // runs. The bitmap marks at most 2040 blocks, so larger pairs go without.
    const bool bitmap_fits = static_cast<std::int64_t>(dst.size()) <= BITMAP_MAX_BLOCKS * BLOCK;
    const std::uint32_t ability = (bitmap_fits ? ABIL_SPEED_UPDATE : 0u) | ABIL_EXTEND_HEAD;
    run_state(ability, src, dst);
    Bytes raw;
    const double t_diff = best_of(repeats, [&] {
        raw = engine::diff_raw(src, dst, 0, 0, BUF, BLOCK, g_plan.ignore, g_build.dst_ability, g_plan.dst_attr3, dp,
                               {});
    });
    Bytes xz;
    const double t_xz = best_of(repeats, [&] {
        xz.clear();
        xz_compress_append(xz, raw, 1);
    });
    const unsigned threads = ThreadCount(Settings::from_environment()).now();
    Bytes xz_mt;
    const double t_xz_mt = best_of(repeats, [&] {
        xz_mt.clear();
        xz_compress_append(xz_mt, raw, threads);
    });
    Bytes c;
    const double t_make = best_of(repeats, [&] {
        c = diffzop_patch_make(g_plan, {src, dst}, g_build, {ability});
    });
    // The budget loop over the same pair with a budget it fits: one build.
    const std::int64_t max_flash = 64 << 20;
    MakeDiffRes r;
    const double t_loop = best_of(repeats, [&] {
        run_state(ability, src, dst);
        g_plan.max_flash_dst = max_flash;
        r = get_diffzop_patch(g_plan, {src, dst}, g_build);
    });

    // Compress-only: the body is the target itself.
    run_state(ABIL_COMPRESS_ONLY, src, dst);
    Bytes xz_dst;
    const double t_xz_dst = best_of(repeats, [&] { xz_dst = xz_compress(dst); });
    Bytes co;
    const double t_co = best_of(repeats, [&] {
        co = diffzop_patch_make(g_plan, {src, dst}, g_build, {ABIL_COMPRESS_ONLY});
    });

    std::printf("%-38s %9zu %9zu | raw %9zu xz %8zu | diff %7.3f s  xz %7.3f s  make %7.3f s  loop %7.3f s |"
                " (make-diff)/xz %.3f  make/(diff+xz) %.3f | compress-only: xz %7.3f s  make %7.3f s  ratio %.3f\n",
                name.c_str(), src.size(), dst.size(), raw.size(), c.size(), t_diff, t_xz, t_make, t_loop,
                (t_make - t_diff) / t_xz, t_make / (t_diff + t_xz), t_xz_dst, t_co, t_co / t_xz_dst);
    const double mib = static_cast<double>(dst.size()) / (1 << 20);
    std::printf("%-38s threads %u: body xz serial %7.3f s %8zu B, threaded %7.3f s %8zu B (%+.3f %%) |"
                " make/xz-serial %.3f  make %.3f s/MiB\n",
                "", threads, t_xz, xz.size(), t_xz_mt, xz_mt.size(),
                100.0 * (static_cast<double>(xz_mt.size()) / static_cast<double>(xz.size()) - 1.0), t_make / t_xz,
                t_make / mib);
    std::fflush(stdout);
    if (!r.str_io || r.diff_code != ErrCode::OK) std::printf("  (budget loop did not return a patch)\n");

    // The A/B route's second form (preset ab_mode 2) against one build of
    // part A: the first form is built, then the second is built again.
    const std::uint32_t ab = ABIL_AB1 | ABIL_AB2 | ABIL_EXTEND_HEAD | ABIL_TEST_MODE;
    const std::size_t half = dst.size() / 2;
    auto ab_state = [&] {
        run_state(ab, src, dst, half, 0x02000000);
    };
    ab_state();
    const ByteView src_a = ByteView(src).first(std::min(half, src.size()));
    const ByteView dst_a = ByteView(dst).first(half);
    const double t_part = best_of(repeats, [&] {
        c = diffzop_patch_make(g_plan, {src_a, dst_a}, g_build, {ab & ~ABIL_AB2});
    });
    const double t_ab = best_of(repeats, [&] {
        ab_state();
        g_plan.max_flash_dst = max_flash;
        r = get_diffzop_patch(g_plan, {src, dst}, g_build);
    });
    std::printf("%-38s A/B second form: one part-A build %7.3f s, budget loop %7.3f s, ratio %.3f%s\n", "", t_part,
                t_ab, t_ab / t_part, r.str_io ? "" : " (no patch)");
}

void print_peak_memory() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    std::printf("peak resident memory %.1f MiB\n", static_cast<double>(u.ru_maxrss) / 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
    const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    if (argc > 2) {
        const std::size_t mib = static_cast<std::size_t>(std::max(1, std::atoi(argv[2])));
        auto [src, dst] = testing::make_pair(mib << 20, 42);
        bench_pair("fwgen " + std::to_string(mib) + " MiB", src, dst, repeats);
        print_peak_memory();
        return 0;
    }
    {
        auto [src, dst] = testing::make_pair(4u << 20, 42);
        bench_pair("fwgen 4 MiB", src, dst, repeats);
    }
    const fs::path corpus = DIFFZOP_CORPUS_DIR;
    std::vector<fs::path> dirs;
    if (fs::is_directory(corpus)) {
        for (const auto& e : fs::directory_iterator(corpus)) {
            if (e.is_directory() && fs::exists(e.path() / "old.bin") && fs::exists(e.path() / "new.bin")) {
                dirs.push_back(e.path());
            }
        }
    }
    std::sort(dirs.begin(), dirs.end());
    for (const auto& d : dirs) {
        bench_pair(d.filename().string(), read_file(d / "old.bin"), read_file(d / "new.bin"), repeats);
    }
    print_peak_memory();
    return 0;
}
