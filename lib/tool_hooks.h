// Hooks that tell memory-checking tools and the race detector what the
// library does to stacks. Internal to the library.
//
// AddressSanitizer cannot see a swapcontext: it must be told the stack each
// switch goes to (announce_switch, on the old stack just before the switch)
// and that the switch has landed (complete_switch, on the new stack right
// after it). valgrind must be told where each heap stack lies while it is in
// use, or it takes every switch for a wild stack-pointer jump.
// ThreadSanitizer must see each context as a thread of its own, a fiber,
// and be told of every switch between them (switching_to) and of the
// orders the library's calls make between them (happens_before and
// happens_after).
//
// All compile to nothing when the tool is absent: the sanitizer hooks exist
// only in a build with that sanitizer, and the valgrind client requests cost
// a few instructions and do nothing outside valgrind.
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

#if defined(__SANITIZE_THREAD__)
#define VELKTHREAD_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VELKTHREAD_TSAN 1
#endif
#endif

#if defined(VELKTHREAD_ASAN)
#include <sanitizer/common_interface_defs.h>
#endif

#if defined(VELKTHREAD_TSAN)
#include <sanitizer/tsan_interface.h>

#include <cstdlib>

#include "thread_names.h"
// In both compilers' runtimes, though their header leaves them out: while a
// fiber's count of these is above zero, ThreadSanitizer records none of its
// memory accesses (malloc's and free's included).
extern "C" void __tsan_ignore_thread_begin(void);  // NOLINT(bugprone-reserved-identifier)
extern "C" void __tsan_ignore_thread_end(void);    // NOLINT(bugprone-reserved-identifier)
// A function with no ThreadSanitizer code at all, not even the entry and
// exit that keep its fiber's shadow call stack: one in which the fiber
// changes under it. Never inlined: an optimising Clang instruments the code
// it inlines into an instrumented caller, the attribute notwithstanding.
#if defined(__clang__)
#define VELKTHREAD_NO_TSAN_FRAME __attribute__((disable_sanitizer_instrumentation, noinline))
#else
#define VELKTHREAD_NO_TSAN_FRAME __attribute__((no_sanitize("thread"), noinline))
#endif
#else
#define VELKTHREAD_NO_TSAN_FRAME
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

// ---- Fibers and the library's orders (ThreadSanitizer) ------------------------
//
// Every context is a fiber: the main thread the kernel thread's own, the
// scheduler and each thread one made for it. A switch between them gives
// no order of its own (ThreadSanitizer's no-sync switch): accesses of two
// threads are ordered only by the library's calls, as real threads are,
//  - thread_create before the new thread's first step;
//  - a lock's release before the next step of its next holder, whether the
//    release hands the lock over or a later thread_lock finds it free;
//  - a signal before the next step of the thread it wakes;
//  - a thread's end before thread_waitall returns;
// and never by thread_yield, or by the turns the scheduler happens to give.
// Each context's record is where others order themselves before its next
// step (the creator, the releaser who hands it a lock, the signaller), and
// it takes that order whenever it resumes.
//
// The library's own memory (its records, queues and stacks, the event log,
// the stack mark, and the fields of the program's lock_t and cond_t) is out
// of ThreadSanitizer's sight: every call hides its accesses for as long as
// it runs (own_accesses), and the scheduler hides all of its own. Ordering
// them instead would not do: every switch passes through the scheduler,
// and an order from each context to the scheduler and on to the next would
// order every step of every thread after the steps before it, hiding every
// race. Nothing of the program's is hidden: the library reads no memory of
// the program's but those fields, and runs none of its code inside a call.

#if defined(VELKTHREAD_TSAN)
inline constexpr bool race_detector = true;
#else
inline constexpr bool race_detector = false;
#endif

// A fiber for a context that will run on a stack of its own, named as the
// tools name the context; nullptr without ThreadSanitizer.
inline void *fiber_made(const char *name) {
#if defined(VELKTHREAD_TSAN)
    void *fiber = __tsan_create_fiber(0);
    __tsan_set_fiber_name(fiber, name);
    return fiber;
#else
    (void)name;
    return nullptr;
#endif
}

