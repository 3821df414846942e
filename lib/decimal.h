// Decimal numbers in the values of the library's variables, read by hand
// rather than with strtoull, which takes blanks, signs and 0x as well.
// Internal to the library.
#ifndef VELKTHREAD_DECIMAL_H
#define VELKTHREAD_DECIMAL_H

#include <cstdint>

namespace decimal {

// The decimal number `text` starts with (before `end`), and `text` moved
// past it; false when it starts with no digit or the number is beyond
// 2^64 - 1.
inline bool read(const char *&text, const char *end, std::uint64_t &value) {
    if (text == end || *text < '0' || *text > '9') {
        return false;
    }
    value = 0;
    for (; text != end && *text >= '0' && *text <= '9'; text++) {
        const auto digit = static_cast<unsigned>(*text - '0');
        if (value > (UINT64_MAX - digit) / 10) {
            return false;
        }
        value = value * 10 + digit;
    }
    return true;
}

}  // namespace decimal

#endif  // VELKTHREAD_DECIMAL_H
