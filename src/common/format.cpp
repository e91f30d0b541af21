// SPDX-License-Identifier: MIT
#include "common/format.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace velorin {

// Shortest round-trip digits are laid out as Python's repr does. For example, 8330.0 comes out of
// to_chars as "8.33e+03", which gives digits "833", exponent 3 and decpt 4. Since decpt is at
// least ndigits, the last branch pads it to "8330" and then adds ".0".
std::string repr(double x) {
    if (std::isnan(x)) return "nan";
    if (std::isinf(x)) return x > 0 ? "inf" : "-inf";

    // Shortest round-trip digits in scientific form: "d.ddde[+-]XX".
    char buf[64];
    // With no precision, to_chars in scientific form writes the fewest digits that read back to
    // the same double, and 64 bytes holds any of them.
    auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));

    std::string out;
    if (!s.empty() && s.front() == '-') {
        out.push_back('-');
        s.remove_prefix(1);
    }
    const auto epos = s.find('e');
    std::string digits;
    for (char c : s.substr(0, epos)) {
        if (c != '.') digits.push_back(c);
    }
    const int exponent = std::atoi(std::string(s.substr(epos + 1)).c_str());
    const int decpt = exponent + 1;  // position of the decimal point within digits
    const int ndigits = static_cast<int>(digits.size());

    // Scientific form is used when the exponent is below −4 or at least 16. For example, 1e-05 has
    // decpt −4 and prints as "1e-05", while 0.0001 has decpt −3 and takes the next branch, giving
    // "0." then "000" then "1".
    if (decpt <= -4 || decpt > 16) {
        out += digits.substr(0, 1);
        if (ndigits > 1) {
            out.push_back('.');
            out += digits.substr(1);
        }
        out += fmt::format("e{}{:02d}", exponent < 0 ? '-' : '+', std::abs(exponent));
    } else if (decpt <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-decpt), '0');
        out += digits;
    } else if (decpt < ndigits) {
        out += digits.substr(0, static_cast<std::size_t>(decpt));
        out.push_back('.');
        out += digits.substr(static_cast<std::size_t>(decpt));
    } else {
        out += digits;
        out.append(static_cast<std::size_t>(decpt - ndigits), '0');
        out += ".0";
    }
    return out;
}

std::string grouped(std::int64_t n) {
    // Work on the magnitude as unsigned so INT64_MIN is safe.
    const bool negative = n < 0;
    // Negating in unsigned two's complement gives 2^63 for INT64_MIN, which cannot be negated as a
    // signed value.
    std::uint64_t mag = negative ? (~static_cast<std::uint64_t>(n) + 1u) : static_cast<std::uint64_t>(n);
    std::string digits = fmt::format("{}", mag);
    std::string out;
    const std::size_t len = digits.size();
    for (std::size_t i = 0; i < len; ++i) {
        // A comma goes before each digit whose count of digits still to come is a multiple of 3.
        // For 1234567 (length 7) that is at i = 1 and i = 4, giving "1,234,567".
        if (i > 0 && (len - i) % 3 == 0) out.push_back(',');
        out.push_back(digits[i]);
    }
    return negative ? "-" + out : out;
}

}  // namespace velorin
