// The image route on the corpus pairs, each wrapped in a trailer: one zone,
// the same bytes cut into three zones, and a Telink Zigbee wrap. Prints the
// time of do_bsdiffzop, the output size and whether every patch rebuilds its
// target, and the time of the self-check that do_bsdiffzop runs on its patch,
// alone and as a share of the rest of the build.
//   bench_image_route [repeats] >/dev/null   (the table goes to standard error)
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_util.hpp"
#include "container/container_reader.hpp"
#include "image/image_pair.hpp"
#include "check/patch_check.hpp"
#include "format/image_pair_reader.hpp"

using namespace diffzop;
namespace fs = std::filesystem;

namespace {

using bench::best_of;
using bench::read_file;

constexpr std::uint32_t BUF = 4096;
constexpr std::uint32_t BLOCK = 4096;
constexpr std::size_t HEAD = BLOCK + 260;

Bytes with_trailer(Bytes body, std::uint32_t ability, std::uint32_t part_num, std::uint32_t attr0) {
    Bytes t(64, 0);
    store_be32(t, 0, MAGIC_VEXA);
    store_be32(t, 8, 0x1000000);  // 16 MiB: every pair fits
    store_be32(t, 12, ability);
    store_be32(t, 16, BUF);
    store_be32(t, 20, part_num);
    store_be32(t, 24, BLOCK);
    store_be32(t, 36, attr0);
    append(body, t);
    return body;
}

// The image cut into three zones behind a zone head.
Bytes three_zones(ByteView img, std::vector<ByteView>& zones) {
    Bytes body(HEAD, 0);
    store_le32(body, 96, 3);
    std::size_t a = img.size() / 3, b = 2 * img.size() / 3;
    zones = {img.subspan(0, a), img.subspan(a, b - a), img.subspan(b)};
    for (std::size_t k = 0; k < 3; ++k) {
        store_le32(body, 168 + 208 * k, static_cast<std::uint32_t>(zones[k].size()));
        append(body, zones[k]);
    }
    return body;
}

bool rebuilds(ByteView src, ByteView dst, ByteView patch) {
    try {
        engine::UnitGeometry g;
        g.block_size = BLOCK;
        Bytes got = apply_container(src, patch, g);
        return got.size() == dst.size() && std::equal(got.begin(), got.end(), dst.begin());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "  apply failed: %s\n", e.what());
        return false;
    }
}

// The self-check of one finished patch, timed on its own.
double check_seconds(int repeats, ByteView src, ByteView dst, const MakeDiffRes& r, bool& ok) {
    if (r.diff_code != ErrCode::OK || !r.str_io) return 0;
    const LocatedPair pair = locate_pair(src, dst);
    PatchPlan plan = plan_image_pair(src, dst, pair);
    if (plan.zigbee) {
        plan.version = "1.0.11";
        plan.header_name = "bench";
    }
    PatchReport rep;
    const double s = best_of(repeats, [&] { rep = check_patch(plan, *r.str_io); });
    ok = ok && rep.ok();
    return s;
}

void row(const char* name, const char* layout, std::size_t target, const MakeDiffRes& r, double build, double check,
         bool ok) {
    // The build as timed includes the check; its cost is measured against the rest.
    const double rest = build - check;
    std::fprintf(stderr, "%-38s %-12s %10zu %10zu %9.3f %9.4f %7.2f %% %s\n", name, layout, target,
                 r.str_io ? r.str_io->size() : 0, build, check, rest > 0 ? 100.0 * check / rest : 0.0,
                 ok ? "yes" : "NO");
}

}  // namespace

int main(int argc, char** argv) {
    int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    // The route logs every write unit; keep those files out of the real home.
    fs::path home = fs::temp_directory_path() / "diffzop-bench-home";
    fs::create_directories(home);
    setenv("HOME", home.c_str(), 1);
    ImageRun run;
    run.src_file_name = "bench";
    run.dst_file_name = "bench";
    run.src_ver = "1.0.5";
    run.dst_ver = "1.0.11";

    const fs::path corpus = DIFFZOP_CORPUS_DIR;
    const char* pairs[] = {"rp2040-sigrok-pico", "zigbee-telink-tlsr825x-pvvx-mhoc401", "esp8266-nonos-at",
                           "esp32-micropython-ulab"};
    std::fprintf(stderr, "%-38s %-12s %10s %10s %9s %9s %9s %s\n", "pair", "layout", "target", "output", "seconds",
                 "check s", "check", "rebuilds");
    for (const char* name : pairs) {
        Bytes old_img = read_file(corpus / name / "old.bin");
        Bytes new_img = read_file(corpus / name / "new.bin");
        if (old_img.empty() || new_img.empty()) {
            std::fprintf(stderr, "%-38s missing\n", name);
            continue;
        }

        MakeDiffRes r;
        Bytes src = with_trailer(old_img, 0, 0, 0), dst = with_trailer(new_img, 0, 0, 0);
        double s = best_of(repeats, [&] { r = do_bsdiffzop(0, src, dst, 0, run); });
        bool ok = r.diff_code == ErrCode::OK && rebuilds(old_img, new_img, *r.str_io);
        double c = check_seconds(repeats, src, dst, r, ok);
        row(name, "one zone", new_img.size(), r, s, c, ok);

        std::vector<ByteView> sz, dz;
        Bytes zsrc = with_trailer(three_zones(old_img, sz), 0, 1, 0);
        Bytes zdst = with_trailer(three_zones(new_img, dz), 0, 1, 0);
        s = best_of(repeats, [&] { r = do_bsdiffzop(0, zsrc, zdst, 0, run); });
        ok = r.diff_code == ErrCode::OK;
        if (ok) {
            ByteView out = *r.str_io;
            std::size_t pos = HEAD;
            for (std::size_t k = 0; k < 3 && ok; ++k) {
                std::uint32_t len = load_le32(out, 168 + 208 * k);
                ok = pos + len <= out.size() && rebuilds(sz[k], dz[k], out.subspan(pos, len));
                pos += len;
            }
        }
        c = check_seconds(repeats, zsrc, zdst, r, ok);
        row(name, "three zones", new_img.size(), r, s, c, ok);

        src = with_trailer(old_img, ABIL_ZIGBEE, 0, 0x1141D3A3);
        dst = with_trailer(new_img, ABIL_ZIGBEE, 0, 0x1141D3A3);
        s = best_of(repeats, [&] { r = do_bsdiffzop(0, src, dst, 0, run); });
        ok = r.diff_code == ErrCode::OK && r.str_io->size() > 62 &&
             rebuilds(old_img, new_img, ByteView(*r.str_io).subspan(62));
        c = check_seconds(repeats, src, dst, r, ok);
        row(name, "telink ota", new_img.size(), r, s, c, ok);
    }
    return 0;
}
