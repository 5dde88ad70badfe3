#include "engine/diff_raw.hpp"

#include <cstdio>
#include <stdexcept>
#include <string>

#include "base/errors.hpp"
#include "base/log.hpp"
#include "format/trailer.hpp"

namespace diffzop::engine {
namespace {

// The geometry as the run knows it, with the whole ability word.
std::string geometry_text(const UnitGeometry& g, std::uint32_t ability) {
    // A 32-bit word needs at most 8 hex digits and the terminator, so the buffer cannot be too
    // short.
    char word[16];
    std::snprintf(word, sizeof word, "%x", ability);
    return "buf_size " + std::to_string(g.buf_size) + ", block_size " + std::to_string(g.block_size) +
           ", offest " + std::to_string(g.ignore.offest) + ", ignore_num " + std::to_string(g.ignore.ignore_num) +
           ", ability 0x" + word + ", app start " + std::to_string(g.app_start);
}

// Runs a step of the cutting; a geometry that cannot cut is reported with the
// trailer's ability word, as the run shows it.
template <class F>
auto with_ability_text(const UnitGeometry& g, std::uint32_t ability, F&& f) {
    try {
        return f();
    } catch (const GeometryError& e) {
        if (e.kind() != ErrKind::unit_geometry) throw;
        throw GeometryError("write units cannot be cut: " + e.reason() + " (" + geometry_text(g, ability) + ")",
                            ErrKind::unit_geometry, e.reason());
    }
}

int report_progress(const ProgressFn& report, const DiffProgress& progress, bool unit_done) {
    // Calling an empty std::function would throw, so a missing reporter counts as 0 percent.
    return report ? report(progress, unit_done) : 0;
}

}  // namespace

UnitGeometry unit_geometry(std::int64_t buf_size, std::int64_t block_size, const DiffIgnore& ignore,
                           std::uint32_t ability, std::int64_t app_start) {
    UnitGeometry g;
    g.buf_size = buf_size;
    g.block_size = block_size;
    g.ignore = ignore;
    g.crc_flash = (ability & ABIL_CRC_FLASH) != 0;
    g.app_offset = (ability & ABIL_APP_OFFSET) != 0;
    g.app_start = app_start;
    return g;
}

Bytes diff_raw(ByteView src_bytes, ByteView dst_bytes, int /*mode*/, int /*step*/, std::int64_t buf_size,
               std::int64_t block_size, const DiffIgnore& ignore, std::uint32_t dst_ability, std::int64_t app_start,
               DiffProgress& diff_progress, const ProgressFn& report, const ThreadCount& threads) {
    const std::uint32_t ability = dst_ability;
    const UnitGeometry g = unit_geometry(buf_size, block_size, ignore, ability, app_start);

    auto& log = logFactory::get();
    const UnitOffsets off = with_ability_text(g, ability, [&] { return unit_offsets(g); });
    log.info("start_addr_remain:{}, start_addr_remain_crc:{}, offest:{}, ignore_num:{}", off.start_addr_remain,
             off.start_addr_remain_crc, g.ignore.offest, g.ignore.ignore_num);

    const UnitPlan plan =
        with_ability_text(g, ability, [&] { return plan_units(static_cast<std::int64_t>(dst_bytes.size()), g); });
    return diff_units(src_bytes, dst_bytes, plan, [&](const UnitPass& pass, std::int64_t number, std::int64_t all) {
        diff_progress.progress = static_cast<double>(number) / static_cast<double>(all);
        (void)report_progress(report, diff_progress, true);
        log.info("mode=0***********wrunit:{}, wrcnt:{} buf_size:{}, lcnt:{}, count:{}", pass.wrunit, pass.wrcnt,
                 pass.limit, pass.lcnt, pass.count);
    }, threads);
}

Bytes diff_raw_double(ByteView src_bytes, ByteView dst_bytes, DiffProgress& diff_progress, const ProgressFn& report) {
    auto& log = logFactory::get();
    auto step_done = [&](double progress) {
        diff_progress.progress = progress;
        int prr = report_progress(report, diff_progress, false);
        log.info("task_id:{}, all_part_num:{}, part_num:{}, progress:{}, total_progress:{}, prr:{}",
                 diff_progress.task_id, diff_progress.all_part_num, diff_progress.part_num, diff_progress.progress,
                 diff_progress.total_progress, prr);
    };
    // The part numbers are set before the first step so that its report and log line already carry
    // them.
    diff_progress.all_part_num = 1;
    diff_progress.part_num = 1;
    step_done(0.3);
    Bytes body = diff_plain(src_bytes, dst_bytes);
    step_done(0.9);
    return body;
}

}  // namespace diffzop::engine
