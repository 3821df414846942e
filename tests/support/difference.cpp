#include "difference.h"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

constexpr size_t context_lines = 3;
constexpr size_t most_lines_shown = 60;  // of hunks, context included
// A shortest edit script costs time and memory in the square of its length;
// beyond this many edits the texts are shown as one changed stretch.
constexpr int most_edits = 1000;
constexpr size_t stretch_lines = 20;  // of each side, when shown as one stretch

struct Line {
    std::string text;
    bool ended = true;  // by a newline

    bool operator==(const Line &other) const = default;
};

std::vector<Line> split(const std::string &text) {
    std::vector<Line> lines;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back({text.substr(start), false});
            break;
        }
        lines.push_back({text.substr(start, end - start), true});
        start = end + 1;
    }
    return lines;
}

// One line of the diff: kept (' '), expected only ('-'), actual only ('+').
struct Edit {
    char mark;
    size_t expected_line;  // 0-based index into each side, valid where the
    size_t actual_line;    // line is on that side
};

// A shortest edit script from a to b (Myers' greedy algorithm), or empty
// when it needs more than most_edits insertions and deletions.
std::vector<Edit> shortest_edits(const std::vector<Line> &a, const std::vector<Line> &b) {
    const int n = static_cast<int>(a.size());
    const int m = static_cast<int>(b.size());
    const int offset = most_edits + 1;
    std::vector<int> furthest(static_cast<size_t>(2 * offset + 1), 0);
    std::vector<std::vector<int>> trace;
    for (int d = 0; d <= most_edits; d++) {
        trace.push_back(furthest);
        for (int k = -d; k <= d; k += 2) {
            const auto at = [&](int diagonal) -> int & {
                return furthest[static_cast<size_t>(diagonal + offset)];
            };
            int x = (k == -d || (k != d && at(k - 1) < at(k + 1))) ? at(k + 1) : at(k - 1) + 1;
            int y = x - k;
            while (x < n && y < m && a[static_cast<size_t>(x)] == b[static_cast<size_t>(y)]) {
                x++;
                y++;
            }
            at(k) = x;
            if (x >= n && y >= m) {
                // Walk back through the trace, from the end to the start.
                std::vector<Edit> edits;
                for (int step = d; step > 0; step--) {
                    const std::vector<int> &before = trace[static_cast<size_t>(step)];
                    const auto was = [&](int diagonal) {
                        return before[static_cast<size_t>(diagonal + offset)];
                    };
                    const bool down = k == -step || (k != step && was(k - 1) < was(k + 1));
                    const int previous_k = down ? k + 1 : k - 1;
                    const int previous_x = was(previous_k);
                    const int previous_y = previous_x - previous_k;
                    while (x > previous_x + (down ? 0 : 1) && y > previous_y + (down ? 1 : 0)) {
                        x--;
                        y--;
                        edits.push_back({' ', static_cast<size_t>(x), static_cast<size_t>(y)});
                    }
                    if (down) {
                        y--;
                        edits.push_back({'+', static_cast<size_t>(x), static_cast<size_t>(y)});
                    } else {
                        x--;
                        edits.push_back({'-', static_cast<size_t>(x), static_cast<size_t>(y)});
                    }
                    k = previous_k;
                }
                while (x > 0 && y > 0) {
                    x--;
                    y--;
                    edits.push_back({' ', static_cast<size_t>(x), static_cast<size_t>(y)});
                }
                std::reverse(edits.begin(), edits.end());
                return edits;
            }
        }
    }
    return {};
}

// For texts too far apart for a shortest script: their common start, then
// the first lines of each after it.
std::vector<Edit> one_stretch(const std::vector<Line> &a, const std::vector<Line> &b) {
    size_t same = 0;
    while (same < a.size() && same < b.size() && a[same] == b[same]) {
        same++;
    }
    std::vector<Edit> edits;
    for (size_t i = 0; i < same; i++) {
        edits.push_back({' ', i, i});
    }
    for (size_t i = same; i < std::min(a.size(), same + stretch_lines); i++) {
        edits.push_back({'-', i, same});
    }
    for (size_t i = same; i < std::min(b.size(), same + stretch_lines); i++) {
        edits.push_back({'+', a.size(), i});
    }
    return edits;
}

// A hunk's "start,count" for one side; with no lines the start names the
// line before.
std::string range(size_t first_line, size_t count) {
    return std::to_string(count == 0 ? first_line : first_line + 1) + "," + std::to_string(count);
}

std::string lines_of(size_t count) {
    return std::to_string(count) + (count == 1 ? " line" : " lines");
}

// Control characters shown as escapes, so that none reaches the terminal.
std::string visible(const std::string &text) {
    std::string shown;
    for (const char ch : text) {
        const auto byte = static_cast<unsigned char>(ch);
        if (byte < 0x20 || byte == 0x7f) {
            char escape[5];
            std::snprintf(escape, sizeof escape, "\\x%02x", byte);
            shown += escape;
        } else {
            shown += ch;
        }
    }
    return shown;
}

}  // namespace

std::string text_difference(const std::string &expected, const std::string &actual) {
    if (expected == actual) {
        return {};
    }
    const std::vector<Line> want = split(expected);
    const std::vector<Line> got = split(actual);
    std::vector<Edit> edits = shortest_edits(want, got);
    std::string out =
        "--- expected (" + lines_of(want.size()) + ")\n+++ actual (" + lines_of(got.size()) + ")\n";
    if (edits.empty()) {
        edits = one_stretch(want, got);
        out += "(more than " + std::to_string(most_edits) + " lines differ: the first " +
               std::to_string(stretch_lines) + " of each side after the common start)\n";
    }
    size_t shown = 0;
    size_t i = 0;
    while (i < edits.size()) {
        if (edits[i].mark == ' ') {
            i++;
            continue;
        }
        // A hunk: the changes from here on that are less than two contexts
        // apart, with a context around them.
        const size_t first = i - std::min(i, context_lines);
        size_t last = i;  // one past the hunk's last change
        size_t kept_run = 0;
        for (size_t j = i; j < edits.size() && kept_run <= 2 * context_lines; j++) {
            if (edits[j].mark == ' ') {
                kept_run++;
            } else {
                kept_run = 0;
                last = j + 1;
            }
        }
        const size_t end = std::min(edits.size(), last + context_lines);
        size_t expected_count = 0;
        size_t actual_count = 0;
        for (size_t j = first; j < end; j++) {
            expected_count += edits[j].mark != '+' ? 1 : 0;
            actual_count += edits[j].mark != '-' ? 1 : 0;
        }
        out += "@@ -" + range(edits[first].expected_line, expected_count) + " +" +
               range(edits[first].actual_line, actual_count) + " @@\n";
        for (size_t j = first; j < end; j++) {
            if (shown == most_lines_shown) {
                size_t left = 0;
                for (const Edit &edit : edits) {
                    left += edit.mark != ' ' ? 1 : 0;
                }
                return out + "... (cut short; " + lines_of(left) + " differ in all)\n";
            }
            const Line &line =
                edits[j].mark == '+' ? got[edits[j].actual_line] : want[edits[j].expected_line];
            out.append(1, edits[j].mark).append(visible(line.text)).append("\n");
            if (!line.ended) {
                out += "\\ No newline at end\n";
            }
            shown++;
        }
        i = end;
    }
    return out;
}
