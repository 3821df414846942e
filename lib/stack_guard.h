// The check that no thread goes past the bottom of its stack. Internal to
// the library.
//
// A thread's stack is a heap block with no guard below it: a thread that
// overflows it writes into whatever lies there, often its own record and then
// the top of another thread's stack, and nothing faults. (A guard page would
// cost two system calls per thread and split a heap mapping in three, and
// 100,000 threads would then need more mappings than vm.max_map_count
// allows.) So the lowest stack_mark_size bytes of every thread's stack are
// reserved: they hold a mark, a pattern that no frame may change. A frame
// writes a few words (a return address, saved registers, the locals it uses)
// and leaves the rest of its bytes as they were, so an overflow that goes
// past the bottom leaves its traces in the mark unless one frame leaves a
// span longer than the whole mark unwritten. The dynamic linker's resolver,
// which runs on the stack of a thread that makes its first call of a function
// from a shared library, needs about 3 KiB below the caller and leaves up to
// 512 bytes unwritten (the parts of its register save area not in use);
// printf's frame leaves 1,008 (glibc 2.36, a processor with AVX-512). The
// mark is larger than both.
//
// The mark is checked, whole, whenever its thread gives up the processor
// (and its stack pointer must be above the mark, with room for the switch),
// when the thread has ended, when the process exits from a thread, and when
// a fatal signal arrives. A thread that went past its stack ends the process
// with "error: thread stack overflow in thread N" on standard error, status
// 1, before any other context runs, so the damage is never taken for a
// result. An overflow that comes back and makes neither check fail (one frame
// larger than the mark that leaves its bytes there unwritten, such as
// fprintf's to an unbuffered stream, about 8 KiB) is not seen, unless what it
// damaged makes the program fault.
#ifndef VELKTHREAD_STACK_GUARD_H
#define VELKTHREAD_STACK_GUARD_H

#include <ucontext.h>

#include <cstddef>
#include <cstdint>

#include "platform.h"
#include "velkthread.h"

namespace stack_guard {

// The bytes at the bottom of every thread's stack that hold the mark: a
// thread may use STACKSIZE - stack_mark_size bytes of its stack, the frames
// of the library calls it makes included.
constexpr std::size_t stack_mark_size = 1024;

// context_alloc, for every context it makes: bottom is the stack's lowest
// byte. (The mark lies in the first page of a stack that is a mapping of its
// own, which malloc has touched already for its header, so it costs no
// memory; a heap stack's mark can reach into a second page.)
void write_stack_mark(void *bottom);

// Where a context's mark is: in the lowest bytes of a thread's stack. The
// main thread has none (it runs on the process's own stack, which the system
// guards), nor has a finished thread, whose stack is freed.
inline const unsigned char *stack_mark_of(const ucontext_t *ctx) {
    return ctx == master ? nullptr : static_cast<const unsigned char *>(ctx->uc_stack.ss_sp);
}

// The mark and number of the thread the scheduler last switched to (null, 0
// for the main thread, and once that thread's stack is freed), copied from
// its record by the scheduler before it switches. An overflow writes first into
// what lies right below the stack, which is often the thread's own record,
// so the checks read these copies, never the record. (Hidden, as the
// library's own definitions are: so the scheduler writes them directly.)
[[gnu::visibility("hidden")]] extern const unsigned char *running_stack_mark;
[[gnu::visibility("hidden")]] extern unsigned long running_number;

// Called by the running context as it gives up the processor, first thing
// (before anything allocates or frees). Out of line, so that each library
// call that gives up the processor gains one call, not the check's loop.
void check_stack();

// Called by the scheduler for the thread whose entry function has just
// returned, before it reads the thread's record or frees anything; then it
// forgets the mark, whose stack is about to be freed.
void check_ended_stack();

// thread_libinit: checks the running thread's mark when the process exits,
// and watches for the fatal signals that an overflow causes (faults, and
// malloc's abort on the heap it damaged). Where the program has a handler of
// its own for one, or under AddressSanitizer (which handles the faults and
// reports an overflow itself), nothing is installed for it.
void watch_for_overflow();

// Whether the thread the scheduler last switched to went past its stack: its
// mark changed, or sp, the stack pointer of the code that executes, lies
// below the part of the stack a thread may use while that thread executes.
// For the signal handler: reads only the copies above, the mark and the
// scheduler's record.
bool overflowed(std::uintptr_t sp);

// Ends the process for the overflow of the thread the scheduler last switched
// to, with as little as possible: memory may be damaged, even the stdout
// buffer, and the thread's stack is not to be trusted, so a plain write and
// _exit. Async-signal-safe.
[[noreturn]] void report_overflow();

}  // namespace stack_guard

#endif  // VELKTHREAD_STACK_GUARD_H
