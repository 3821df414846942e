// Where every context's stack lies, and the guard below it. Internal to the
// library.
//
// A stack is the top STACKSIZE (stack_size) bytes of a block from Malloc,
// and right below it, inside the same block, lie guard pages that nobody may
// read or write (PROT_NONE): the block's lowest whole pages. A frame that reaches
// below the stack faults there, and the fault handler of stack_guard.h
// reports the overflow, whatever the frame left unwritten above the place it
// touched. The guard is larger than one page because a frame may leave
// kilobytes unwritten and touch memory further down first: fprintf to an
// unbuffered stream keeps an 8 KiB buffer in its frame, and the largest
// frame of glibc 2.36 (which, like most programs, is built without stack
// clash protection, so no frame probes its pages) is 33 KiB. A frame that
// leaves more than the whole guard unwritten can still reach memory below it
// unseen.
//
//   block (Malloc)                                            ss_sp + ss_size
//   | up to 4080 bytes | guard: guard_size bytes | the stack: STACKSIZE bytes |
//   ^ ss_sp, the block's start                  ^ stack_bottom()
//
// The context's uc_stack describes the block from its start (so that free
// and valgrind's leak check find the block's own address in the record) to
// the top of the stack, which makecontext takes from it. What is told to
// the tools (AddressSanitizer's switches, valgrind's stack registration) is
// the stack alone, without the guard.
//
// A guard takes two system calls (one mprotect to put it in force, one to
// give it back before the block is freed), which cost more than the rest of
// a thread's creation and reclaim, and it splits the block's mapping in
// three, taking two of the vm.max_map_count mappings a process may have. So
// a stack whose thread has ended is kept, guard and all, for the next
// context, up to kept_limit of them. Where the kernel refuses a guard (the
// mappings are used up: some 32,000 threads at once), the stack has none:
// its lowest stack_guard::stack_mark_size bytes then hold the mark of
// stack_guard.h, and the library says so on standard error, once.
#ifndef VELKTHREAD_THREAD_STACKS_H
#define VELKTHREAD_THREAD_STACKS_H

#include <signal.h>

#include <cstddef>

namespace thread_stacks {

// Bytes of every context's stack: the library's STACKSIZE.
constexpr std::size_t stack_size = 262144;

// The processor's page, the unit that mprotect guards (x86-64 has no other
// base page size; platform.h).
constexpr std::size_t page_size = 4096;

// Bytes of guard below every stack: more than any frame of the C library.
constexpr std::size_t guard_size = std::size_t{64} * 1024;

// Stacks of ended threads kept for the next contexts: enough for the threads
// a program typically has at once, and at most about 40 MiB of address space.
// (glibc keeps its threads' stacks the same way, up to 40 MiB.)
constexpr std::size_t kept_limit = 128;

// The lowest byte of the stack that `stack` (a context's uc_stack) describes.
inline unsigned char *stack_bottom(const stack_t &stack) {
    return static_cast<unsigned char *>(stack.ss_sp) + stack.ss_size - stack_size;
}

// Gives *stack a block: a kept one, or a new one from Malloc whose guard it
// puts in force. Returns whether the stack has its guard (false where the
// kernel refused it: then the caller writes the mark).
bool allocate(stack_t *stack);

// Takes back the block *stack describes, whose thread has ended (guarded: as
// allocate returned): kept, or, its guard given back, freed. Leaves *stack
// empty.
void release(stack_t *stack, bool guarded);

}  // namespace thread_stacks

#endif  // VELKTHREAD_THREAD_STACKS_H
