/*
 * Programs for the explorer's tests: each a scenario, named on the command
 * line, whose outcomes under the orders of its two threads A and B differ
 * in one thing only, that the tests count the schedules of, or that is
 * awkward to explore (it prints an address, never ends, has many threads,
 * prints without end). In each, A is created first, so first-in first-out
 * order runs it first. A thread's argument is its number, 0 for A and 1
 * for B, carried in the pointer: the tools name it say_name(0).
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>
#include <velkthread.h>

#include "scenario_table.h"

static lock_t first_lock;
static char first_to_run;
static volatile int turn;

static void run_two(void (*a)(void *), void (*b)(void *)) {
    thread_create(a, (void *)(intptr_t)0);
    thread_create(b, (void *)(intptr_t)1);
}

/* A or B, from a thread's argument. */
static const char *name_of(void *arg) {
    return (intptr_t)arg == 0 ? "A" : "B";
}

/* Each prints its name: the order shows in the output alone. */
static void say_name(void *arg) {
    printf("%s\n", name_of(arg));
}

static int own_output(void) {
    thread_libinit();
    run_two(say_name, say_name);
    thread_waitall();
    return 0;
}

/* The first to run is noted, and decides the exit status alone. */
static void note_first(void *arg) {
    if (first_to_run == 0) {
        first_to_run = *name_of(arg);
    }
}

static int exit_status(void) {
    thread_libinit();
    run_two(note_first, note_first);
    thread_waitall();
    return first_to_run == 'A' ? 0 : 7;
}

/* A takes the lock and lets it go; B takes it and ends holding it. If B
   runs first, A waits for it for good: thread_waitall's result alone says
   so. */
static void take_and_release(void *arg) {
    (void)arg;
    thread_lock(&first_lock);
    thread_unlock(&first_lock);
}

static void take_for_good(void *arg) {
    (void)arg;
    thread_lock(&first_lock);
}

static int waitall_result(void) {
    thread_libinit();
    thread_lock_init(&first_lock);
    run_two(take_and_release, take_for_good);
    thread_waitall();
    return 0;
}

/* A holds the lock across a yield; B releases it: misuse while A holds
   it, nothing when it is free. */
static void hold_across_yield(void *arg) {
    (void)arg;
    thread_lock(&first_lock);
    thread_yield();
    thread_unlock(&first_lock);
}

static void release(void *arg) {
    (void)arg;
    thread_unlock(&first_lock);
}

static int library_error(void) {
    thread_libinit();
    thread_lock_init(&first_lock);
    run_two(hold_across_yield, release);
    thread_waitall();
    return 0;
}

/* A sets the turn, yields, and spins for good (without a call that could
   let B run) if the turn is still its own; B takes the turn. */
static void spin_on_turn(void *arg) {
    (void)arg;
    turn = 1;
    thread_yield();
    while (turn == 1) {
    }
}

static void take_turn(void *arg) {
    (void)arg;
    turn = 2;
}

static int never_ends(void) {
    thread_libinit();
    run_two(spin_on_turn, take_turn);
    thread_waitall();
    return 0;
}

/* B aborts unless A ran before it. */
static void set_turn(void *arg) {
    (void)arg;
    turn = 1;
}

static void abort_unless_turn(void *arg) {
    (void)arg;
    if (turn != 1) {
        abort();
    }
}

static int killed(void) {
    thread_libinit();
    run_two(set_turn, abort_unless_turn);
    thread_waitall();
    return 0;
}

/* Each yields once, and nothing else: six orders, one outcome. */
static void yield_once(void *arg) {
    (void)arg;
    thread_yield();
}

static int two_turns(void) {
    thread_libinit();
    run_two(yield_once, yield_once);
    thread_waitall();
    return 0;
}

/* two_turns, each run taking 0.4 s first. */
/* two_turns, then a pause at the end: every run takes it, forked or not. */
static int slow(void) {
    const int status = two_turns();
    const struct timespec pause = {.tv_sec = 0, .tv_nsec = 400000000};
    nanosleep(&pause, NULL);
    return status;
}

/* Each prints where a variable of its own stack is: the stacks come from
   the heap, which lies elsewhere in every run. */
static void say_where(void *arg) {
    int here = 0;
    printf("%s's stack is near %p\n", name_of(arg), (void *)&here);
}

