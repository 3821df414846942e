// Scripts of library calls, and a model that predicts, from the rules of the
// scheduler, the locks and the condition variables alone, exactly what a
// script's run prints and how it ends. tests/scenarios/script_scenarios.cpp
// plays a script for real; its header comment gives the text form.
#ifndef VELKTHREAD_TESTS_SCRIPT_MODEL_H
#define VELKTHREAD_TESTS_SCRIPT_MODEL_H

#include <map>
#include <string>
#include <vector>

namespace script_model {

constexpr int lock_count = 3;
constexpr int cond_count = 2;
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

std::string to_text(const Script &script);

// How often each behaviour worth reaching was reached, by name.
using Behaviours = std::map<std::string, int>;

struct Prediction {
    std::string out;
    int status = 0;
    // False when the run depends on what the rules leave open: a thread
    // created while a finished thread still holds a lock (its freed record
    // may be reused for the new one), or more threads than the player holds.
    bool settled = true;
    // What the event log (VELKTHREAD_EVENTS) must show, in order, with
    // contexts by the library's numbers (1 the main thread, 2, 3, ... the
    // threads in creation order) and locks and conditions by index:
    // "run N" when the watcher switches to N, "hand-off lock K from A to B",
    // "wake cond C by A: B".
    std::vector<std::string> events;
};

// Plays the script on the model. Counts into seen what the run reaches.
Prediction predict(const Script &script, Behaviours *seen = nullptr);

}  // namespace script_model

#endif  // VELKTHREAD_TESTS_SCRIPT_MODEL_H
