// Text forms of log values: integers, shortest round-trip doubles ("1.0" for
// whole values), texts unchanged, lists as [...] and mappings as {...} with
// quoted texts inside, as the log readers of the task service expect.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace diffzop {

using PyScalar = std::variant<std::int64_t, double, std::string>;
// An ordered mapping, written {'key': value, ...}.
using PyMap = std::vector<std::pair<std::string, PyScalar>>;

std::string py_double(double v);
std::string py_quote(std::string_view s);  // 'text' with \ and ' escaped

inline std::string to_text(std::string_view s) { return std::string(s); }
inline std::string to_text(const std::string& s) { return s; }
inline std::string to_text(const char* s) { return s; }
inline std::string to_text(double v) { return py_double(v); }
inline std::string to_text(float v) { return py_double(v); }
inline std::string to_text(bool v) { return v ? "True" : "False"; }
template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
std::string to_text(T v) {
    return std::to_string(v);
}
std::string to_text(const PyScalar& v);
std::string to_text(const PyMap& m);
std::string to_text(const std::vector<std::string>& items);
std::string to_text(const std::vector<std::int64_t>& items);

// Fills the "{}" places of msg in order with the given texts; places without a
// value stay as they are, and a message without values is returned unchanged.
std::string fill_placeholders(std::string_view msg, const std::vector<std::string>& values);

template <class... Args>
std::string format_message(std::string_view msg, const Args&... args) {
    if constexpr (sizeof...(Args) == 0) {
        return std::string(msg);
    } else {
        return fill_placeholders(msg, std::vector<std::string>{to_text(args)...});
    }
}

}  // namespace diffzop
