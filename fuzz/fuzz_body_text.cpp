// Answers of the task service and file servers are outside bytes: their log
// text must be valid UTF-8 and their JSON form plain ASCII, whatever arrives.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json_text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    diffzop::ByteView in(data, size);
    std::string text = diffzop::body_text(in);
    // Valid UTF-8 passes through unchanged, so a second pass changes nothing.
    diffzop::ByteView again(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    if (diffzop::body_text(again) != text) std::abort();
    if (text.size() < size) std::abort();  // every byte is kept or replaced

    std::string quoted = diffzop::json_quote(std::string_view(reinterpret_cast<const char*>(data), size));
    if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') std::abort();
    for (std::size_t i = 1; i + 1 < quoted.size(); ++i) {
        auto c = static_cast<unsigned char>(quoted[i]);
        if (c < 0x20 || c > 0x7E) std::abort();
        if (c == '"' && quoted[i - 1] != '\\') std::abort();
    }
    return 0;
}
