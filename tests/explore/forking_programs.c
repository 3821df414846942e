/*
 * Programs for the tests of the forking explorer: each a scenario, named on
 * the command line, whose runs the explorer forks where their schedules
 * branch, and whose every leaf must print, end and say what a plain run of
 * its schedule does. Threads A, B and C (0, 1, 2 in the pointer), created in
 * that order, each print, yield and print again, so that every schedule
 * differs from the others in what it prints; each scenario adds what a fork
 * must carry or must leave alone:
 *
 *   unflushed        every line is printed in two halves, with a yield
 *                    between them, never flushed: each fork finds bytes in
 *                    standard output's buffer
 *   to_stderr        each line on standard error as well
 *   exits_in_thread  B, when it runs before A, calls exit(3) from its
 *                    thread, with half a line unflushed
 *   dies_of_signal   C, when it runs before B, ends the process with
 *                    SIGUSR1, left at its default
 *   deadlocks        A and B take two locks in opposite orders, with a
 *                    yield between: some orders leave both waiting
 *   steps            B, when it runs before A, yields for good, and so do
 *                    the threads that run after it (the step limit ends
 *                    it: a thread alone would yield without a turn)
 *   before_start     prints a line, unflushed, and one on standard error,
 *                    before thread_libinit
 *   forks_itself     each thread forks a child that prints a line and ends,
 *                    and waits for it; C forks one that ends silently
 *                    and that it never waits for
 *   runs_a_program   B runs /bin/sh, which says what of the library's
 *                    variables, and of the explorer's LD_BIND_NOW, it was
 *                    given (none)
 */
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <velkthread.h>

#include "scenario_table.h"

static const char *const names[] = {"A", "B", "C"};
static int ran[3]; /* how many times each thread has run its first half */
static lock_t locks[2];
static const char *scenario;
static int endless; /* steps: a thread yields for good */

static int is(const char *name) {
    return strcmp(scenario, name) == 0;
}

static void half(FILE *stream, const char *text, intptr_t number) {
    fprintf(stream, "%s%s", names[number], text);
    if (is("to_stderr")) {
        fprintf(stderr, "%s%s", names[number], text);
    }
}

/* A child that prints, waited for; or one that says nothing and ends in a
   while, not waited for (what it printed would fall anywhere). */
static void fork_a_child(intptr_t number, int wait_for_it) {
    fflush(stdout); /* or the child would print again what waits there */
    const pid_t child = fork();
    if (child == 0) {
        if (wait_for_it) {
            printf("the child of %s\n", names[number]);
            fflush(stdout);
        } else {
            const struct timespec pause = {.tv_sec = 0, .tv_nsec = 20000000};
            nanosleep(&pause, NULL);
        }
        _exit(0);
    }
    if (wait_for_it) {
        waitpid(child, NULL, 0);
    }
}

static void body(void *arg) {
    const intptr_t number = (intptr_t)arg;
    ran[number] = 1;
    half(stdout, " begins,", number);
    if (is("exits_in_thread") && number == 1 && !ran[0]) {
        exit(3);
    }
    if (is("dies_of_signal") && number == 2 && !ran[1]) {
        raise(SIGUSR1);
    }
    if (is("deadlocks") && number < 2) {
        thread_lock(&locks[number]);
        thread_yield();
        thread_lock(&locks[1 - number]);
        thread_unlock(&locks[1 - number]);
        thread_unlock(&locks[number]);
    }
    if (is("steps") && ((number == 1 && !ran[0]) || endless)) {
        endless = 1;
        for (;;) {
            thread_yield();
        }
    }
    if (is("forks_itself")) {
        fork_a_child(number, number != 2);
    }
    if (is("runs_a_program") && number == 1) {
        fflush(stdout);
        if (system("echo \"variables: $(env | grep -c -e '^VELKTHREAD_' -e '^LD_BIND_NOW=')\"") != 0) {
            printf("no shell\n");
        }
    }
    thread_yield();
    half(stdout, " ends.\n", number);
}

static int play(void) {
    if (is("before_start")) {
        printf("before thread_libinit; ");
        fprintf(stderr, "said before thread_libinit\n");
    }
    thread_libinit();
    thread_lock_init(&locks[0]);
    thread_lock_init(&locks[1]);
    for (intptr_t number = 0; number < 3; number++) {
        thread_create(body, (void *)number);
    }
    const int result = thread_waitall();
    printf("thread_waitall: %d\n", result);
    return 0;
}

int main(int argc, char **argv) {
    static const struct scenario scenarios[] = {
        {"unflushed", play},      {"to_stderr", play},    {"exits_in_thread", play},
        {"dies_of_signal", play}, {"deadlocks", play},    {"steps", play},
        {"before_start", play},   {"forks_itself", play}, {"runs_a_program", play},
    };
    scenario = argc == 2 ? argv[1] : "";
    return play_named(argc, argv, scenarios, sizeof scenarios / sizeof scenarios[0]);
}
