// Where two long texts part: for outputs of many thousand lines, whose whole
// diff would bury the one line that matters.
#ifndef VELKTHREAD_TESTS_FIRST_DIFFERENCE_H
#define VELKTHREAD_TESTS_FIRST_DIFFERENCE_H

#include <string>

// Empty when the texts are equal; otherwise the number of the first line
// that differs, with that line of each text (or the end of the shorter one).
inline std::string first_difference(const std::string &actual, const std::string &expected) {
    if (actual == expected) {
        return {};
    }
    size_t start = 0;
    int line = 1;
    for (;;) {
        const size_t actual_end = actual.find('\n', start);
        const size_t expected_end = expected.find('\n', start);
        const std::string actual_line =
            start < actual.size() ? actual.substr(start, actual_end - start) : "(end)";
        const std::string expected_line =
            start < expected.size() ? expected.substr(start, expected_end - start) : "(end)";
        if (actual_line == expected_line && actual_end != expected_end) {
            return "line " + std::to_string(line) + ": \"" + actual_line + "\" ends differently";
        }
        if (actual_line != expected_line) {
            std::string difference = "line " + std::to_string(line) + ": expected \"";
            difference.append(expected_line).append("\", got \"").append(actual_line).append("\"");
            return difference;
        }
        start = actual_end + 1;
        line++;
    }
}

#endif  // VELKTHREAD_TESTS_FIRST_DIFFERENCE_H