// A fiber for the thread that will run entry(arg), named as the tools name
// it: "threadLockAB(0)" (thread_names.h).
inline void *thread_fiber_made(void (*entry)(void *), const void *arg) {
#if defined(VELKTHREAD_TSAN)
    char name[512];
    thread_names::name_of(name, sizeof name, entry, arg);
    return fiber_made(name);
#else
    (void)entry;
    (void)arg;
    return nullptr;
#endif
}

// The fiber of the code that calls, given a name: the main thread's.
inline void *fiber_of_caller(const char *name) {
#if defined(VELKTHREAD_TSAN)
    void *fiber = __tsan_get_current_fiber();
    __tsan_set_fiber_name(fiber, name);
    return fiber;
#else
    (void)name;
    return nullptr;
#endif
}

// A finished thread's fiber, from another one (the scheduler's).
inline void fiber_ended(void *fiber) {
#if defined(VELKTHREAD_TSAN)
    __tsan_destroy_fiber(fiber);
#else
    (void)fiber;
#endif
}

// Just before a switch to the context whose fiber this is. It keeps no
// frame: it would leave on another fiber than it came in on.
VELKTHREAD_NO_TSAN_FRAME inline void switching_to(void *fiber) {
#if defined(VELKTHREAD_TSAN)
    __tsan_switch_to_fiber(fiber, __tsan_switch_to_fiber_no_sync);
#else
    (void)fiber;
#endif
}

// The calling context's steps so far come before the steps of any context
// that calls happens_after(object) from then on.
inline void happens_before(const void *object) {
#if defined(VELKTHREAD_TSAN)
    __tsan_release(const_cast<void *>(object));
#else
    (void)object;
#endif
}

inline void happens_after(const void *object) {
#if defined(VELKTHREAD_TSAN)
    __tsan_acquire(const_cast<void *>(object));
#else
    (void)object;
#endif
}

#if defined(VELKTHREAD_TSAN)
// How many sections of the fiber that runs now are open. ThreadSanitizer
// keeps a count of its own for each fiber, but does not tell it, and a
// fiber or the process must not end with one open; so the count of the
// fiber that leaves is kept across each switch (sections_open,
// sections_resumed) and that of the process's last fiber closed before it
// ends inside a call (close_sections_at_exit).
inline int open_sections = 0;
#endif

// From here to the end of the scope, the calling fiber's accesses are the
// library's own (see above). Sections nest, and a section that switches
// away is closed when its context, resumed, leaves it.
struct [[maybe_unused]] own_accesses {
#if defined(VELKTHREAD_TSAN)
    own_accesses() {
        __tsan_ignore_thread_begin();
        open_sections++;
    }
    ~own_accesses() {
        open_sections--;
        __tsan_ignore_thread_end();
    }
    own_accesses(const own_accesses &) = delete;
    own_accesses &operator=(const own_accesses &) = delete;
#endif
};

// The same, for the rest of the calling fiber's life: the scheduler's. (A
// thread's fiber, which ends, closes its sections first.)
inline void own_accesses_from_now() {
#if defined(VELKTHREAD_TSAN)
    __tsan_ignore_thread_begin();
    open_sections++;
#endif
}

// The open sections of the fiber that switches away, to give
// sections_resumed when it is switched back to (0: a fiber's first step).
// Outside every section, so unseen by ThreadSanitizer.
VELKTHREAD_NO_TSAN_FRAME inline int sections_open() {
#if defined(VELKTHREAD_TSAN)
    return open_sections;
#else
    return 0;
#endif
}

VELKTHREAD_NO_TSAN_FRAME inline void sections_resumed(int open) {
#if defined(VELKTHREAD_TSAN)
    open_sections = open;
#else
    (void)open;
#endif
}

// thread_libinit, first thing: closes, at exit, the sections open in the
// fiber the process ends on, when it ends inside a call (misuse, exhausted
// memory). Registered before the library's other exit handlers, it runs
// after them, and before ThreadSanitizer's own, which was registered
// before the program started.
inline void close_sections_at_exit() {
#if defined(VELKTHREAD_TSAN)
    static const bool registered = std::atexit([] {
                                       while (open_sections > 0) {
                                           open_sections--;
                                           __tsan_ignore_thread_end();
                                       }
                                   }) == 0;
    (void)registered;
#endif
}

}  // namespace tool_hooks

#endif  // VELKTHREAD_TOOL_HOOKS_H
