// The event log: with VELKTHREAD_EVENTS=FILE in the environment, the library
// writes a record of every scheduling event to FILE, in the JSON Trace Event
// Format (it opens as it is in Perfetto UI and chrome://tracing). Internal to
// the library.
//
// Each call below is made where its event happens. While no log is kept
// (the variable unset) each costs one test of `on`; the work is out of line.
//
// What the file holds (one record a line, in the order of the events):
//  - one track per context, tid = its number (0 the scheduler, 1 the main
//    thread, 2, 3, ... the threads in creation order), named "scheduler",
//    "main", or after the thread's entry function and argument;
//  - a slice "running" for each turn a context has on the processor;
//  - an instant event for everything else, named for what happened ("take",
//    "block", "hand-off", "signal", ...), with in its args the trace pieces
//    it printed ("trace") and how many bytes of the program's own output
//    were waiting unflushed in stdout when it happened ("unflushed");
//  - flow arrows from a release to the waiter it hands the lock to ("hand-off")
//    and from a signal to the sleeper it wakes ("wake").
// Time counts steps, one unit per event, so that a program's log is the
// same on every run. Code and data addresses are written as MODULE+0xOFFSET
// (the address nm shows for the symbol in that module) when they lie in the
// program or a library loaded at start, and as plain hexadecimal otherwise;
// "velkthread_module" records give each module's path.
//
// Records go straight into a shared mapping of the file, so each is in the
// file the moment it is made: a run that ends in exit(1), a crash or a kill
// keeps every event. The file's unwritten tail is blank (spaces, which JSON
// ignores), and the closing bracket, which the format lets a reader do
// without, is written when the process exits.
#ifndef VELKTHREAD_EVENT_LOG_H
#define VELKTHREAD_EVENT_LOG_H

#include <ucontext.h>

#include "velkthread.h"

namespace event_log {

// True once a log is open; never set while the variable is unset.
extern bool on;

// thread_libinit, before anything is printed: opens the log if the variable
// names a file. A file that cannot be opened (or is not a plain file, or has
// more than one name) ends the process with a message on stderr, status 1.
void open();

void record_piece(const char *piece);
void record_library_ready();
void record_lock_ready(const lock_t *lock);
void record_cond_ready(const cond_t *cond);
void record_created(ucontext_t *ctx);
void record_yield_alone();
void record_waitall_returns(int result);
void record_runs(ucontext_t *ctx);
void record_reclaims(ucontext_t *ctx);
void record_lock_taken(const lock_t *lock);
void record_unlocked(const lock_t *lock, const ucontext_t *holder);
void record_woken(const cond_t *cond, ucontext_t *sleeper);
void record_signal_lost(const cond_t *cond);
void record_fatal();
void record_fatal_message(const char *message);

// A trace piece, just before it is printed.
inline void piece(const char *text) {
    if (on) [[unlikely]] {
        record_piece(text);
    }
}

// The end of thread_libinit: the main thread's record exists.
inline void library_ready() {
    if (on) [[unlikely]] {
        record_library_ready();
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

// The watcher is about to switch to ctx (taken off the ready queue, or the
// main thread resumed because nothing is ready). How the previous context
// left the processor is read from its record when the watcher next does
// anything, so that giving up the processor needs no call of its own.
inline void runs(ucontext_t *ctx) {
    if (on) [[unlikely]] {
        record_runs(ctx);
    }
}

// The watcher is about to reclaim ctx, whose entry function has returned.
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

// The end of thread_unlock; holder is the lock's owner at its start (null if
// it was free): the lock is now free, or held by the waiter it was handed to.
inline void unlocked(const lock_t *lock, const ucontext_t *holder) {
    if (on) [[unlikely]] {
        record_unlocked(lock, holder);
    }
}

inline void woken(const cond_t *cond, ucontext_t *sleeper) {
    if (on) [[unlikely]] {
        record_woken(cond, sleeper);
    }
}

inline void signal_lost(const cond_t *cond) {
    if (on) [[unlikely]] {
        record_signal_lost(cond);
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
