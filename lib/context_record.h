// What the library knows about each context, in one place. Internal to the
// library.
//
// Programs, queues and locks know a context only by its ucontext_t. The
// library keeps the rest beside it: context_alloc allocates a context_record
// whose first member is the ucontext_t it hands out, so the address a
// program sees is the record's own address; the scheduler's ucontext_t is the
// exported variable bigbrother, so its facts live beside it in scheduler_info.
// info_of() finds a context's facts from its ucontext_t.
//
// Every context_info the library keeps is on one list, in creation order:
// the scheduler's (which heads it), the main thread's, then each thread's. A
// thread's leaves the list when its record is freed, so an address that is
// not on the list is not a context (any more). Debuggers read these records
// by field name.
#ifndef VELKTHREAD_CONTEXT_RECORD_H
#define VELKTHREAD_CONTEXT_RECORD_H

#include <ucontext.h>

#include "platform.h"  // x86-64 glibc: the sizes below are its
#include "tool_hooks.h"
#include "velkthread.h"
#include "vocabulary.h"

namespace velkthread {

using entry_function = void (*)(void *);

// The fields are ordered so that no padding lies between them: see the size
// of context_record below.
struct context_info {
    // The context's own ucontext_t: the record's first member, or bigbrother.
    ucontext_t *context;
    // The thread's entry function and the argument it was given, as passed
    // to thread_create; null for the main thread and the scheduler.
    entry_function entry;
    void *arg;
    // The lock_t (blocked) or cond_t (sleeping) the context waits on; null
    // in every other state.
    const void *waits_for;
    // Neighbours on the list of every context, in creation order (circular,
    // through scheduler_info).
    context_info *previous;
    context_info *next;
    // Position in creation order, never reused: 0 the scheduler, 1 the main
    // thread, then 2, 3, ... for the threads in the order thread_create made
    // them. (32 bits: a program would have to create a thread every
    // microsecond for over an hour to run out.)
    unsigned number;
    // How many locks name this context their owner. A thread that finishes
    // with any keeps its record (not its stack), so that no later context
    // can be taken for their holder.
    unsigned locks_held;
    // valgrind's id for the context's stack while it is registered; 0
    // outside valgrind.
    unsigned valgrind_stack_id;
    // What the context is doing (vocabulary.h), changed only by move() in
    // velkthread.cpp, as the rules of state_changes.h allow.
    context_state state;
    // Whether guard pages lie below the context's stack (thread_stacks.h);
    // false where the kernel refused them, and then the stack's lowest bytes
    // hold a mark (stack_guard.h). Set with the stack.
    bool stack_guarded;
#if defined(VELKTHREAD_TSAN)
    // Its ThreadSanitizer fiber (tool_hooks.h), from when it is given
    // something to run until its stack is freed; only in a build with the
    // race detector.
    void *fiber = nullptr;
#endif
};

// A context made by context_alloc: the main thread and every thread.
struct context_record {
    ucontext_t context;  // first: its address is the record's address
    context_info info;
};

// glibc's malloc serves blocks of up to 1032 bytes (on 64-bit platforms) from
// a per-thread cache, in a few instructions; larger ones go through its bins,
// on the way in and on the way out. A record within that size keeps
// thread_create and the reclaim of a thread off the bins. The ucontext_t
// takes 968 of the bytes, so the library's facts get 64, and what the
// ucontext_t already says is not kept twice: where a thread's stack begins,
// for one, follows from its uc_stack (stack_bottom in thread_stacks.h).
// (Under ThreadSanitizer malloc is the sanitizer's own, and the record keeps
// its fiber too.)
static_assert(tool_hooks::race_detector || sizeof(context_record) <= 1032,
              "a context record must stay within glibc's per-thread cache");

// The scheduler's facts, beside bigbrother; the head of the list of every
// context.
extern context_info scheduler_info;

// A context's facts, from the ucontext_t the library handed out.
inline context_info *info_of(ucontext_t *ctx) {
    if (ctx == &bigbrother) {
        return &scheduler_info;
    }
    // Every other context was made by context_alloc, as the first member of
    // a record: the two share an address.
    return &static_cast<context_record *>(static_cast<void *>(ctx))->info;
}

inline const context_info *info_of(const ucontext_t *ctx) {
    return info_of(const_cast<ucontext_t *>(ctx));
}

// A context's ThreadSanitizer fiber; nullptr, and nowhere kept, without the
// race detector.
inline void *fiber_of(const context_info *info) {
#if defined(VELKTHREAD_TSAN)
    return info->fiber;
#else
    (void)info;
    return nullptr;
#endif
}

inline void set_fiber(context_info *info, void *fiber) {
#if defined(VELKTHREAD_TSAN)
    info->fiber = fiber;
#else
    (void)info;
    (void)fiber;
#endif
}

}  // namespace velkthread

#endif  // VELKTHREAD_CONTEXT_RECORD_H
