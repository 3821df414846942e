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

// The furthest point reached on each diagonal k = x - y (x counts lines of
// a, y lines of b), for one number of edits: Myers' greedy algorithm keeps
// one of these per step so that the path can be walked back.
class Furthest {
   public:
    explicit Furthest(int most) : offset_(most + 1), x_(static_cast<size_t>(2 * offset_ + 1), 0) {}

    int &operator[](int diagonal) { return x_[slot(diagonal)]; }
    int operator[](int diagonal) const { return x_[slot(diagonal)]; }

    // Whether the path to diagonal k after d edits came down from k + 1
    // (a line of b added) rather than across from k - 1 (a line of a gone).
    bool came_down(int k, int d) const { return k == -d || (k != d && (*this)[k - 1] < (*this)[k + 1]); }

   private:
    size_t slot(int diagonal) const {
        const int index = diagonal + offset_;
        return static_cast<size_t>(index);
    }

    int offset_;
    std::vector<int> x_;
};

bool same_line(const std::vector<Line> &a, const std::vector<Line> &b, int x, int y) {
    return a[static_cast<size_t>(x)] == b[static_cast<size_t>(y)];
}

Edit edit(char mark, int x, int y) {
    return {mark, static_cast<size_t>(x), static_cast<size_t>(y)};
}

// The edits along the path that ends at the end of both texts on diagonal
// k after d edits, first to last.
std::vector<Edit> walk_back(const std::vector<Furthest> &trace, int d, int k, int x) {
    std::vector<Edit> edits;
    int y = x - k;
    for (int step = d; step > 0; step--) {
        const Furthest &before = trace[static_cast<size_t>(step)];
        const bool down = before.came_down(k, step);
        const int previous_k = down ? k + 1 : k - 1;
        const int start_x = before[previous_k] + (down ? 0 : 1);  // where this step's kept lines begin
        while (x > start_x) {
            x--;
            y--;
            edits.push_back(edit(' ', x, y));
        }
        if (down) {
            y--;
            edits.push_back(edit('+', x, y));
        } else {
            x--;
            edits.push_back(edit('-', x, y));
        }
        k = previous_k;
    }
    while (x > 0) {
        x--;
        y--;
        edits.push_back(edit(' ', x, y));
    }
    std::reverse(edits.begin(), edits.end());
    return edits;
}

// A shortest edit script from a to b, or empty when it needs more than
// most_edits lines added and removed.
std::vector<Edit> shortest_edits(const std::vector<Line> &a, const std::vector<Line> &b) {
    const int n = static_cast<int>(a.size());
    const int m = static_cast<int>(b.size());
    Furthest furthest(most_edits);
    std::vector<Furthest> trace;  // trace[d]: as it was before step d
    for (int d = 0; d <= most_edits; d++) {
        trace.push_back(furthest);
        for (int k = -d; k <= d; k += 2) {
            int x = furthest.came_down(k, d) ? furthest[k + 1] : furthest[k - 1] + 1;
            while (x < n && x - k < m && same_line(a, b, x, x - k)) {
                x++;
            }
            furthest[k] = x;
            if (x >= n && x - k >= m) {
                return walk_back(trace, d, k, x);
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

// One past the last change of the hunk that starts with the change at
// `first`: changes less than two contexts apart share a hunk.
size_t hunk_end(const std::vector<Edit> &edits, size_t first) {
    size_t last = first + 1;
    size_t kept_run = 0;
    for (size_t j = first; j < edits.size() && kept_run <= 2 * context_lines; j++) {
        if (edits[j].mark == ' ') {
            kept_run++;
        } else {
            kept_run = 0;
            last = j + 1;
        }
    }
    return last;
}

std::string hunk_header(const std::vector<Edit> &edits, size_t from, size_t to) {
    const auto lines_on = [&](char absent) {
        return static_cast<size_t>(std::count_if(edits.begin() + static_cast<std::ptrdiff_t>(from),
                                                 edits.begin() + static_cast<std::ptrdiff_t>(to),
                                                 [&](const Edit &e) { return e.mark != absent; }));
    };
    return "@@ -" + range(edits[from].expected_line, lines_on('+')) + " +" +
           range(edits[from].actual_line, lines_on('-')) + " @@\n";
}

void show(std::string &out, char mark, const Line &line) {
    out.append(1, mark).append(visible(line.text)).append("\n");
    if (!line.ended) {
        out += "\\ No newline at end\n";
    }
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
    const size_t changes = static_cast<size_t>(
        std::count_if(edits.begin(), edits.end(), [](const Edit &e) { return e.mark != ' '; }));
    size_t shown = 0;
    for (size_t i = 0; i < edits.size();) {
        if (edits[i].mark == ' ') {
            i++;
            continue;
        }
        const size_t from = i - std::min(i, context_lines);
        const size_t to = std::min(edits.size(), hunk_end(edits, i) + context_lines);
        out += hunk_header(edits, from, to);
        for (size_t j = from; j < to; j++, shown++) {
            if (shown == most_lines_shown) {
                return out + "... (cut short; " + lines_of(changes) + " differ in all)\n";
            }
            show(out, edits[j].mark,
                 edits[j].mark == '+' ? got[edits[j].actual_line] : want[edits[j].expected_line]);
        }
        i = to;
    }
    return out;
}
