// The check that no thread has gone past the bottom of its stack. Internal
// to the library.
//
// A thread's stack is a heap block with no guard below it: a thread that
// overflows it writes into whatever lies there, often its own record and then
// the top of another thread's stack. So the lowest stack_mark_size bytes of
// every thread's stack hold a mark, and before a thread gives up the
// processor, and when it has ended, the library checks that its frames are
// above the mark and the mark is unchanged. Otherwise the thread went past
// its stack: the process ends before any other context runs, so the damage
// is never taken for a result. An overflow that jumps over the mark without
// writing it (a frame larger than the mark whose bytes there stay unwritten)
// and comes back above it before the thread next gives up the processor is
// not seen.
#ifndef VELKTHREAD_STACK_GUARD_H
#define VELKTHREAD_STACK_GUARD_H

#include <ucontext.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform.h"
#include "velkthread.h"

namespace stack_guard {

constexpr std::size_t stack_mark_size = 16;
constexpr std::uint64_t stack_mark_word =
    0x6b72'616d'6b63'6174;  // any value unlikely to be written by chance

// context_alloc, for every context it makes: bottom is the stack's lowest byte.
inline void write_stack_mark(void *bottom) {
    const std::uint64_t words[2] = {stack_mark_word, stack_mark_word};
    std::memcpy(bottom, words, sizeof words);
}

// Where a context's mark is: in the lowest bytes of a thread's stack. The
// main thread has none (it runs on the process's own stack, which the system
// guards), nor has a finished thread, whose stack is freed.
inline const unsigned char *stack_mark_of(const ucontext_t *ctx) {
    return ctx == master ? nullptr : static_cast<const unsigned char *>(ctx->uc_stack.ss_sp);
}

// The running thread's mark and number, copied from its record by the
// watcher before it switches to the thread. An overflow writes first into
// what lies right below the stack, which is often the thread's own record,
// so the checks read these copies, never the record. (Hidden, as the
// library's own definitions are: so the watcher writes them directly.)
[[gnu::visibility("hidden")]] extern const unsigned char *running_stack_mark;
[[gnu::visibility("hidden")]] extern unsigned long running_number;

// Called by the running context as it gives up the processor, first thing
// (before anything allocates or frees). Out of line, so that the library
// calls that give up the processor keep the shape they had without it.
void check_stack();

// Called by the watcher for the thread whose entry function has just
// returned, before it reads the thread's record or frees anything. Out of
// line, like check_stack.
void check_ended_stack();

}  // namespace stack_guard

#endif  // VELKTHREAD_STACK_GUARD_H
