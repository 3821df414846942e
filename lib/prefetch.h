// Warming up the next context. Internal to the library.
//
// With thousands of threads, the context a switch resumes was last touched
// thousands of switches ago: its record and the top of its stack are in no
// cache and their pages in no TLB, and swapcontext would stall on each line
// it loads from them. The library knows which context runs next long before
// it switches to it, so it starts those loads early: Dequeue loads the record
// of the context behind the one it returns, a whole turn of the queue ahead;
// the scheduler, as soon as control comes back to it, loads the top of the
// stack of the context it will resume, and the trace piece it prints and the
// system call inside swapcontext give those lines time to land; it loads the
// mark at the bottom of that stack too, where the stack has one, which the
// check of the stack reads when the context next gives up the processor. A prefetch changes nothing
// and cannot fault; what these read to find the addresses (a queue node, a
// stack's bottom, a saved stack pointer) is live memory the library owns.
#ifndef VELKTHREAD_PREFETCH_H
#define VELKTHREAD_PREFETCH_H

#include <ucontext.h>

#include <cstddef>

#include "context_record.h"
#include "platform.h"
#include "stack_guard.h"

namespace prefetch {

constexpr ptrdiff_t kCacheLine = 64;

// The parts of a record that a switch to its context reads: where its stack
// lies, the registers swapcontext saved, its signal mask and its
// floating-point environment (fnstenv's 28 bytes at the start of the
// floating-point area), then the library's facts.
//
// Always inlined: GCC finds that a function doing nothing but prefetches has
// no effect, and drops the calls of one it did not inline.
[[gnu::always_inline]] inline void prefetch_record(ucontext_t *ctx) {
    const auto *first = reinterpret_cast<const char *>(&ctx->uc_stack);
    const auto *last = reinterpret_cast<const char *>(&ctx->__fpregs_mem) + 28;
#pragma GCC unroll 8
    for (const char *line = first; line < last; line += kCacheLine) {
        __builtin_prefetch(line);
    }
    __builtin_prefetch(last - 1);
    // Not info_of(): the scheduler is never on a queue.
    const auto *info = reinterpret_cast<const char *>(
        &static_cast<velkthread::context_record *>(static_cast<void *>(ctx))->info);
    __builtin_prefetch(info);
    __builtin_prefetch(info + sizeof(velkthread::context_info) - 1);
}

// The parts of a parked context's stack that it uses next: above the stack
// pointer it saved, the frames it returns through; below it, where
// swapcontext pushes the address it returns to and where the context's next
// library call prints its trace piece (stdio's fwrite and fflush take about
// 240 bytes of stack); and its mark, 16 lines, where it has one. The saved
// stack pointer, the stack's bottom and whether it has a guard are read from
// the record, which Dequeue prefetched a turn ago.
constexpr ptrdiff_t kStackLinesBelow = 5;
constexpr ptrdiff_t kStackLinesAbove = 3;

[[gnu::always_inline]] inline void prefetch_stack(const ucontext_t *ctx) {
    const auto *top = reinterpret_cast<const char *>(ctx->uc_mcontext.gregs[REG_RSP]);
#pragma GCC unroll 8
    for (ptrdiff_t line = -kStackLinesBelow; line < kStackLinesAbove; line++) {
        __builtin_prefetch(top + line * kCacheLine, 1);
    }
    const unsigned char *mark = stack_guard::stack_mark_of(ctx, velkthread::info_of(ctx)->stack_guarded);
    if (mark != nullptr) {
#pragma GCC unroll 16
        for (ptrdiff_t line = 0; line < static_cast<ptrdiff_t>(stack_guard::stack_mark_size);
             line += kCacheLine) {
            __builtin_prefetch(mark + line);
        }
    }
}

}  // namespace prefetch

#endif  // VELKTHREAD_PREFETCH_H
