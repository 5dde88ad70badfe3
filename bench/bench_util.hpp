// Small helpers the timing programs share.
#pragma once

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <sstream>

#include "base/bytes.hpp"
#include "base/file_io.hpp"

namespace diffzop::bench {

inline Bytes read_file(const std::filesystem::path& p) { return file_io::read_file(p.string()); }

// Best of n runs, in seconds; the builders' diagnostic lines are silenced.
inline double best_of(int n, const std::function<void()>& fn) {
    double best = 1e300;
    for (int i = 0; i < n; ++i) {
        std::streambuf* old = std::cout.rdbuf();
        std::ostringstream sink;
        std::cout.rdbuf(sink.rdbuf());
        const auto t0 = std::chrono::steady_clock::now();
        fn();
        const auto t1 = std::chrono::steady_clock::now();
        std::cout.rdbuf(old);
        best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
    }
    return best;
}

}  // namespace diffzop::bench
