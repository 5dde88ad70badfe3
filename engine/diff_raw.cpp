#include "engine/diff_raw.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/errors.hpp"
#include "base/interrupt.hpp"
#include "base/log.hpp"
#include "base/threads.hpp"
#include "builder/trailer.hpp"
#include "driver/globalvar.hpp"
#include "driver/task_client.hpp"
#include "engine/core.hpp"
#include "engine/streams.hpp"
#include "engine/window.hpp"

namespace diffzop::engine {
namespace {

std::atomic<unsigned> g_unit_threads{0};

struct Offsets {
    std::int64_t A = 0;  // app_start_addr_4k
    std::int64_t R = 0;
    std::int64_t R_crc = 0;
};

std::string geometry_text(const UnitGeometry& g) {
    return "buf_size " + std::to_string(g.buf_size) + ", block_size " + std::to_string(g.block_size) +
           ", offest " + std::to_string(g.ignore.offest) + ", ignore_num " + std::to_string(g.ignore.ignore_num) +
           ", ability 0x" + [&] {
               char buf[16];
               std::snprintf(buf, sizeof buf, "%x", g.ability);
               return std::string(buf);
           }() + ", app start " + std::to_string(g.app_start);
}

[[noreturn]] void bad_geometry(const std::string& why, const UnitGeometry& g) {
    throw GeometryError("write units cannot be cut: " + why + " (" + geometry_text(g) + ")");
}

bool crc_flash(const UnitGeometry& g) { return (g.ability & ABIL_CRC_FLASH) != 0; }
bool app_offset(const UnitGeometry& g) { return (g.ability & ABIL_APP_OFFSET) != 0; }

// Rejects what would divide by zero or cut units of no bytes, before anything is cut.
void check_geometry(const UnitGeometry& g) {
    // Trailer fields are 32-bit words; far larger values would only overflow the unit arithmetic.
    constexpr std::int64_t kHuge = std::int64_t{1} << 40;
    for (auto [name, v] : {std::pair{"buf_size", g.buf_size}, std::pair{"block_size", g.block_size},
                           std::pair{"offest", g.ignore.offest}, std::pair{"ignore_num", g.ignore.ignore_num},
                           std::pair{"app start", g.app_start}})
        if (v > kHuge || v < -kHuge) bad_geometry(std::string(name) + " " + std::to_string(v) + " is out of range", g);
    if (g.buf_size <= 0) bad_geometry("buf_size " + std::to_string(g.buf_size) + " is not positive", g);
    if (crc_flash(g) || app_offset(g)) {
        if (g.ignore.offest <= 0)
            bad_geometry("offest " + std::to_string(g.ignore.offest) + " is not positive", g);
        if (g.ignore.ignore_num < 0)
            bad_geometry("ignore_num " + std::to_string(g.ignore.ignore_num) + " is negative", g);
    }
    if (app_offset(g) && g.block_size <= 0)
        bad_geometry("block_size " + std::to_string(g.block_size) + " is not positive", g);
}

Offsets derive_offsets(const UnitGeometry& g) {
    check_geometry(g);
    Offsets off;
    if (!app_offset(g)) return off;
    const std::int64_t o = g.ignore.offest;
    const std::int64_t i = g.ignore.ignore_num;
    const std::int64_t grp = o + i;
    const std::int64_t blk = g.block_size;
    const std::int64_t s_flash = floor_div(g.app_start, o, "offest") * grp;
    const std::int64_t rem = floor_mod(s_flash, blk, "block_size");
    off.A = s_flash + blk - rem;
    off.R_crc = rem != 0 ? blk - rem : 0;
    off.R = off.R_crc - floor_div(off.R_crc, grp, "offest + ignore_num") * i;
    return off;
}

// u(k): B less i for every multiple of g in the flash stretch (A + B(k-1), A + Bk].
std::int64_t unit_limit(const UnitGeometry& g, std::int64_t A, std::int64_t k) {
    const std::int64_t B = g.buf_size;
    const std::int64_t grp = g.ignore.offest + g.ignore.ignore_num;
    return B - (floor_div(B * k + A, grp, "offest + ignore_num") - floor_div(B * (k - 1) + A, grp, "offest + ignore_num")) *
                   g.ignore.ignore_num;
}

UnitPlan plan_with(std::int64_t lnew, const UnitGeometry& g, const Offsets& off) {
    UnitPlan plan;
    plan.start_addr_remain = off.R;
    plan.start_addr_remain_crc = off.R_crc;
    const std::int64_t B = g.buf_size;
    const std::int64_t R = off.R;

    plan.all_count = ceil_div(lnew, B, "buf_size");
    if (crc_flash(g)) {
        const std::int64_t o = g.ignore.offest;
        const std::int64_t L = app_offset(g) ? lnew - R : lnew;
        const std::int64_t F = floor_div(L, o, "offest") * (o + g.ignore.ignore_num) + floor_mod(L, o, "offest");
        plan.all_count = ceil_div(F, B, "buf_size") + ((app_offset(g) && R > 0) ? 1 : 0);
    }

    std::int64_t lcnt = lnew;
    std::int64_t count = 0;
    bool first_pack = true;
    while (lcnt > 0) {
        ++count;
        const std::int64_t limit = crc_flash(g) ? unit_limit(g, off.A, count) : B;
        if (limit <= 0)
            bad_geometry("write unit " + std::to_string(count) + " would hold " + std::to_string(limit) + " bytes", g);
        UnitPass pass;
        pass.limit = limit;
        pass.lcnt = lcnt;
        pass.wrcnt = lnew - lcnt;
        if (lcnt >= limit) {
            if (app_offset(g) && count == 1 && R != 0 && first_pack) {
                // The remainder unit fills the flash up to the next block
                // boundary; it never reaches past the end of the target.
                pass.wrunit = std::min(R, lcnt);
                --count;
                first_pack = false;
            } else {
                pass.wrunit = limit;
            }
        } else {
            pass.wrunit = lcnt;
        }
        pass.count = count;
        plan.passes.push_back(pass);
        lcnt -= pass.wrunit;
    }
    // Both bits and a target shorter than R give a count of 0 or less; the
    // units actually cut keep the progress within 0..1.
    if (!plan.passes.empty() && plan.all_count < 1) plan.all_count = static_cast<std::int64_t>(plan.passes.size());
    return plan;
}

// Differences the units on worker threads, ahead of the calling thread, which
// takes the results strictly in unit order.
class UnitWorkers {
public:
    UnitWorkers(ByteView src, ByteView dst, const std::vector<UnitPass>& passes)
        : index_(src, dst), passes_(passes), slots_(std::min<std::size_t>(passes.size(), kAhead)) {
        unsigned hw = g_unit_threads.load();
        if (hw == 0) hw = configured_threads();
        std::size_t want = std::min<std::size_t>(hw, passes.size());
        if (want <= 1) return;
        try {
            for (std::size_t t = 0; t < want; ++t) threads_.emplace_back([this] { run(); });
        } catch (const std::system_error&) {
            // Fewer threads than asked for still do the work; none means inline.
        }
    }
    UnitWorkers(const UnitWorkers&) = delete;
    UnitWorkers& operator=(const UnitWorkers&) = delete;
    ~UnitWorkers() {
        {
            std::lock_guard lock(mu_);
            stop_ = true;
        }
        room_.notify_all();
        for (auto& t : threads_) t.join();
    }

