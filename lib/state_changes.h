// Every way a context's state changes: the states each change may start
// from, for a thread, for the main thread and for the scheduler, as the
// scheduling rules have them, the state it leaves the context in, and the
// event the log writes for it. Internal to the library.
//
// velkthread.cpp makes every change through its one function move(), which
// checks it against the rules below in a checked build (VELKTHREAD_CHECK_MOVES:
// the Debug and the sanitizer builds) and ends the process on a change the
// rules do not allow. Such a change is a bug of the library, never of the
// program, so it is not checked where every instruction of a switch counts.
// move() also logs the change as its event (event_log.h), and the log states
// in its vocabulary, for each of those events, which context it moves and
// where to, so that the tools read a change's effect from there.
#ifndef VELKTHREAD_STATE_CHANGES_H
#define VELKTHREAD_STATE_CHANGES_H

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string_view>

#include "vocabulary.h"

namespace velkthread {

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

// How a change is logged: the event the log writes for it, and which
// context that event moves: the one named by its argument `moved`, or, when
// that is empty, the context that did it, on whose track the event lies.
// The scheduler's own changes have no event: the log's turns (its slices)
// are their record.
struct logged_event {
    bool logged;
    event_kind kind;
    std::string_view moved;
};

constexpr logged_event logged(event_kind kind, std::string_view moved = {}) {
    return {true, kind, moved};
}

constexpr logged_event turns_only = {false, event_kind::init, {}};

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

// The changes: CHANGE(identifier, what it does, for the message on a change
// the rules forbid; the state it leaves the context in; the states it may
// come from for a thread, the main thread and the scheduler; its event).
// A change to blocked or sleeping is logged by an event whose first argument
// is the lock or the condition the context then waits on.
#define VELKTHREAD_STATE_CHANGES(CHANGE)                                                                     \
    /* thread_libinit: the main thread runs */                                                               \
    CHANGE(starts, "starts", running, none, states({ready}), none, logged(event_kind::init))                 \
    /* thread_create: the thread context_alloc made, given its entry, joins the ready queue */               \
    CHANGE(created, "is created", ready, states({ready}), none, none, logged(event_kind::create, "context")) \
    /* thread_yield with something ready: onto the ready queue */                                            \
    CHANGE(yields, "yields", ready, states({running}), main_on_processor, none, logged(event_kind::yield))   \
    /* a set-aside point (schedule.h) that sets it aside: onto the ready queue */                            \
    CHANGE(set_aside, "is set aside", ready, states({running}), main_on_processor, none,                     \
           logged(event_kind::set_aside))                                                                    \
    /* thread_lock of a lock another holds: onto its waiting queue */                                        \
    CHANGE(blocks, "blocks on a lock", blocked, states({running}), main_on_processor, none,                  \
           logged(event_kind::block))                                                                        \
    /* thread_wait: onto the condition's waiting queue */                                                    \
    CHANGE(sleeps, "sleeps on a condition", sleeping, states({running}), main_on_processor, none,            \
           logged(event_kind::sleep))                                                                        \
    /* thread_waitall with something ready: onto no queue */                                                 \
    CHANGE(waits_for_all, "waits in thread_waitall", waiting_all, none, main_on_processor, none,             \
           logged(event_kind::waitall))                                                                      \
    /* a thread's entry function returned */                                                                 \
    CHANGE(returns, "returns from its entry function", finished, states({running}), none, none,              \
           logged(event_kind::entry_returns))                                                                \
    /* the scheduler takes it off the ready queue and switches to it */                                      \
    CHANGE(runs, "is run from the ready queue", running, states({ready}), states({ready}) | main_waits,      \
           none, logged(event_kind::run, "context"))                                                         \
    /* nothing is ready: the scheduler switches to the main thread */                                        \
    CHANGE(resumed, "is resumed with nothing ready", running, none, main_waits, none,                        \
           logged(event_kind::run, "context"))                                                               \
    /* a release hands it the lock: onto the ready queue */                                                  \
    CHANGE(handed_lock, "is handed a lock", ready, states({blocked}), main_anywhere, none,                   \
           logged(event_kind::hand_off, "to"))                                                               \
    /* a signal wakes it: onto the ready queue */                                                            \
    CHANGE(woken, "is woken by a signal", ready, states({sleeping}), main_anywhere, none,                    \
           logged(event_kind::signal, "wakes"))                                                              \
    /* the first switch to the scheduler */                                                                  \
    CHANGE(scheduler_starts, "starts", running, none, none, states({unstarted}), turns_only)                 \
    /* a context gave the processor back to the scheduler */                                                 \
    CHANGE(scheduler_resumes, "gets the processor back", running, none, none, states({scheduling}),          \
           turns_only)                                                                                       \
    /* the scheduler switches to the context it runs */                                                      \
    CHANGE(scheduler_switches, "switches to a context", scheduling, none, none, states({running}), turns_only)

struct change_rule {
    std::string_view what;  // for the message on a change the rules forbid
    context_state to;
    state_set from_thread;
    state_set from_main;
    state_set from_scheduler;
    logged_event event;
};

constexpr change_rule change_rules[] = {
#define VELKTHREAD_RULE(identifier, what, to, from_thread, from_main, from_scheduler, event) \
    {what, to, from_thread, from_main, from_scheduler, event},
    VELKTHREAD_STATE_CHANGES(VELKTHREAD_RULE)
#undef VELKTHREAD_RULE
};

}  // namespace rules

