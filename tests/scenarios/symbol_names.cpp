// See symbol_names.h.
#include "symbol_names.h"

#include "velkthread.h"

namespace {

// A symbol is its label's text. GCC writes the label into its assembly as
// it is, where a name of such characters must stand in quotes; Clang quotes
// it itself, and would keep quotes given here as part of the name.
#if defined(__clang__)
#define SYMBOL(text) text
#else
#define SYMBOL(text) "\"" text "\""
#endif

// After each thread's last call: so that the call is no jump, and the
// thread's frame stays on its stack, below the library call's.
inline void keep_frame() {
    asm volatile("");
}

// "\xe9" alone is é in Latin-1, and no UTF-8.
lock_t guard __asm__(SYMBOL("guard\xe9"));
cond_t ready_to_go __asm__(SYMBOL("ready\u202eog"));

void sleeper(void *arg) __asm__(SYMBOL("threadTitle\033]0;owned\007"));
void sleeper(void * /*arg*/) {
    thread_lock(&guard);
    thread_wait(&guard, &ready_to_go);
    keep_frame();
}

void holder(void *arg) __asm__(SYMBOL("threadHolds\u202esdrawkcab"));
void holder(void * /*arg*/) {
    thread_lock(&guard);
}

void blocker(void *arg) __asm__(SYMBOL("threadLatin\xe9"));
void blocker(void * /*arg*/) {
    thread_lock(&guard);
    keep_frame();
}

}  // namespace

entry_function sleeper_with_controls() {
    return sleeper;
}

entry_function holder_reversed() {
    return holder;
}

entry_function blocker_not_utf8() {
    return blocker;
}

void set_up_symbol_locks() {
    thread_lock_init(&guard);
    thread_cond_init(&ready_to_go);
}
