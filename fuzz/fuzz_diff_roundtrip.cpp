// Any two inputs: the difference must rebuild the target and keep every
// triple inside both buffers (the checked apply raises otherwise). Input: two
// bytes of split point, then old ++ new.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "engine/core.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace diffzop;
    if (size < 2) return 0;
    const ByteView rest(data + 2, size - 2);
    const std::size_t split = (static_cast<std::size_t>(data[0]) << 8 | data[1]) % (rest.size() + 1);
    const ByteView old_bytes = rest.first(split);
    const ByteView new_bytes = rest.subspan(split);

    const core::Difference d = core::diff(old_bytes, new_bytes);
    const Bytes rebuilt =
        core::patch(old_bytes, static_cast<std::int64_t>(new_bytes.size()), d.ctrl, d.diff, d.extra);
    if (!std::equal(rebuilt.begin(), rebuilt.end(), new_bytes.begin(), new_bytes.end())) std::abort();
    return 0;
}
