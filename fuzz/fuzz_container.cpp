// Patch containers from outside: read_container, split_trailing and the body
// decompression must end in a result or an exception, never a crash or a read
// outside the buffer.
#include <cstddef>
#include <cstdint>
#include <exception>

#include "builder/container_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace diffzop;
    const ByteView c(data, size);
    try {
        const ContainerView v = read_container(c);
        (void)split_trailing(v.trailing);
        (void)container_body(v, 1u << 20);
    } catch (const std::exception&) {
    }
    return 0;
}
