// The event log: with VELKTHREAD_EVENTS=FILE in the environment, the library
// writes a record of every scheduling event to FILE, in the JSON Trace Event
// Format (it opens as it is in Perfetto UI, chrome://tracing and DevTools).
// Internal to the library.
//
// Every event of the vocabulary (vocabulary.h) is logged one way: emit<KIND>
// with its arguments, or, for a change of a context's state, move() in
// velkthread.cpp, which logs the change's event (state_changes.h). Each is
// called where its event happens, so the order of the records is the order
// of the events. While no log is kept (the variable unset) each costs one
// test of `on`; the work is out of line.
//
// The records, in the file's order (log_file.h says how the file holds
// them, within a bound):
//  - the opening records, all "ph":"M" at ts 0 on tid 1, never dropped:
//    - "velkthread": the vocabulary (vocabulary.h): "format" (3), "program"
//      and "library" (paths), "debug" (the library's DEBUG), "schedule"
//      (VELKTHREAD_SCHEDULE's value, "" without one: schedule.h), "sizes" (in
//      bytes: "lock_t", "cond_t", "stack" and "stack_mark", what the stack
//      check reserves at the low end of each thread's stack), "states" (the
//      context states, in the order of the enum), "events" (each event's
//      arguments and their types; "*" lists those any event may carry),
//      "changes" (for each event that changes a context's state: "to", the
//      state it leaves that context in, and "of", the argument that names
//      the context, absent when it is the one that did it) and "limit" (the
//      log's bound in bytes);
//    - "velkthread_module" for every module loaded at start: its "module"
//      name, as addresses are written, and its "path";
//    - "velkthread_ring": where the records of the ring are (log_file.h);
//    - "process_name", and "thread_name" and "thread_sort_index" of the
//      main thread ("main", tid 1) and the scheduler ("scheduler", tid 0);
//  - the ring, which keeps the newest of the records that follow:
//    - an instant ("ph":"i","s":"t") for every event, its name and its
//      arguments as the vocabulary says, on the track (tid) of the context
//      that did it (the one whose turn is open);
//    - a slice "running" ("ph":"B" and "E") for each turn a context has on
//      the processor, the scheduler's included;
//    - "thread_name" and "thread_sort_index" for each thread, when it is
//      created: "MODULE+0xOFFSET(ARG)", its entry function and argument;
//    - a flow ("ph":"s" and "f", named for the event, with an id) for every
//      hand-off and every wake: it starts at the event (the "s" has its ts,
//      on the track of the context that released or signalled) and ends,
//      with "bp":"e", at the start of the next turn of the context it made
//      ready, bound to that slice. (A waiter has no slice of its own while
//      it is handed a lock; the arrow ends where it runs again.) Both are
//      written then, one after the other, so that a reader that takes flows
//      in the file's order meets the start first, wrapped ring or not; so
//      the "s" is the one record that comes later in the file than records
//      with a later ts. A context that never runs again gets no arrow.
// Context numbers (tid, and every argument of type context): 0 the scheduler,
// 1 the main thread, 2, 3, ... the threads in creation order, never reused.
// Time (ts) counts events, one unit per instant, so that a program's log is
// the same on every run; a slice or a flow shares the ts of its event.
#ifndef VELKTHREAD_EVENT_LOG_H
#define VELKTHREAD_EVENT_LOG_H

#include <cstddef>
#include <utility>

#include "context_record.h"
#include "state_changes.h"
#include "velkthread.h"
#include "vocabulary.h"

