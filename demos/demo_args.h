// Small helpers shared by the demonstration programs: reading a count from
// the command line, and carrying a thread id in the pointer argument of
// thread_create.
#ifndef VELKTHREAD_DEMO_ARGS_H
#define VELKTHREAD_DEMO_ARGS_H

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>

// Converts a count as atoi does for every text whose value fits in an int:
// leading white space is skipped, an optional sign and decimal digits are
// read up to the first other character, and text without digits gives 0.
// atoi is undefined beyond that range; here such a value saturates at INT_MIN
// or INT_MAX (strtol itself saturates at the range of long).
inline int count_arg(const char *text) {
    const long value = std::strtol(text, nullptr, 10);
    if (value < INT_MIN) {
        return INT_MIN;
    }
    if (value > INT_MAX) {
        return INT_MAX;
    }
    return static_cast<int>(value);
}

// The exact value of a * b * factor as decimal text, for the figure a
// counting program expects. With factor 2 the magnitude can reach 2^63, one
// past the range of long long, so it is computed unsigned and the sign
// written apart.
inline std::string product_text(int a, int b, unsigned factor) {
    const auto magnitude = [](int v) {
        return v < 0 ? 0 - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
    };
    const unsigned long long product = magnitude(a) * magnitude(b) * factor;
    const bool negative = product != 0 && ((a < 0) != (b < 0));
    return (negative ? "-" : "") + std::to_string(product);
}

// A thread's id travels as the untyped argument of thread_create.
inline void *id_arg(int id) {
    return reinterpret_cast<void *>(static_cast<std::intptr_t>(id));
}
inline int arg_id(void *arg) {
    return static_cast<int>(reinterpret_cast<std::intptr_t>(arg));
}

#endif  // VELKTHREAD_DEMO_ARGS_H
