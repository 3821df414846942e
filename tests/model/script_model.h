// A model that predicts, from the rules of the scheduler, the locks and the
// condition variables alone, exactly what a script's run prints and how it
// ends (script.h: scripts and their text).
#ifndef VELKTHREAD_TESTS_SCRIPT_MODEL_H
#define VELKTHREAD_TESTS_SCRIPT_MODEL_H

#include <map>
#include <string>

#include "script.h"

namespace script_model {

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
    // "run N" when the scheduler switches to N, "hand-off lock K from A to B",
    // "wake cond C by A: B".
    std::vector<std::string> events;
};

// Plays the script on the model. Counts into seen what the run reaches.
Prediction predict(const Script &script, Behaviours *seen = nullptr);

}  // namespace script_model

#endif  // VELKTHREAD_TESTS_SCRIPT_MODEL_H
