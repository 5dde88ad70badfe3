// Text forms of log values: integers, shortest round-trip doubles ("1.0" for
// whole values), texts as they are but for control characters, lists as [...]
// and mappings as {...} with quoted texts inside, as the log readers of the
// task service expect.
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
// Control characters (C0, DEL, C1) as \t, \n, \r or \xNN, and bytes that are
// no UTF-8 as \xNN; all other text, non-ASCII included, unchanged. Logged
// values pass through this, so an outside text (an answer body, a URL, a
// path) cannot break a record into forged lines.
std::string escape_controls(std::string_view s);
// 'text' with \ and ' escaped, and control characters as escape_controls.
std::string py_quote(std::string_view s);

// A text the program composed itself with its own line breaks (a failure
// report): logged as it is, so every outside piece in it must already have
// gone through escape_controls.
struct ComposedText {
    std::string text;
};

inline std::string to_text(std::string_view s) { return escape_controls(s); }
inline std::string to_text(const std::string& s) { return escape_controls(s); }
inline std::string to_text(const char* s) { return escape_controls(s); }
inline std::string to_text(const ComposedText& s) { return s.text; }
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