static int prints_an_address(void) {
    thread_libinit();
    run_two(say_where, say_where);
    thread_waitall();
    return 0;
}

/* A spins for good, without a call that could let B run. */
static void spin(void *arg) {
    (void)arg;
    for (;;) {
    }
}

static int spins(void) {
    thread_libinit();
    run_two(spin, say_name);
    thread_waitall();
    return 0;
}

/* A and B yield to each other for good: no order ends. */
static void yield_for_good(void *arg) {
    (void)arg;
    for (;;) {
        thread_yield();
    }
}

static int yields_forever(void) {
    thread_libinit();
    run_two(yield_for_good, yield_for_good);
    thread_waitall();
    return 0;
}

/* A and B yield as many times as this is the program's run, counted in
   the file EXPLORE_COUNTER names: under the same schedule, each run makes
   more choices than the one before. */
static int yields_each;

static void yield_often(void *arg) {
    (void)arg;
    for (int i = 0; i < yields_each; i++) {
        thread_yield();
    }
}

static int chooses_by_count(void) {
    const char *path = getenv("EXPLORE_COUNTER");
    FILE *counter = path != NULL ? fopen(path, "r+") : NULL;
    if (counter == NULL || fscanf(counter, "%d", &yields_each) != 1) {
        fprintf(stderr, "chooses_by_count: EXPLORE_COUNTER names no file that holds a number\n");
        return 2;
    }
    rewind(counter);
    fprintf(counter, "%d\n", ++yields_each);
    fclose(counter);
    thread_libinit();
    run_two(yield_often, yield_often);
    thread_waitall();
    return 0;
}

/* B removes the program's own file when it runs before A: every run after
   that one cannot start. */
static void remove_self_unless_second(void *arg) {
    (void)arg;
    if (first_to_run == 0) {
        char path[4096];
        const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
        if (length > 0) {
            path[length] = '\0';
            unlink(path);
        }
    }
}

static int removes_itself(void) {
    thread_libinit();
    run_two(note_first, remove_self_unless_second);
    thread_waitall();
    return 0;
}

/* A and B each take 30,000 turns, yielding after each; a thread that runs
   two turns in a row says so. First-in first-out order alternates them. */
#define TURNS 30000
static int last_to_run = -1;

static void take_turns(void *arg) {
    const int me = (int)(intptr_t)arg;
    for (int turn_taken = 0; turn_taken < TURNS; turn_taken++) {
        if (last_to_run == me) {
            printf("%s took two turns in a row\n", name_of(arg));
        }
        last_to_run = me;
        thread_yield();
    }
}

static int takes_turns(void) {
    thread_libinit();
    run_two(take_turns, take_turns);
    thread_waitall();
    return 0;
}

/* Fifty threads of fifty yields each. */
#define MANY 50
static void fifty_yields(void *arg) {
    (void)arg;
    for (int i = 0; i < MANY; i++) {
        thread_yield();
    }
}

static int many_threads(void) {
    thread_libinit();
    for (intptr_t i = 0; i < MANY; i++) {
        thread_create(fifty_yields, (void *)i);
    }
    thread_waitall();
    return 0;
}

/* A prints 300 MB, in lines of 100 bytes, with no library call between
   them; B only yields. */
static void print_a_lot(void *arg) {
    (void)arg;
    static char line[101];
    memset(line, 'x', 99);
    line[99] = '\n';
    for (long i = 0; i < 3000000; i++) {
        fputs(line, stdout);
    }
}

static int prints_a_lot(void) {
    thread_libinit();
    run_two(print_a_lot, yield_once);
    thread_waitall();
    return 0;
}

int main(int argc, char **argv) {
    static const struct scenario scenarios[] = {
        {"own_output", own_output},
        {"exit_status", exit_status},
        {"waitall_result", waitall_result},
        {"library_error", library_error},
        {"never_ends", never_ends},
        {"killed", killed},
        {"two_turns", two_turns},
        {"slow", slow},
        {"prints_an_address", prints_an_address},
        {"chooses_by_count", chooses_by_count},
        {"removes_itself", removes_itself},
        {"takes_turns", takes_turns},
        {"spins", spins},
        {"yields_forever", yields_forever},
        {"many_threads", many_threads},
        {"prints_a_lot", prints_a_lot},
    };
    return play_named(argc, argv, scenarios, sizeof scenarios / sizeof scenarios[0]);
}
