// Scenarios for the gdb sessions (tests/gdb/), each in a process of its own:
// locks and conditions kept where the demonstration programs keep none, a
// lock whose holder has finished (both end with thread_waitall returning
// -1), and threads, a lock and a condition whose symbols hold what a
// terminal must not be shown as it is.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "scenario.h"
#include "symbol_names.h"
#include "velkthread.h"

namespace {

void *id_arg(std::uintptr_t id) {
    return reinterpret_cast<void *>(id);
}

// The sessions stop on the line after the call, once it has returned.
void wait_and_report() {
    const int result = thread_waitall();
    std::printf("waitall returned %d\n", result);
}

// ---- A lock whose holder has finished (L) -----------------------------------

void holdAndReturn(void * /*unused*/) {
    thread_lock(&L);
}

void blockOnL(void * /*unused*/) {
    thread_lock(&L);
    std::printf("not reached\n");
}

void finished_holder() {
    thread_libinit();
    thread_lock_init(&L);
    thread_create(holdAndReturn, id_arg(0));
    thread_create(blockOnL, id_arg(1));
    wait_and_report();
}

// ---- Locks and conditions kept where no global of their type is -----------

struct Account {
    long balance;
    lock_t guard;
};

struct Shelf {
    cond_t restocked;
    lock_t locks[2];
};

Account account;
Shelf shelves[2];
lock_t *heap_lock;  // on the heap: no variable holds the lock itself

// One waiter for each lock, by its argument.
lock_t *waited_lock(std::uintptr_t which) {
    switch (which) {
        case 0:
            return &account.guard;
        case 1:
            return &shelves[1].locks[0];
        default:
            return heap_lock;
    }
}

// Takes every lock, then sleeps on a condition nobody signals.
void holdAll(void * /*unused*/) {
    for (std::uintptr_t which = 0; which < 3; which++) {
        thread_lock(waited_lock(which));
    }
    account.balance++;
    thread_lock(&shelves[0].locks[1]);
    thread_wait(&shelves[0].locks[1], &shelves[0].restocked);
    std::printf("not reached\n");
}

void waitForLock(void *arg) {
    thread_lock(waited_lock(reinterpret_cast<std::uintptr_t>(arg)));
    std::printf("not reached\n");
}

// A lock of a function's own: the first thread sets it up and holds it
// while it blocks on account.guard; the second blocks on it.
void useTally(void *arg) {
    static lock_t tally;
    if (reinterpret_cast<std::uintptr_t>(arg) == 0) {
        thread_lock_init(&tally);
    }
    thread_lock(&tally);
    thread_lock(&account.guard);
    std::printf("not reached\n");
}

void lock_places() {
    thread_libinit();
    heap_lock = static_cast<lock_t *>(std::malloc(sizeof(lock_t)));
    thread_lock_init(&account.guard);
    for (Shelf &shelf : shelves) {
        thread_cond_init(&shelf.restocked);
        thread_lock_init(&shelf.locks[0]);
        thread_lock_init(&shelf.locks[1]);
    }
    thread_lock_init(heap_lock);
    thread_create(holdAll, id_arg(0));
    for (std::uintptr_t which = 0; which < 3; which++) {
        thread_create(waitForLock, id_arg(which));
    }
    thread_create(useTally, id_arg(0));
    thread_create(useTally, id_arg(1));
    wait_and_report();
}

// ---- Threads, a lock and a condition known by symbols to escape ------------

// The sleeper sleeps for ever; the holder ends holding the lock, so the
// blocker waits for ever: thread_waitall returns -1.
void unprintable_symbols() {
    thread_libinit();
    set_up_symbol_locks();
    thread_create(sleeper_with_controls(), id_arg(0));
    thread_create(holder_reversed(), id_arg(1));
    thread_create(blocker_not_utf8(), id_arg(2));
    wait_and_report();
}

const Scenario scenarios[] = {
    {"finished_holder", finished_holder},
    {"lock_places", lock_places},
    {"unprintable_symbols", unprintable_symbols},
};

}  // namespace

int main(int argc, char **argv) {
    return play_scenario(argc, argv, scenarios);
}
