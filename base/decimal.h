/*
 * ParseDecimal: the one number parser of the tree, for numbers a person or a peer typed (options,
 * environment variables, statistics records). It takes all of `text` as a decimal in [min, max] of
 * T and nothing else: no leading or trailing space, no '+', no '-' for an unsigned T, no digits
 * beyond what T holds. On success it writes `value`; on failure it leaves `value` untouched.
 */
#ifndef VUNA_DECIMAL_H
#define VUNA_DECIMAL_H

#include <charconv>
#include <limits>
#include <string_view>
#include <system_error>
#include <type_traits>

namespace vuna {

template <typename T>
[[nodiscard]] bool ParseDecimal(std::string_view text, T& value, T min = std::numeric_limits<T>::min(),
                                T max = std::numeric_limits<T>::max()) {
    static_assert(std::is_integral<T>::value && !std::is_same<T, bool>::value, "a decimal is an integer");
    T parsed{};
    const char* const end = text.data() + text.size();
    const std::from_chars_result result = std::from_chars(text.data(), end, parsed, 10);
    if (text.empty() || result.ec != std::errc() || result.ptr != end || parsed < min || parsed > max) {
        return false;
    }
    value = parsed;
    return true;
}

}  // namespace vuna

#endif
