// Linked only into the test builds of diffzop and diffzop-verify: before main,
// DIFFZOP_TEST_DAMAGE_PATCH becomes damage the patch check does to what it
// reads. "body" flips the last byte of the first zone's decompressed body; a
// decimal number N flips byte N of the patch before it is read.
#include <cstdlib>
#include <cstring>

#include "check/patch_check.hpp"

namespace {

[[maybe_unused]] const bool installed = [] {
    const char* v = std::getenv("DIFFZOP_TEST_DAMAGE_PATCH");
    if (!v || !*v) return false;
    diffzop::CheckDamage d;
    if (std::strcmp(v, "body") == 0) {
        d.body = true;
    } else {
        char* end = nullptr;
        const unsigned long long n = std::strtoull(v, &end, 10);
        if (!end || *end != '\0') return false;
        d.patch_byte = static_cast<std::size_t>(n);
    }
    diffzop::install_check_damage(d);
    return true;
}();

}  // namespace
