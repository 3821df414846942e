// The checks that no thread goes past the bottom of its stack. Internal to
// the library.
//
// Below every thread's stack lie guard pages (thread_stacks.h): a frame that
// reaches below the stack faults there, and the handler installed here
// reports it. A frame that leaves the whole guard unwritten and touches what
// lies below it (an array larger than the guard, never written) can still
// come back unseen; one that calls the library from down there does not: a
// thread that gives up the processor must have its stack pointer within its
// stack.
//
// Where the kernel refused the guard, the lowest stack_mark_size bytes of the
// stack are reserved instead: they hold a mark, a pattern that no frame may
// change. A frame writes a few words (a return address, saved registers, the
// locals it uses) and leaves the rest of its bytes as they were, so an
// overflow that goes past the bottom leaves its traces in the mark unless one
// frame leaves a span longer than the whole mark unwritten. The dynamic
// linker's resolver, which runs on the stack of a thread that makes its
// first call of a function from a shared library, needs about 3 KiB below
// the caller and leaves up to 512 bytes unwritten (the parts of its register
// save area not in use); printf's frame leaves 1,008 (glibc 2.36, a processor
// with AVX-512). The mark is larger than both; fprintf's to an unbuffered
// stream, about 8 KiB, is not.
//
// What is checked, for the thread the scheduler last switched to:
//  - whenever it gives up the processor: its stack pointer lies within its
//    stack (above its mark, with room for the switch, where it has one), and
//    its mark is unchanged;
//  - when it has ended: its mark, unchanged;
//  - when the process exits from it: its stack pointer lies within its stack
//    (above its mark, where it has one), and its mark is unchanged;
//  - when a fatal signal arrives: the fault lies in its guard, its stack
//    pointer lies below its stack (or its mark), or its mark has changed.
// A thread that went past its stack ends the process with "error: thread
// stack overflow in thread N" on standard error, status 1, before any other
// context runs, so the damage is never taken for a result.
#ifndef VELKTHREAD_STACK_GUARD_H
#define VELKTHREAD_STACK_GUARD_H

#include <ucontext.h>

#include <cstddef>
#include <cstdint>

#include "platform.h"
#include "thread_stacks.h"
#include "velkthread.h"

namespace stack_guard {

// The bytes at the bottom of a stack without a guard that hold the mark: a
// thread may use STACKSIZE - stack_mark_size bytes of such a stack, the
// frames of the library calls it makes included.
constexpr std::size_t stack_mark_size = 1024;

// context_alloc, for a context whose stack has no guard: bottom is the
// stack's lowest byte.
void write_stack_mark(void *bottom);

// The stack and number of the thread the scheduler last switched to, copied
// from its record by the scheduler before it switches (note_running). An
// overflow of a stack without a guard writes first into what lies right below
// it, which is often the thread's own record, so the checks read these
// copies, never the record. (Hidden, as the library's own definitions are:
// so the scheduler writes them directly.)
//  - running_stack_bottom: the stack's lowest byte; 0 for the main thread,
//    which runs on the process's own stack (the system guards it), and once
//    the thread has ended;
//  - running_stack_mark: the mark, at the stack's bottom, where the stack has
//    no guard; null where it has one, and where running_stack_bottom is 0;
//  - running_number: the context's number (0 for the main thread).
[[gnu::visibility("hidden")]] extern std::uintptr_t running_stack_bottom;
[[gnu::visibility("hidden")]] extern const unsigned char *running_stack_mark;
[[gnu::visibility("hidden")]] extern unsigned long running_number;

// Where the mark of ctx's stack is (guarded: whether the stack has its
// guard): at the bottom of a thread's stack that has no guard. The main
// thread has none, nor has a finished thread, whose stack is taken back.
inline const unsigned char *stack_mark_of(const ucontext_t *ctx, bool guarded) {
    return ctx == master || guarded ? nullptr : thread_stacks::stack_bottom(ctx->uc_stack);
}

// The scheduler, as it switches to ctx: guarded is whether ctx's stack has
// its guard, number its number.
inline void note_running(const ucontext_t *ctx, bool guarded, unsigned number) {
    running_stack_bottom =
        ctx == master ? 0 : reinterpret_cast<std::uintptr_t>(thread_stacks::stack_bottom(ctx->uc_stack));
    running_stack_mark = stack_mark_of(ctx, guarded);
    running_number = number;
}

// Called by the running context as it gives up the processor, first thing
// (before anything allocates or frees). Out of line, so that each library
// call that gives up the processor gains one call, not the check's loop.
void check_stack();

// Called by the scheduler for the thread whose entry function has just
// returned, before it reads the thread's record or frees anything; then it
// forgets the thread's stack, which is about to be taken back.
void check_ended_stack();

// thread_libinit: checks the running thread's stack when the process exits,
// and watches for the fatal signals that an overflow causes (faults, and
// malloc's abort on the heap it damaged). Where the program has a handler of
// its own for one, or under AddressSanitizer (which handles the faults and
// reports an overflow itself), nothing is installed for it.
void watch_for_overflow();

// Whether the thread the scheduler last switched to went past its stack: its
// mark changed, fault_address (0 where the signal is no fault) lies in its
// guard, or sp, the stack pointer of the code that executes, lies below the
// part of the stack a thread may use while that thread executes. For the
// signal handler: reads only the copies above, the mark and the scheduler's
// record.
bool overflowed(std::uintptr_t sp, std::uintptr_t fault_address);

// Ends the process for the overflow of the thread the scheduler last switched
// to, with as little as possible: memory may be damaged, even the stdout
// buffer, and the thread's stack is not to be trusted, so a plain write and
// _exit. Async-signal-safe.
[[noreturn]] void report_overflow();

}  // namespace stack_guard

#endif  // VELKTHREAD_STACK_GUARD_H