enum class state_change : unsigned char {
#define VELKTHREAD_ENUMERATOR(identifier, ...) identifier,
    VELKTHREAD_STATE_CHANGES(VELKTHREAD_ENUMERATOR)
#undef VELKTHREAD_ENUMERATOR
};

namespace rules {

constexpr const change_rule &rule_of(state_change change) {
    return change_rules[static_cast<std::size_t>(change)];
}

// The position of an event's argument of that name, or its arity when it
// has none.
constexpr std::size_t argument_index(event_kind kind, std::string_view name) {
    const vocabulary::event_description &event = description_of(kind);
    std::size_t index = 0;
    while (index < event.arity() && event.arguments[index].name != name) {
        index++;
    }
    return index;
}

// The first change logged as that event, or null: every change logged as
// it moves the same context to the same state (rows_agree).
constexpr const change_rule *change_logged_as(event_kind kind) {
    for (const change_rule &rule : change_rules) {
        if (rule.event.logged && rule.event.kind == kind) {
            return &rule;
        }
    }
    return nullptr;
}

// What the log and the tools rely on in every row.
constexpr bool rows_agree() {
    for (const change_rule &rule : change_rules) {
        const logged_event &event = rule.event;
        if (!event.logged) {
            continue;
        }
        const vocabulary::event_description &description = description_of(event.kind);
        // The context moved is named by an argument of type context.
        const std::size_t moved = argument_index(event.kind, event.moved);
        if (!event.moved.empty() &&
            (moved == description.arity() || description.arguments[moved].type != vocabulary::context)) {
            return false;
        }
        // A context that is left waiting waits on the event's first argument.
        if ((rule.to == blocked || rule.to == sleeping) &&
            (!event.moved.empty() || description.arity() == 0 ||
             description.arguments[0].type != (rule.to == blocked ? vocabulary::lock : vocabulary::cond))) {
            return false;
        }
        // Changes logged as the same event move the same context to the same
        // state, so that the event says which change it was.
        for (const change_rule &other : change_rules) {
            if (other.event.logged && other.event.kind == event.kind &&
                (other.event.moved != event.moved || other.to != rule.to)) {
                return false;
            }
        }
    }
    return true;
}

static_assert(rows_agree(),
              "each change's event names the context it moves by an argument of type context, a context "
              "left waiting waits on its event's first argument, and changes logged as one event agree");

}  // namespace rules

// The state a change leaves its context in.
constexpr context_state destination(state_change change) {
    return rules::rule_of(change).to;
}

// How the log records a change.
constexpr const rules::logged_event &event_of(state_change change) {
    return rules::rule_of(change).event;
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
