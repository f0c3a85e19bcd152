// ParseRealNumber: a real number typed on the command line, read with std::from_chars and taking
// exactly the texts C's strtod reads whole: leading blanks, a sign, decimal or hexadecimal ("0x")
// digits with an optional point and exponent, "inf", "infinity" and "nan" in any case. A number
// too large for a double is infinite and one too small is zero, with its sign, as strtod gives
// them.
#ifndef AIENGINE_RUN_REAL_NUMBER_H
#define AIENGINE_RUN_REAL_NUMBER_H

#include <charconv>
#include <cmath>
#include <cstddef>
#include <string_view>
#include <system_error>

namespace aiengine_run {
namespace real_number {

inline bool IsDigit(char c, bool hex) {
    return (c >= '0' && c <= '9') || (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
}

// The saturated decimal exponent at the start of `text` (an optional sign, then digits).
inline long Exponent(std::string_view text) {
    size_t pos = 0;
    const bool negative = !text.empty() && text[0] == '-';
    pos += !text.empty() && (text[0] == '-' || text[0] == '+') ? 1 : 0;
    long value = 0;
    for (; pos < text.size() && IsDigit(text[pos], false); ++pos) {
        value = value < 1000000 ? value * 10 + (text[pos] - '0') : value;
    }
    return negative ? -value : value;
}

inline bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Whether the digits `text` (no sign, no "0x"), which a double cannot hold, name a number too large
// rather than too small: the place of its first digit other than 0, in digits (bits for
// hexadecimal), plus its exponent, is above 0. Such numbers are hundreds of places away from 0.
inline bool TooLarge(std::string_view text, bool hex) {
    const long step = hex ? 4 : 1;
    size_t pos = 0;
    long place = 0;
    bool significant = false;
    for (; pos < text.size() && IsDigit(text[pos], hex); ++pos) {
        significant = significant || text[pos] != '0';
        place += significant ? step : 0;
    }
    if (pos < text.size() && text[pos] == '.') {
        for (++pos; pos < text.size() && IsDigit(text[pos], hex); ++pos) {
            significant = significant || text[pos] != '0';
            place -= significant ? 0 : step;
        }
    }
    const bool exponent = pos < text.size() &&
                          (hex ? text[pos] == 'p' || text[pos] == 'P' : text[pos] == 'e' || text[pos] == 'E');
    return place + (exponent ? Exponent(text.substr(pos + 1)) : 0) > 0;
}

}  // namespace real_number

// Reads all of `text` as a real number; false when strtod would not read it whole, with `value`
// untouched.
inline bool ParseRealNumber(std::string_view text, double& value) {
    using namespace real_number;
    size_t pos = 0;
    while (pos < text.size() && IsBlank(text[pos])) {
        ++pos;
    }
    const bool negative = pos < text.size() && text[pos] == '-';
    pos += pos < text.size() && (text[pos] == '-' || text[pos] == '+') ? 1 : 0;
    const bool hex = text.size() - pos > 2 && text[pos] == '0' &&
                     (text[pos + 1] == 'x' || text[pos + 1] == 'X') &&
                     (IsDigit(text[pos + 2], true) ||
                      (text[pos + 2] == '.' && text.size() - pos > 3 && IsDigit(text[pos + 3], true)));
    const std::string_view digits = text.substr(pos + (hex ? 2 : 0));
    if (digits.empty() || digits[0] == '-' || digits[0] == '+') {
        return false;  // from_chars would take a second sign
    }
    double parsed = 0;
    const char* const end = digits.data() + digits.size();
    const std::from_chars_result result = std::from_chars(
        digits.data(), end, parsed, hex ? std::chars_format::hex : std::chars_format::general);
    if (result.ptr != end || (result.ec != std::errc() && result.ec != std::errc::result_out_of_range)) {
        return false;
    }
    if (result.ec == std::errc::result_out_of_range) {
        parsed = TooLarge(digits, hex) ? HUGE_VAL : 0.0;
    }
    value = negative ? -parsed : parsed;
    return true;
}

}  // namespace aiengine_run

#endif