    core::Difference take(std::size_t k) {
        if (threads_.empty()) return index_.diff_unit(passes_[k].wrcnt, passes_[k].wrunit);
        std::unique_lock lock(mu_);
        Slot& at = slots_[k % slots_.size()];
        ready_.wait(lock, [&] { return at.done; });
        Slot slot = std::move(at);
        at = Slot{};
        taken_ = k + 1;
        lock.unlock();
        room_.notify_all();
        if (slot.error) std::rethrow_exception(slot.error);
        return std::move(*slot.result);
    }

private:
    static constexpr std::size_t kAhead = 4096;

    struct Slot {
        bool done = false;
        std::optional<core::Difference> result;
        std::exception_ptr error;
    };

    void run() {
        for (;;) {
            std::size_t k;
            {
                // Workers stay at most kAhead units ahead of the taker, so the
                // results of tiny units cannot pile up in memory; their slots
                // form a ring.
                std::unique_lock lock(mu_);
                room_.wait(lock, [&] { return stop_ || next_ < taken_ + kAhead; });
                if (stop_ || next_ >= passes_.size()) return;
                k = next_++;
            }
            Slot slot;
            try {
                slot.result = index_.diff_unit(passes_[k].wrcnt, passes_[k].wrunit);
            } catch (...) {
                slot.error = std::current_exception();
            }
            slot.done = true;
            {
                std::lock_guard lock(mu_);
                if (slot.error) stop_ = true;
                slots_[k % slots_.size()] = std::move(slot);
            }
            ready_.notify_all();
        }
    }

