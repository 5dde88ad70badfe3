#include "base/pytext.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace diffzop {

std::string py_double(double v) {
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    // Shortest digits that read back to the same double, then laid out the way
    // Python's repr does: plain notation for exponents -4..15, else d.ddde+XX.
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string sci(buf, res.ptr);
    auto epos = sci.find('e');
    std::string mant = sci.substr(0, epos);
    int exp = std::atoi(sci.c_str() + epos + 1);
    bool neg = !mant.empty() && mant[0] == '-';
    if (neg) mant.erase(0, 1);
    std::string digits;
    for (char c : mant)
        if (c != '.') digits += c;
    std::string out;
    if (exp >= -4 && exp < 16) {
        if (exp < 0) {
            out = "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
        } else if (static_cast<std::size_t>(exp) + 1 >= digits.size()) {
            out = digits + std::string(static_cast<std::size_t>(exp) + 1 - digits.size(), '0') + ".0";
        } else {
            out = digits.substr(0, static_cast<std::size_t>(exp) + 1) + "." +
                  digits.substr(static_cast<std::size_t>(exp) + 1);
        }
    } else {
        out = digits.substr(0, 1);
        // Appended piecewise: GCC 12 at -O3 reports a false -Wrestrict overlap
        // for `"." + std::string` here.
        if (digits.size() > 1) {
            out += '.';
            out.append(digits, 1);
        }
        char e[16];
        std::snprintf(e, sizeof e, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
        out += e;
    }
    return neg ? "-" + out : out;
}

std::string py_quote(std::string_view s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\\' || c == '\'') out += '\\';
        out += c;
    }
    out += '\'';
    return out;
}

namespace {
std::string scalar_repr(const PyScalar& v) {
    if (auto* s = std::get_if<std::string>(&v)) return py_quote(*s);
    if (auto* d = std::get_if<double>(&v)) return py_double(*d);
    return std::to_string(std::get<std::int64_t>(v));
}
}  // namespace

std::string to_text(const PyScalar& v) {
    if (auto* s = std::get_if<std::string>(&v)) return *s;
    return scalar_repr(v);
}

std::string to_text(const PyMap& m) {
    std::string out = "{";
    for (std::size_t i = 0; i < m.size(); ++i) {
        if (i) out += ", ";
        out += py_quote(m[i].first) + ": " + scalar_repr(m[i].second);
    }
    return out + "}";
}

std::string to_text(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += py_quote(items[i]);
    }
    return out + "]";
}

std::string to_text(const std::vector<std::int64_t>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += std::to_string(items[i]);
    }
    return out + "]";
}

std::string fill_placeholders(std::string_view msg, const std::vector<std::string>& values) {
    std::string out;
    out.reserve(msg.size() + 16 * values.size());
    std::size_t next = 0;
    for (std::size_t i = 0; i < msg.size(); ++i) {
        if (next < values.size() && msg[i] == '{' && i + 1 < msg.size() && msg[i + 1] == '}') {
            out += values[next++];
            ++i;
        } else {
            out += msg[i];
        }
    }
    return out;
}

}  // namespace diffzop
