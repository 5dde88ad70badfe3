// SHA-256 against the published test vectors, across the padding boundaries.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "base/sha256.hpp"

namespace diffzop {
namespace {

std::string hex_of(const std::string& text) {
    return sha256_hex(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

TEST(Sha256, PublishedVectors) {
    struct Case {
        std::string text;
        const char* digest;
    };
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        // 56 bytes: the length no longer fits the first block.
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Case& c : cases) EXPECT_EQ(hex_of(c.text), c.digest) << c.text.size() << " bytes";
}

// The processor's round instructions, where there are any, and the portable
// code agree for every tail length and a run of many blocks.
TEST(Sha256, FastAndPortableAgree) {
    std::mt19937 rng(7);
    Bytes data(70000);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    for (std::size_t n : {0, 1, 55, 56, 63, 64, 65, 119, 120, 128, 1000, 4097, 70000}) {
        const ByteView v = ByteView(data).first(n);
        EXPECT_EQ(sha256(v), sha256_portable(v)) << n << " bytes";
    }
}

}  // namespace
}  // namespace diffzop