    WindowIndex index_;
    const std::vector<UnitPass>& passes_;
    std::vector<Slot> slots_;
    std::vector<std::thread> threads_;
    std::mutex mu_;
    std::condition_variable ready_;
    std::condition_variable room_;
    std::size_t next_ = 0;
    std::size_t taken_ = 0;
    bool stop_ = false;
};

void append_triples(Bytes& ctrl, const std::vector<core::Triple>& triples) {
    for (const auto& t : triples)
        for (std::int64_t v : {t.x, t.y, t.z}) {
            auto coded = core::encode_int64(v);
            ctrl.insert(ctrl.end(), coded.begin(), coded.end());
        }
}

}  // namespace

void set_unit_threads(unsigned n) { g_unit_threads = n; }

UnitPlan plan_units(std::int64_t lnew, const UnitGeometry& g) { return plan_with(lnew, g, derive_offsets(g)); }

std::vector<std::int64_t> cut_units(std::int64_t lnew, const UnitGeometry& g) {
    std::vector<std::int64_t> units;
    for (const auto& p : plan_units(lnew, g).passes) units.push_back(p.wrunit);
    return units;
}

Bytes diff_raw(ByteView src_bytes, ByteView dst_bytes, int /*mode*/, int /*step*/, std::int64_t buf_size,
               std::int64_t block_size, DiffProgress& diff_progress) {
    for (const char* key : {"diff_ignore", "dst_ability", "dst_ability_attr3"})
        if (!globalvar::has(key)) throw std::logic_error(std::string("run state key ") + key + " is not set");
    UnitGeometry g;
    g.buf_size = buf_size;
    g.block_size = block_size;
    g.ignore = globalvar::get_ignore("diff_ignore");
    g.ability = static_cast<std::uint32_t>(globalvar::get_int("dst_ability"));
    g.app_start = globalvar::get_int("dst_ability_attr3");

    auto& log = logFactory::get();
    const Offsets off = derive_offsets(g);
    globalvar::set_value("start_addr_remain", off.R);
    globalvar::set_value("start_addr_remain_crc", off.R_crc);
    log.info("start_addr_remain:{}, start_addr_remain_crc:{}, offest:{}, ignore_num:{}", off.R, off.R_crc,
             g.ignore.offest, g.ignore.ignore_num);

    const auto lnew = static_cast<std::int64_t>(dst_bytes.size());
    const auto lold = static_cast<std::int64_t>(src_bytes.size());
    const UnitPlan plan = plan_with(lnew, g, off);
    if (lnew > lold) std::cout << "please use mode 1" << std::endl;

    Bytes fctrl, fdiff, fextra;
    std::optional<UnitWorkers> workers;
    if (!plan.passes.empty()) workers.emplace(src_bytes, dst_bytes, plan.passes);
    std::int64_t cnt_num = 0;
    for (std::size_t k = 0; k < plan.passes.size(); ++k) {
        check_interrupt();
        const UnitPass& pass = plan.passes[k];
        ++cnt_num;
        diff_progress.progress = static_cast<double>(cnt_num) / static_cast<double>(plan.all_count);
        format_diff_progress += 1;
        (void)get_diff_progress_test(diff_progress);
        log.info("mode=0***********wrunit:{}, wrcnt:{} buf_size:{}, lcnt:{}, count:{}", pass.wrunit, pass.wrcnt,
                 pass.limit, pass.lcnt, pass.count);
        core::Difference d = workers->take(k);
        append_triples(fctrl, d.ctrl);
        append(fdiff, d.diff);
        append(fextra, d.extra);
    }
    workers.reset();

    Bytes body;
    write_patch_no_compress_only_diff(body, lnew, fctrl, fdiff, fextra);
    return body;
}

Bytes diff_raw_double(ByteView src_bytes, ByteView dst_bytes, DiffProgress& diff_progress) {
    auto& log = logFactory::get();
    auto report = [&](double progress) {
        diff_progress.progress = progress;
        int prr = get_diff_progress_test(diff_progress);
        log.info("task_id:{}, all_part_num:{}, part_num:{}, progress:{}, total_progress:{}, prr:{}",
                 diff_progress.task_id, diff_progress.all_part_num, diff_progress.part_num, diff_progress.progress,
                 diff_progress.total_progress, prr);
    };
    diff_progress.all_part_num = 1;
    diff_progress.part_num = 1;
    report(0.3);
    core::Difference d = core::diff(src_bytes, dst_bytes);
    Bytes body;
    write_patch_no_compress_double(body, static_cast<std::int64_t>(dst_bytes.size()), d.ctrl, d.diff, d.extra);
    report(0.9);
    return body;
}

}  // namespace diffzop::engine