namespace event_log {

using velkthread::event_kind;
using velkthread::state_change;

// True once a log is open; never set while the variable is unset.
extern bool on;

// thread_libinit, before anything is printed: opens the log if
// VELKTHREAD_EVENTS names a file, bounded as VELKTHREAD_EVENTS_LIMIT says,
// and takes both out of the environment, so that a program this one starts
// keeps no log of its own in the same file. A file that cannot be used (or
// is not a plain file, has more than one name, or is the program's standard
// output) and a bound that is not one end the process with a message on
// stderr, status 1. A log that another program is writing is left alone:
// this run keeps none. `schedule` is VELKTHREAD_SCHEDULE's value, for the
// opening record.
void open(std::size_t stack_mark_size, const char *schedule);

void record_piece(const char *piece);

// A trace piece, just before it is printed.
inline void piece(const char *text) {
    if (on) [[unlikely]] {
        record_piece(text);
    }
}

// ---- Events ---------------------------------------------------------------------

// A context, as the library passes it to an event: its record, or the
// ucontext_t the library handed out.
struct context_argument {
    unsigned number;
    // Not explicit: an event's argument is given as either.
    // cppcheck-suppress noExplicitConstructor
    context_argument(const velkthread::context_info *info) : number(info->number) {}
    // cppcheck-suppress noExplicitConstructor
    context_argument(const ucontext_t *ctx) : number(velkthread::info_of(ctx)->number) {}
};

// How the library passes an argument of each type of the vocabulary: a
// context as above, a lock or a condition as the program's record, a
// function as itself. An argument of another type does not compile.
template <velkthread::vocabulary::argument_type>
struct passed;
template <>
struct passed<velkthread::vocabulary::context> {
    using type = context_argument;
};
template <>
struct passed<velkthread::vocabulary::lock> {
    using type = const lock_t *;
};
template <>
struct passed<velkthread::vocabulary::cond> {
    using type = const cond_t *;
};
template <>
struct passed<velkthread::vocabulary::code> {
    using type = velkthread::entry_function;
};
template <>
struct passed<velkthread::vocabulary::address> {
    using type = const void *;
};
template <>
struct passed<velkthread::vocabulary::integer> {
    using type = long;
};
template <>
struct passed<velkthread::vocabulary::flag> {
    using type = bool;
};
template <>
struct passed<velkthread::vocabulary::text> {
    using type = const char *;
};

template <event_kind kind>
constexpr std::size_t arity = description_of(kind).arity();

// The type the library passes the index-th argument of an event in.
template <event_kind kind, std::size_t index>
using argument_t = typename passed<description_of(kind).arguments[index].type>::type;

// The records of an event of each kind, written by write(), whose
// parameters are the event's arguments, each in the type the vocabulary
// gives it: out of line, one for every kind (event_log.cpp).
template <event_kind kind, typename = std::make_index_sequence<arity<kind>>>
struct event;

template <event_kind kind, std::size_t... index>
struct event<kind, std::index_sequence<index...>> {
    static void write(argument_t<kind, index>... given);
};

// An event of the vocabulary, made by the context whose turn is open, with
// its arguments in the vocabulary's order and types: a wrong count or type
// does not compile. They come here by reference, to be read only once the
// test of `on` has passed: a value read from a record (a lock's holder) costs
// nothing while no log is kept.
template <event_kind kind, typename... Given>
inline void emit(const Given &...given) {
    static_assert(sizeof...(Given) == arity<kind>,
                  "an event takes the arguments its vocabulary row gives it");
    if (on) [[unlikely]] {
        event<kind>::write(given...);
    }
}

// The first event when `first`, the second otherwise: two events of the same
// arguments, behind the one test.
template <event_kind first_kind, event_kind second_kind, typename... Given>
inline void emit_one_of(bool first, const Given &...given) {
    if (on) [[unlikely]] {
        if (first) {
            event<first_kind>::write(given...);
        } else {
            event<second_kind>::write(given...);
        }
    }
}

// The index-th of the arguments. (The library's own: std::get, instantiated
// in an unoptimised build, would be exported from the library.)
template <std::size_t index, typename First, typename... Rest>
inline const auto &nth(const First &first, const Rest &...rest) {
    if constexpr (index == 0) {
        return first;
    } else {
        return nth<index - 1>(rest...);
    }
}

// The argument at `position` of a change's event: the context it moves at
// `moved` (which is the event's arity when the event names none), the others
// given in their order around it.
template <std::size_t moved, std::size_t position, typename... Given>
inline const auto &argument_at(const velkthread::context_info *const &context, const Given &...given) {
    if constexpr (position == moved) {
        return context;
    } else {
        return nth<(position < moved ? position : position - 1)>(given...);
    }
}

template <event_kind kind, std::size_t moved, std::size_t... position, typename... Given>
inline void write_change(std::index_sequence<position...> /*arguments*/,
                         const velkthread::context_info *const &context, const Given &...given) {
    event<kind>::write(argument_at<moved, position>(context, given...)...);
}

// A context's state has just changed (state_changes.h): logged as the
// change's event, which names `context` as the table says, and the other
// arguments `given`. A context leaving the processor ends its turn and
// opens the scheduler's; the scheduler switching to a context ends the
// scheduler's turn and opens the context's; a waiting context made ready
// gets an arrow to its next turn. The scheduler's own changes are those
// turns.
template <state_change change, typename... Given>
inline void changed([[maybe_unused]] const velkthread::context_info *context,
                    [[maybe_unused]] const Given &...given) {
    constexpr velkthread::rules::logged_event logged_as = velkthread::event_of(change);
    if constexpr (logged_as.logged) {
        constexpr event_kind kind = logged_as.kind;
        constexpr std::size_t moved = velkthread::rules::argument_index(kind, logged_as.moved);
        static_assert(sizeof...(Given) + (moved < arity<kind> ? 1 : 0) == arity<kind>,
                      "a change takes the arguments of its event but the context it moves");
        if (on) [[unlikely]] {
            write_change<kind, moved>(std::make_index_sequence<arity<kind>>{}, context, given...);
        }
    }
}

}  // namespace event_log

#endif  // VELKTHREAD_EVENT_LOG_H
