// Arrays of many megabytes that the index reads at random: backed by large
// pages where the system grants them, since a walk over a suffix array or
// its rank tables otherwise spends much of its time on page-table misses.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

namespace diffzop {

template <class T>
struct LargePageAllocator {
    using value_type = T;
    static constexpr std::size_t kPage = std::size_t{2} << 20;
    // Below this the rounding up to a whole large page is not worth it.
    static constexpr std::size_t kThreshold = std::size_t{4} << 20;

    LargePageAllocator() = default;
    template <class U>
    LargePageAllocator(const LargePageAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n > std::size_t(-1) / sizeof(T)) throw std::bad_array_new_length();
        const std::size_t bytes = n * sizeof(T);
        if (bytes < kThreshold) return static_cast<T*>(::operator new(bytes));
        const std::size_t rounded = (bytes + kPage - 1) / kPage * kPage;
        void* p = std::aligned_alloc(kPage, rounded);
        if (!p) throw std::bad_alloc();
        // Advice only: without large pages the array still works.
        (void)madvise(p, rounded, MADV_HUGEPAGE);
        return static_cast<T*>(p);
    }
    void deallocate(T* p, std::size_t n) noexcept {
        if (n * sizeof(T) < kThreshold)
            ::operator delete(p);
        else
            std::free(p);
    }
    template <class U>
    bool operator==(const LargePageAllocator<U>&) const noexcept {
        return true;
    }
};

template <class T>
using LargeVector = std::vector<T, LargePageAllocator<T>>;

// Suffix arrays and rank arrays: one 32-bit entry a text position.
using IndexArray = LargeVector<std::int32_t>;

}  // namespace diffzop
