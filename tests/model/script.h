// A script of library calls, and its text: what the model test generates
// and predicts (tests/model/), and what script_scenarios plays for real
// (tests/scenarios/script_scenarios.cpp), given as its only argument.
//
// A script is a list of bodies separated by '|'. Body 0 is what the main
// thread does; "c2" in any body creates a thread that does body 2. A body is
// a list of steps separated by blanks:
//   c<b>        thread_create of a thread running body b (1 to 9)
//   y           thread_yield
//   l<k>, u<k>  thread_lock, thread_unlock of lock k (0 to 2)
//   w<k><c>     thread_wait on condition c (0 or 1), releasing lock k
//   s<c>        thread_signal of condition c
//   p           print "<who> at <step>\n" (who: "main" or "t<id>")
//   a           thread_waitall, then print "waitall returned <result>\n"
// Threads are numbered from 1 in creation order. The main thread's body
// ends with main returning 0.
#ifndef VELKTHREAD_TESTS_SCRIPT_H
#define VELKTHREAD_TESTS_SCRIPT_H

#include <cctype>
#include <optional>
#include <string>
#include <vector>

namespace script_model {

constexpr int lock_count = 3;
constexpr int cond_count = 2;
constexpr int body_limit = 10;   // a create step names its body with one digit
constexpr int max_threads = 64;  // as many as script_scenarios has room for

enum class Op : char {
    create = 'c',
    yield = 'y',
    lock = 'l',
    unlock = 'u',
    wait = 'w',
    signal = 's',
    print = 'p',
    waitall = 'a',
};

struct Step {
    Op op;
    int first = 0;   // the body to create, the lock, or the condition to signal
    int second = 0;  // the condition of a wait
};

// bodies[0] is the main thread's; a create step names the body of the new
// thread.
struct Script {
    std::vector<std::vector<Step>> bodies;
};

inline std::string to_text(const Script &script) {
    std::string text;
    for (size_t b = 0; b < script.bodies.size(); b++) {
        if (b > 0) {
            text += '|';
        }
        for (size_t at = 0; at < script.bodies[b].size(); at++) {
            const Step &step = script.bodies[b][at];
            if (at > 0) {
                text += ' ';
            }
            text += static_cast<char>(step.op);
            switch (step.op) {
                case Op::create:
                case Op::lock:
                case Op::unlock:
                case Op::signal:
                    text += std::to_string(step.first);
                    break;
                case Op::wait:
                    text += std::to_string(step.first) + std::to_string(step.second);
                    break;
                case Op::yield:
                case Op::print:
                case Op::waitall:
                    break;
            }
        }
    }
    return text;
}

namespace text_detail {

// The digit at `at` of a step, below `limit`; -1 if there is none.
inline int digit(const std::string &token, size_t at, int limit) {
    if (at >= token.size() || std::isdigit(static_cast<unsigned char>(token[at])) == 0 ||
        token[at] - '0' >= limit) {
        return -1;
    }
    return token[at] - '0';
}

inline std::optional<Step> parse_step(const std::string &token) {
    Step step{static_cast<Op>(token[0])};
    size_t length = 1;
    switch (step.op) {
        case Op::create:
            step.first = digit(token, 1, body_limit);
            length = 2;
            break;
        case Op::lock:
        case Op::unlock:
            step.first = digit(token, 1, lock_count);
            length = 2;
            break;
        case Op::wait:
            step.first = digit(token, 1, lock_count);
            step.second = digit(token, 2, cond_count);
            length = 3;
            break;
        case Op::signal:
            step.first = digit(token, 1, cond_count);
            length = 2;
            break;
        case Op::yield:
        case Op::print:
        case Op::waitall:
            break;
        default:
            return std::nullopt;
    }
    if (token.size() != length || step.first < 0 || step.second < 0) {
        return std::nullopt;
    }
    return step;
}

}  // namespace text_detail

// The script a text describes; nullopt, with the reason in `error`, when
// the text is not one.
inline std::optional<Script> parse(const std::string &text, std::string &error) {
    Script script;
    script.bodies.emplace_back();
    std::string token;
    bool good = true;
    const auto end_token = [&] {
        if (token.empty()) {
            return;
        }
        const std::optional<Step> step = text_detail::parse_step(token);
        if (step) {
            script.bodies.back().push_back(*step);
        } else if (good) {
            error = "bad step \"" + token + "\"";
            good = false;
        }
        token.clear();
    };
    for (const char ch : text) {
        if (ch == '|') {
            end_token();
            script.bodies.emplace_back();
        } else if (ch == ' ') {
            end_token();
        } else {
            token += ch;
        }
    }
    end_token();
    if (!good) {
        return std::nullopt;
    }
    for (const std::vector<Step> &body : script.bodies) {
        for (const Step &step : body) {
            if (step.op == Op::create &&
                (step.first == 0 || step.first >= static_cast<int>(script.bodies.size()))) {
                error = "no body " + std::to_string(step.first) + " to create a thread with";
                return std::nullopt;
            }
        }
    }
    return script;
}

}  // namespace script_model

#endif  // VELKTHREAD_TESTS_SCRIPT_H
