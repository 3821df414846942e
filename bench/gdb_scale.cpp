// A program for timing the gdb extension's commands among many contexts
// (bench/gdb_commands.py): gdb_scale THREADS [STOPS] creates THREADS
// threads that each park in a different way, and calls everyone_parked
// STOPS times (1 without it) once all of them have run, where gdb stops.
// Threads run in creation order, so when the last one first runs every other
// one has had its turn:
//   - one in three blocks on lock held, which the main thread holds;
//   - one in three sleeps on condition filled, which nobody signals;
//   - one in three yields, again and again (it stays on the ready queue);
//   - one in a hundred returns at once: its record is freed, a gap in the
//     numbering of the contexts.
// Then the program ends without waiting for the others.
#include <cstdio>
#include <cstdlib>

#include "velkthread.h"

namespace {

lock_t held;
lock_t guard;
cond_t filled;

void blocks(void * /*unused*/) {
    thread_lock(&held);
}

void sleeps(void * /*unused*/) {
    thread_lock(&guard);
    thread_wait(&guard, &filled);
}

void yields(void * /*unused*/) {
    for (;;) {
        thread_yield();
    }
}

void returns(void * /*unused*/) {}

}  // namespace

// gdb's breakpoint: every other thread has parked by now.
extern "C" [[gnu::noinline]] void everyone_parked() {
    asm volatile("");  // a call gdb can stop in, not optimised away
}

namespace {

long stops = 1;

void last(void * /*unused*/) {
    for (long i = 0; i < stops; i++) {
        everyone_parked();
    }
    std::exit(0);
}

}  // namespace

int main(int argc, char **argv) {
    const long threads = argc == 2 || argc == 3 ? std::strtol(argv[1], nullptr, 10) : 0;
    if (argc == 3) {
        stops = std::strtol(argv[2], nullptr, 10);
    }
    if (threads < 1 || stops < 1) {
        std::fprintf(stderr, "usage: gdb_scale THREADS [STOPS] (each at least 1)\n");
        return 2;
    }
    thread_libinit();
    thread_lock_init(&held);
    thread_lock_init(&guard);
    thread_cond_init(&filled);
    thread_lock(&held);
    void (*const kinds[])(void *) = {blocks, sleeps, yields};
    for (long i = 0; i < threads - 1; i++) {
        thread_create(i % 100 == 99 ? returns : kinds[i % 3], reinterpret_cast<void *>(i));
    }
    thread_create(last, nullptr);
    thread_waitall();
    return 0;
}
