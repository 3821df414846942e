// Hooks that tell memory-checking tools what the library does to stacks.
// Internal to the library.
//
// AddressSanitizer cannot see a swapcontext: it must be told the stack each
// switch goes to (announce_switch, on the old stack just before the switch)
// and that the switch has landed (complete_switch, on the new stack right
// after it). valgrind must be told where each heap stack lies while it is in
// use, or it takes every switch for a wild stack-pointer jump.
//
// Both compile to nothing when the tool is absent: the sanitizer hooks exist
// only in an AddressSanitizer build, and the valgrind client requests cost a
// few instructions and do nothing outside valgrind.
#ifndef VELKTHREAD_TOOL_HOOKS_H
#define VELKTHREAD_TOOL_HOOKS_H

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#define VELKTHREAD_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELKTHREAD_ASAN 1
#endif
#endif

#if defined(VELKTHREAD_ASAN)
#include <sanitizer/common_interface_defs.h>
#endif

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#define VELKTHREAD_VALGRIND 1
#endif

namespace tool_hooks {

// ---- Switches (AddressSanitizer) -------------------------------------------

// Before a switch to the stack [bottom, bottom + size). fake_stack keeps the
// leaving context's fake stack; pass nullptr when that context never runs
// again (a thread whose entry function has returned), so it is destroyed.
inline void announce_switch(void **fake_stack, const void *bottom, size_t size) {
#if defined(VELKTHREAD_ASAN)
    __sanitizer_start_switch_fiber(fake_stack, bottom, size);
#else
    (void)fake_stack;
    (void)bottom;
    (void)size;
#endif
}

// First thing on the stack that was switched to. fake_stack is what
// announce_switch saved when this context last left (nullptr on its first
// run). When from_bottom and from_size are given they receive the stack that
// was left. (Only the AddressSanitizer build writes through from_size, so it
// cannot point to const.)
// NOLINTBEGIN(readability-non-const-parameter)
inline void complete_switch(void *fake_stack, const void **from_bottom = nullptr,
                            size_t *from_size = nullptr) {
#if defined(VELKTHREAD_ASAN)
    __sanitizer_finish_switch_fiber(fake_stack, from_bottom, from_size);
#else
    (void)fake_stack;
    (void)from_bottom;
    (void)from_size;
#endif
}
// NOLINTEND(readability-non-const-parameter)

// ---- Heap stacks (valgrind) ------------------------------------------------

// Registers the stack [stack, stack + size) and returns valgrind's id for it,
// which the context's record keeps until stack_released; 0 outside valgrind.
inline unsigned stack_allocated(void *stack, size_t size) {
#if defined(VELKTHREAD_VALGRIND)
    if (RUNNING_ON_VALGRIND) {
        return VALGRIND_STACK_REGISTER(stack, static_cast<char *>(stack) + size);
    }
#else
    (void)stack;
    (void)size;
#endif
    return 0;
}

inline void stack_released(unsigned id) {
#if defined(VELKTHREAD_VALGRIND)
    if (RUNNING_ON_VALGRIND) {
        VALGRIND_STACK_DEREGISTER(id);
    }
#else
    (void)id;
#endif
}

}  // namespace tool_hooks

#endif  // VELKTHREAD_TOOL_HOOKS_H
