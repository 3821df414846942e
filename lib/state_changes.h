// Every way a context's state changes, and the states each change may start
// from, for a thread, for the main thread and for the scheduler, as the
// scheduling rules have them. Internal to the library.
//
// velkthread.cpp makes every change through its one function move(), which
// checks it against the rules below in a checked build (VELKTHREAD_CHECK_MOVES:
// the Debug and the sanitizer builds) and ends the process on a change the
// rules do not allow. Such a change is a bug of the library, never of the
// program, so it is not checked where every instruction of a switch counts.
#ifndef VELKTHREAD_STATE_CHANGES_H
#define VELKTHREAD_STATE_CHANGES_H

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <iterator>
#include <string_view>

#include "vocabulary.h"

namespace velkthread {

enum class state_change : unsigned char {
    starts,              // thread_libinit: the main thread runs
    yields,              // thread_yield with something ready: onto the ready queue
    set_aside,           // a set-aside point (schedule.h) that sets it aside: onto the ready queue
    blocks,              // thread_lock of a lock another holds: onto its waiting queue
    sleeps,              // thread_wait: onto the condition's waiting queue
    waits_for_all,       // thread_waitall with something ready: onto no queue
    returns,             // a thread's entry function returned
    runs,                // the scheduler takes it off the ready queue and switches to it
    resumed,             // nothing is ready: the scheduler switches to the main thread
    handed_lock,         // a release hands it the lock: onto the ready queue
    woken,               // a signal wakes it: onto the ready queue
    scheduler_starts,    // the first switch to the scheduler
    scheduler_resumes,   // a context gave the processor back to the scheduler
    scheduler_switches,  // the scheduler switches to the context it runs
};

// The three kinds of context, which the rules move differently.
enum class context_kind : unsigned char { thread, main, scheduler };

// Context 0 is the scheduler, 1 the main thread, every other a thread.
constexpr context_kind kind_of(unsigned number) {
    if (number == 0) {
        return context_kind::scheduler;
    }
    return number == 1 ? context_kind::main : context_kind::thread;
}

namespace rules {

using enum context_state;

// A set of states, bit n for the state of value n.
using state_set = unsigned;

constexpr state_set states(std::initializer_list<context_state> list) {
    state_set set = 0;
    for (const context_state state : list) {
        set |= 1U << static_cast<unsigned>(state);
    }
    return set;
}

constexpr state_set none = 0;

struct change_rule {
    std::string_view what;  // for the message on a change the rules forbid
    context_state to;
    state_set from_thread;
    state_set from_main;
    state_set from_scheduler;
};

// One row per change, in the order of state_change.
//
// A thread moves from ready to running and back, parks on one waiting queue
// at a time and comes back from it to the ready queue, and finishes once.
// The main thread never finishes and may wait in thread_waitall; the
// scheduler resumes it whenever nothing is ready, so it can run while it is
// still listed on a lock's or a condition's waiting queue. A release or a
// signal that reaches such a listing makes it ready wherever it is (even
// while it runs: it is then running and on the ready queue, and its state
// says ready), and the scheduler may later take it off the ready queue from
// any place it has gone to since.
constexpr state_set main_waits = states({blocked, sleeping, waiting_all});
constexpr state_set main_anywhere = states({ready, running, blocked, sleeping, waiting_all});
constexpr state_set main_on_processor = states({running, ready});

constexpr change_rule change_rules[] = {
    {"starts", running, none, states({ready}), none},
    {"yields", ready, states({running}), main_on_processor, none},
    {"is set aside", ready, states({running}), main_on_processor, none},
    {"blocks on a lock", blocked, states({running}), main_on_processor, none},
    {"sleeps on a condition", sleeping, states({running}), main_on_processor, none},
    {"waits in thread_waitall", waiting_all, none, main_on_processor, none},
    {"returns from its entry function", finished, states({running}), none, none},
    {"is run from the ready queue", running, states({ready}), states({ready}) | main_waits, none},
    {"is resumed with nothing ready", running, none, main_waits, none},
    {"is handed a lock", ready, states({blocked}), main_anywhere, none},
    {"is woken by a signal", ready, states({sleeping}), main_anywhere, none},
    {"starts", running, none, none, states({unstarted})},
    {"gets the processor back", running, none, none, states({scheduling})},
    {"switches to a context", scheduling, none, none, states({running})},
};

static_assert(std::size(change_rules) == static_cast<std::size_t>(state_change::scheduler_switches) + 1,
              "a rule for every change");

constexpr const change_rule &rule_of(state_change change) {
    return change_rules[static_cast<std::size_t>(change)];
}

}  // namespace rules

// The state a change leaves its context in.
constexpr context_state destination(state_change change) {
    return rules::rule_of(change).to;
}

// Whether the rules let a context of this kind make the change from `from`.
constexpr bool allowed(state_change change, context_kind kind, context_state from) {
    const rules::change_rule &rule = rules::rule_of(change);
    rules::state_set from_states = rule.from_scheduler;
    if (kind == context_kind::thread) {
        from_states = rule.from_thread;
    } else if (kind == context_kind::main) {
        from_states = rule.from_main;
    }
    return (from_states >> static_cast<unsigned>(from) & 1U) != 0;
}

// Ends the process on a change the rules do not allow: a bug of the library.
[[noreturn]] inline void illegal_change(unsigned number, context_state from, state_change change) {
    const char *kind = "a thread";
    if (kind_of(number) == context_kind::main) {
        kind = "the main thread";
    } else if (kind_of(number) == context_kind::scheduler) {
        kind = "the scheduler";
    }
    const std::string_view what = rules::rule_of(change).what;
    const std::string_view was = name_of(from);
    const std::string_view to = name_of(destination(change));
    std::fprintf(stderr,
                 "velkthread: internal error: context %u, %s, %.*s while %.*s, which would make it %.*s; "
                 "the scheduling rules allow no such change\n",
                 number, kind, static_cast<int>(what.size()), what.data(), static_cast<int>(was.size()),
                 was.data(), static_cast<int>(to.size()), to.data());
    std::abort();
}

// Checks a change about to be made to context `number`, now in state `from`.
inline void check_change(unsigned number, context_state from, state_change change) {
    if (!allowed(change, kind_of(number), from)) [[unlikely]] {
        illegal_change(number, from, change);
    }
}

}  // namespace velkthread

#endif  // VELKTHREAD_STATE_CHANGES_H
