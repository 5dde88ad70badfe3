#include "engine/units.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/console.hpp"
#include "base/interrupt.hpp"
#include "base/threads.hpp"
#include "engine/body_format.hpp"
#include "engine/core.hpp"
#include "engine/streams.hpp"
#include "engine/window.hpp"

namespace diffzop::engine {

std::string unit_geometry_text(const UnitGeometry& g) {
    return "buf_size " + std::to_string(g.buf_size) + ", block_size " + std::to_string(g.block_size) +
           ", offest " + std::to_string(g.ignore.offest) + ", ignore_num " + std::to_string(g.ignore.ignore_num) +
           ", check-byte flash " + (g.crc_flash ? "on" : "off") + ", application offset " +
           (g.app_offset ? "on" : "off") + ", app start " + std::to_string(g.app_start);
}

namespace {

[[noreturn]] void bad_geometry(const std::string& why, const UnitGeometry& g) {
    throw GeometryError("write units cannot be cut: " + why + " (" + unit_geometry_text(g) + ")", ErrKind::unit_geometry,
                        why);
}

// Rejects what would divide by zero or cut units of no bytes, before anything is cut.
void check_geometry(const UnitGeometry& g) {
    // Trailer fields are 32-bit words; far larger values would only overflow the unit arithmetic.
    constexpr std::int64_t kHuge = std::int64_t{1} << 40;
    for (auto [name, v] : {std::pair{"buf_size", g.buf_size}, std::pair{"block_size", g.block_size},
                           std::pair{"offest", g.ignore.offest}, std::pair{"ignore_num", g.ignore.ignore_num},
                           std::pair{"app start", g.app_start}})
        if (v > kHuge || v < -kHuge) bad_geometry(std::string(name) + " " + std::to_string(v) + " is out of range", g);
    if (g.buf_size <= 0) bad_geometry("buf_size " + std::to_string(g.buf_size) + " is not positive", g);
    if (g.crc_flash || g.app_offset) {
        if (g.ignore.offest <= 0)
            bad_geometry("offest " + std::to_string(g.ignore.offest) + " is not positive", g);
        if (g.ignore.ignore_num < 0)
            bad_geometry("ignore_num " + std::to_string(g.ignore.ignore_num) + " is negative", g);
    }
    if (g.app_offset && g.block_size <= 0)
        bad_geometry("block_size " + std::to_string(g.block_size) + " is not positive", g);
}

UnitOffsets derive_offsets(const UnitGeometry& g) {
    check_geometry(g);
    UnitOffsets off;
    if (!g.app_offset) return off;
    const std::int64_t o = g.ignore.offest;
    const std::int64_t i = g.ignore.ignore_num;
    const std::int64_t grp = o + i;
    const std::int64_t blk = g.block_size;
    const std::int64_t s_flash = floor_div(g.app_start, o, "offest") * grp;
    const std::int64_t rem = floor_mod(s_flash, blk, "block_size");
    off.app_start_4k = s_flash + blk - rem;
    off.start_addr_remain_crc = rem != 0 ? blk - rem : 0;
    off.start_addr_remain =
        off.start_addr_remain_crc - floor_div(off.start_addr_remain_crc, grp, "offest + ignore_num") * i;
    return off;
}

// u(k): B less i for every multiple of g in the flash stretch (A + B(k-1), A + Bk].
std::int64_t unit_limit(const UnitGeometry& g, std::int64_t A, std::int64_t k) {
    const std::int64_t B = g.buf_size;
    const std::int64_t grp = g.ignore.offest + g.ignore.ignore_num;
    return B - (floor_div(B * k + A, grp, "offest + ignore_num") - floor_div(B * (k - 1) + A, grp, "offest + ignore_num")) *
                   g.ignore.ignore_num;
}

UnitPlan plan_with(std::int64_t lnew, const UnitGeometry& g, const UnitOffsets& off) {
    UnitPlan plan;
    plan.start_addr_remain = off.start_addr_remain;
    plan.start_addr_remain_crc = off.start_addr_remain_crc;
    const std::int64_t B = g.buf_size;
    const std::int64_t R = off.start_addr_remain;

    plan.all_count = ceil_div(lnew, B, "buf_size");
    if (g.crc_flash) {
        const std::int64_t o = g.ignore.offest;
        const std::int64_t L = g.app_offset ? lnew - R : lnew;
        const std::int64_t F = floor_div(L, o, "offest") * (o + g.ignore.ignore_num) + floor_mod(L, o, "offest");
        plan.all_count = ceil_div(F, B, "buf_size") + ((g.app_offset && R > 0) ? 1 : 0);
    }

    std::int64_t lcnt = lnew;
    std::int64_t count = 0;
    bool first_pack = true;
    while (lcnt > 0) {
        ++count;
        const std::int64_t limit = g.crc_flash ? unit_limit(g, off.app_start_4k, count) : B;
        if (limit <= 0)
            bad_geometry("write unit " + std::to_string(count) + " would hold " + std::to_string(limit) + " bytes", g);
        UnitPass pass;
        pass.limit = limit;
        pass.lcnt = lcnt;
        pass.wrcnt = lnew - lcnt;
        if (lcnt >= limit) {
            if (g.app_offset && count == 1 && R != 0 && first_pack) {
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
    UnitWorkers(ByteView src, ByteView dst, const std::vector<UnitPass>& passes, unsigned hw)
        : index_(src, dst, hw), passes_(passes), slots_(std::min<std::size_t>(passes.size(), kAhead)) {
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
        if (!at.done) {
            taker_waits_ = true;
            ready_.wait(lock, [&] { return at.done; });
            taker_waits_ = false;
        }
        Slot slot = std::move(at);
        at = Slot{};
        taken_ = k + 1;
        const bool wake = room_waiters_ > 0 && has_room();
        lock.unlock();
        // Waiting workers wake only when a run of units is free, so tiny
        // units do not cost a round of wake-ups each.
        if (wake) room_.notify_all();
        if (slot.error) std::rethrow_exception(slot.error);
        return std::move(*slot.result);
    }

private:
    static constexpr std::size_t kAhead = 4096;
    static constexpr std::int64_t kBatchBytes = 512;

    // Under mu_: the ring has room for a quarter of itself, or for every unit left.
    bool has_room() const {
        const std::size_t free = taken_ + kAhead - next_;
        return free > 0 && free >= std::min(kAhead / 4, passes_.size() - next_);
    }

    struct Slot {
        bool done = false;
        std::optional<core::Difference> result;
        std::exception_ptr error;
    };

    void run() {
        std::vector<Slot> batch;
        for (;;) {
            std::size_t k, end;
            {
                // Workers stay at most kAhead units ahead of the taker, so the
                // results of tiny units cannot pile up in memory; their slots
                // form a ring.
                std::unique_lock lock(mu_);
                ++room_waiters_;
                room_.wait(lock, [&] { return stop_ || has_room(); });
                --room_waiters_;
                if (stop_ || next_ >= passes_.size()) return;
                // Tiny units are claimed and published in runs, so that the
                // lock and the wake-ups do not cost more than the units.
                k = next_;
                end = k + 1;
                std::int64_t bytes = passes_[k].wrunit;
                const std::size_t cap = std::min(passes_.size(), taken_ + kAhead);
                while (end < cap && bytes < kBatchBytes) bytes += passes_[end++].wrunit;
                next_ = end;
            }
            batch.assign(end - k, Slot{});
            bool failed = false;
            for (std::size_t i = 0; i < batch.size() && !failed; ++i) {
                try {
                    batch[i].result = index_.diff_unit(passes_[k + i].wrcnt, passes_[k + i].wrunit);
                } catch (...) {
                    // The taker stops at this unit, so the rest of the run is never awaited.
                    batch[i].error = std::current_exception();
                    failed = true;
                }
                batch[i].done = true;
            }
            bool wake = false;
            {
                std::lock_guard lock(mu_);
                if (failed) stop_ = true;
                for (std::size_t i = 0; i < batch.size(); ++i)
                    if (batch[i].done) slots_[(k + i) % slots_.size()] = std::move(batch[i]);
                wake = taker_waits_;
            }
            if (wake) ready_.notify_one();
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
    bool taker_waits_ = false;
    std::size_t room_waiters_ = 0;
};

// Every target byte in exactly one unit, front to back; otherwise a worker
// would read past the target.
void check_plan(const UnitPlan& plan, std::int64_t lnew) {
    std::int64_t at = 0;
    for (std::size_t k = 0; k < plan.passes.size(); ++k) {
        const UnitPass& p = plan.passes[k];
        if (p.wrcnt != at || p.wrunit <= 0 || p.wrunit > lnew - at)
            throw GeometryError("unit plan does not cover the target: unit " + std::to_string(k) + " takes " +
                                std::to_string(p.wrunit) + " bytes at " + std::to_string(p.wrcnt) + " of " +
                                std::to_string(lnew));
        at += p.wrunit;
    }
    if (at != lnew)
        throw GeometryError("unit plan covers " + std::to_string(at) + " of the target's " + std::to_string(lnew) +
                            " bytes");
}

}  // namespace

UnitOffsets unit_offsets(const UnitGeometry& g) { return derive_offsets(g); }

UnitPlan plan_units(std::int64_t lnew, const UnitGeometry& g) { return plan_with(lnew, g, derive_offsets(g)); }

std::vector<std::int64_t> cut_units(std::int64_t lnew, const UnitGeometry& g) {
    std::vector<std::int64_t> units;
    for (const auto& p : plan_units(lnew, g).passes) units.push_back(p.wrunit);
    return units;
}

Bytes diff_units(ByteView src, ByteView dst, const UnitPlan& plan, const UnitProgress& on_unit,
                 const ThreadCount& threads) {
    const auto lnew = static_cast<std::int64_t>(dst.size());
    const auto lold = static_cast<std::int64_t>(src.size());
    check_plan(plan, lnew);
    if (lnew > lold) console::out() << "please use mode 1" << std::endl;

    Bytes fctrl, fdiff, fextra;
    // Every target byte goes to the diff or the extra block, so neither grows
    // past the target: no block is copied as it grows.
    fdiff.reserve(dst.size());
    fextra.reserve(dst.size());
    std::optional<UnitWorkers> workers;
    if (!plan.passes.empty()) {
        workers.emplace(src, dst, plan.passes, threads.now());
    }
    for (std::size_t k = 0; k < plan.passes.size(); ++k) {
        check_interrupt();
        if (on_unit) on_unit(plan.passes[k], static_cast<std::int64_t>(k) + 1, plan.all_count);
        core::Difference d = workers->take(k);
        body_format::append_triples(fctrl, d.ctrl);
        append(fdiff, d.diff);
        append(fextra, d.extra);
    }
    workers.reset();

    Bytes body;
    write_patch_no_compress_only_diff(body, lnew, fctrl, fdiff, fextra);
    return body;
}

Bytes diff_units(ByteView src, ByteView dst, const UnitGeometry& g, const UnitProgress& on_unit,
                 const ThreadCount& threads) {
    return diff_units(src, dst, plan_units(static_cast<std::int64_t>(dst.size()), g), on_unit, threads);
}

Bytes diff_plain(ByteView src, ByteView dst) {
    const core::Difference d = core::diff(src, dst);
    Bytes body;
    write_patch_no_compress_double(body, static_cast<std::int64_t>(dst.size()), d.ctrl, d.diff, d.extra);
    return body;
}

}  // namespace diffzop::engine
