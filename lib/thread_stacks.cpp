// The stacks' blocks, their guards, and the stacks kept (thread_stacks.h).
#include "thread_stacks.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "queue.h"
#include "tool_hooks.h"

#if defined(VELKTHREAD_ASAN)
#include "context_record.h"
#endif

namespace thread_stacks {

namespace {

// Malloc's blocks are aligned to 16 bytes, so a block's lowest whole page
// begins at most this far into it.
constexpr std::size_t alignment_slack = page_size - 16;

constexpr std::size_t block_size = alignment_slack + guard_size + stack_size;

unsigned char *guard_of(void *block) {
    const auto start = reinterpret_cast<std::uintptr_t>(block);
    return reinterpret_cast<unsigned char *>((start + page_size - 1) & ~(page_size - 1));
}

// The blocks of ended threads' stacks, guards in force, the most recently
// kept last: it is the likeliest to be in the caches still.
void *kept[kept_limit];
std::size_t kept_count = 0;

bool refusal_said = false;

void say_refused(int error) {
    if (refusal_said) {
        return;
    }
    refusal_said = true;
    std::fprintf(
        stderr,
        "velkthread: the kernel refused a guard page below a thread's stack (mprotect: %s), as it does "
        "once the process has all the memory mappings vm.max_map_count allows (each guard takes two): "
        "such stacks are checked only by a mark at their bottom, and an overflow that jumps over the "
        "mark may go unseen\n",
        std::strerror(error));
}

#if defined(VELKTHREAD_ASAN)

// LeakSanitizer reads every block it can reach, guards included, and ends
// with a fault at the first; it runs at exit, after every exit handler of
// the library (it registers its own before main). So this one gives every
// guard back first: those of the kept stacks, and those of every context's
// stack (a guard the kernel refused is writable already, and mprotect leaves
// it as it is).
void open_guards() {
    for (std::size_t i = 0; i < kept_count; i++) {
        mprotect(guard_of(kept[i]), guard_size, PROT_READ | PROT_WRITE);
    }
    const velkthread::context_info *info = &velkthread::scheduler_info;
    do {
        if (void *block = info->context->uc_stack.ss_sp) {
            mprotect(guard_of(block), guard_size, PROT_READ | PROT_WRITE);
        }
        info = info->next;
    } while (info != &velkthread::scheduler_info);
}

bool guards_opened_at_exit = false;

#endif

}  // namespace

bool allocate(stack_t *stack) {
#if defined(VELKTHREAD_ASAN)
    if (!guards_opened_at_exit) {
        guards_opened_at_exit = true;
        std::atexit(open_guards);
    }
#endif
    void *block = nullptr;
    bool guarded = true;
    if (kept_count > 0) {
        block = kept[--kept_count];
    } else {
        block = Malloc(block_size);
        guarded = mprotect(guard_of(block), guard_size, PROT_NONE) == 0;
        if (!guarded) {
            say_refused(errno);
        }
    }
    stack->ss_sp = block;
    stack->ss_size =
        static_cast<std::size_t>(guard_of(block) + guard_size - static_cast<unsigned char *>(block)) +
        stack_size;
    return guarded;
}

void release(stack_t *stack, bool guarded) {
    void *block = stack->ss_sp;
    stack->ss_sp = nullptr;
    stack->ss_size = 0;
    if (guarded && kept_count < kept_limit) {
        kept[kept_count++] = block;
    } else if (!guarded || mprotect(guard_of(block), guard_size, PROT_READ | PROT_WRITE) == 0) {
        std::free(block);
    }
    // Else the guard stays, and so does the block: malloc must never hand
    // out memory that cannot be written. (The guard is a mapping of its own,
    // given back its access whole, which takes no new mapping: not expected.)
}

}  // namespace thread_stacks
