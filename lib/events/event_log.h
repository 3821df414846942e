// The event log: with VELKTHREAD_EVENTS=FILE in the environment, the library
// writes a record of every scheduling event to FILE, in the JSON Trace Event
// Format (it opens as it is in Perfetto UI, chrome://tracing and DevTools).
// Internal to the library.
//
// Each call below is made where its event happens, so the order of the
// records is the order of the events. While no log is kept (the variable
// unset) each costs one test of `on`; the work is out of line.
//
// The records, in the file's order (log_file.h says how the file holds
// them, within a bound):
//  - the opening records, all "ph":"M" at ts 0 on tid 1, never dropped:
//    - "velkthread": the vocabulary (vocabulary.h): "format" (2), "program"
//      and "library" (paths), "debug" (the library's DEBUG), "schedule"
//      (VELKTHREAD_SCHEDULE's value, "" without one: schedule.h), "sizes" (in
//      bytes: "lock_t", "cond_t", "stack" and "stack_mark", what the stack
//      check reserves at the low end of each thread's stack), "states" (the
//      context states, in the order of the enum), "events" (each event's
//      arguments and their types; "*" lists those any event may carry) and
//      "limit" (the log's bound in bytes);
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

#include <ucontext.h>

#include <cstddef>

#include "context_record.h"
#include "state_changes.h"
#include "velkthread.h"

namespace event_log {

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
void record_change(velkthread::state_change change, const velkthread::context_info *context,
                   const void *object);
void record_lock_ready(const lock_t *lock);
void record_cond_ready(const cond_t *cond);
void record_created(ucontext_t *ctx);
void record_yield_alone();
void record_waitall_returns(int result);
void record_reclaims(ucontext_t *ctx);
void record_lock_taken(const lock_t *lock);
void record_unlocked(const lock_t *lock, bool was_held);
void record_signal_lost(const cond_t *cond);
void record_pick(std::size_t ready_count, std::size_t position);
void record_switch_point(std::size_t ready_count, std::size_t position);
void record_step_limit(unsigned long long limit);
void record_fatal();
void record_fatal_message(const char *message);

// A trace piece, just before it is printed.
inline void piece(const char *text) {
    if (on) [[unlikely]] {
        record_piece(text);
    }
}

// Whether the log records a change as it is made: the scheduler's own
// changes are the slices around the others'.
constexpr bool records(velkthread::state_change change) {
    using velkthread::state_change;
    return change != state_change::scheduler_starts && change != state_change::scheduler_resumes &&
           change != state_change::scheduler_switches;
}

// A context's state has just changed (state_changes.h). `object` is the
// lock it blocks on or is handed, or the condition it sleeps on or is woken
// from. Logged as its event: a context leaving the processor (yields,
// blocks, sleeps, waits_for_all, returns) ends its turn and opens the
// scheduler's; the scheduler switching to a context (runs, resumed) ends the
// scheduler's turn and opens the context's.
inline void changed(velkthread::state_change change, const velkthread::context_info *context,
                    const void *object) {
    if (records(change) && on) [[unlikely]] {
        record_change(change, context, object);
    }
}

inline void lock_ready(const lock_t *lock) {
    if (on) [[unlikely]] {
        record_lock_ready(lock);
    }
}

inline void cond_ready(const cond_t *cond) {
    if (on) [[unlikely]] {
        record_cond_ready(cond);
    }
}

// The end of thread_create: ctx is on the ready queue.
inline void created(ucontext_t *ctx) {
    if (on) [[unlikely]] {
        record_created(ctx);
    }
}

// A yield that found nothing ready: the caller keeps the processor.
inline void yield_alone() {
    if (on) [[unlikely]] {
        record_yield_alone();
    }
}

inline void waitall_returns(int result) {
    if (on) [[unlikely]] {
        record_waitall_returns(result);
    }
}

// The scheduler is about to free ctx, whose entry function has returned.
inline void reclaims(ucontext_t *ctx) {
    if (on) [[unlikely]] {
        record_reclaims(ctx);
    }
}

inline void lock_taken(const lock_t *lock) {
    if (on) [[unlikely]] {
        record_lock_taken(lock);
    }
}

// The end of a thread_unlock that handed the lock to nobody: it was held
// (and is free now), or it was free already.
inline void unlocked(const lock_t *lock, bool was_held) {
    if (on) [[unlikely]] {
        record_unlocked(lock, was_held);
    }
}

inline void signal_lost(const cond_t *cond) {
    if (on) [[unlikely]] {
        record_signal_lost(cond);
    }
}

// Under a schedule (schedule.h), the scheduler's pick: of the ready_count
// contexts ready, the one at `position` (0 the oldest) runs next. Logged
// without the pieces printed since the last event, which the run carries.
inline void picked(std::size_t ready_count, std::size_t position) {
    if (on) [[unlikely]] {
        record_pick(ready_count, position);
    }
}

// Under a schedule that sets contexts aside, a set-aside point where
// ready_count contexts were ready: the caller went on (position 0) or is set
// aside (1).
inline void switch_point(std::size_t ready_count, std::size_t position) {
    if (on) [[unlikely]] {
        record_switch_point(ready_count, position);
    }
}

// VELKTHREAD_STEP_LIMIT's limit reached, just before exit(1).
inline void step_limit_reached(unsigned long long limit) {
    if (on) [[unlikely]] {
        record_step_limit(limit);
    }
}

// Misuse, just before exit(1): its error text was the last piece.
inline void fatal() {
    if (on) [[unlikely]] {
        record_fatal();
    }
}

// A fatal message on stderr (exhausted memory, an empty queue), before exit(1).
inline void fatal_message(const char *message) {
    if (on) [[unlikely]] {
        record_fatal_message(message);
    }
}

}  // namespace event_log

#endif  // VELKTHREAD_EVENT_LOG_H
