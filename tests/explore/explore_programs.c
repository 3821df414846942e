/*
 * Programs for the explorer's tests: each a scenario, named on the command
 * line, whose outcomes under the orders of its two threads A and B differ
 * in one thing only, or that the tests count the schedules of. In each, A
 * is created first, so first-in first-out order runs it first.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <velkthread.h>

static lock_t first_lock, second_lock;
static char first_to_run;
static volatile int turn;
static char name_a[] = "A", name_b[] = "B"; /* the threads' arguments */

static void run_two(void (*a)(void *), void (*b)(void *)) {
    thread_create(a, name_a);
    thread_create(b, name_b);
}

/* Each prints its name: the order shows in the output alone. */
static void say_name(void *arg) {
    printf("%s\n", (const char *)arg);
}

static void own_output(void) {
    thread_libinit();
    run_two(say_name, say_name);
    thread_waitall();
}

/* The first to run is noted, and decides the exit status alone. */
static void note_first(void *arg) {
    if (first_to_run == 0) {
        first_to_run = *(const char *)arg;
    }
}

static int exit_status(void) {
    thread_libinit();
    run_two(note_first, note_first);
    thread_waitall();
    return first_to_run == 'A' ? 0 : 7;
}

/* Two locks taken in opposite orders, a yield between: some orders
   deadlock, and thread_waitall's result alone says so. */
static void first_then_second(void *arg) {
    (void)arg;
    thread_lock(&first_lock);
    thread_yield();
    thread_lock(&second_lock);
    thread_unlock(&second_lock);
    thread_unlock(&first_lock);
}

static void second_then_first(void *arg) {
    (void)arg;
    thread_lock(&second_lock);
    thread_yield();
    thread_lock(&first_lock);
    thread_unlock(&first_lock);
    thread_unlock(&second_lock);
}

static void waitall_result(void) {
    thread_libinit();
    thread_lock_init(&first_lock);
    thread_lock_init(&second_lock);
    run_two(first_then_second, second_then_first);
    thread_waitall();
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

static void library_error(void) {
    thread_libinit();
    thread_lock_init(&first_lock);
    run_two(hold_across_yield, release);
    thread_waitall();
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

static void never_ends(void) {
    thread_libinit();
    run_two(spin_on_turn, take_turn);
    thread_waitall();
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

static void killed(void) {
    thread_libinit();
    run_two(set_turn, abort_unless_turn);
    thread_waitall();
}

/* Each yields once, and nothing else: six orders, one outcome. */
static void yield_once(void *arg) {
    (void)arg;
    thread_yield();
}

static void two_turns(void) {
    thread_libinit();
    run_two(yield_once, yield_once);
    thread_waitall();
}

/* two_turns, each run taking 0.4 s first. */
static void slow(void) {
    const struct timespec pause = {.tv_sec = 0, .tv_nsec = 400000000};
    nanosleep(&pause, NULL);
    two_turns();
}

int main(int argc, char **argv) {
    if (argc == 2 && strcmp(argv[1], "own_output") == 0) {
        own_output();
    } else if (argc == 2 && strcmp(argv[1], "exit_status") == 0) {
        return exit_status();
    } else if (argc == 2 && strcmp(argv[1], "waitall_result") == 0) {
        waitall_result();
    } else if (argc == 2 && strcmp(argv[1], "library_error") == 0) {
        library_error();
    } else if (argc == 2 && strcmp(argv[1], "never_ends") == 0) {
        never_ends();
    } else if (argc == 2 && strcmp(argv[1], "killed") == 0) {
        killed();
    } else if (argc == 2 && strcmp(argv[1], "two_turns") == 0) {
        two_turns();
    } else if (argc == 2 && strcmp(argv[1], "slow") == 0) {
        slow();
    } else {
        fprintf(stderr,
                "usage: explore_programs own_output|exit_status|waitall_result|library_error|never_ends|"
                "killed|two_turns|slow\n");
        return 2;
    }
    return 0;
}
