// Scenarios for VELKTHREAD_SCHEDULE and VELKTHREAD_STEP_LIMIT, each in a
// process of its own; the table (tests/schedule_test.cpp) runs each under
// the schedules and limits it is about.
// Threads are named by their argument and say what they do.
#include <cstdio>

#include "scenario.h"
#include "velkthread.h"

namespace {

cond_t C;

// Two turns: prints, yields, prints.
void two_turns(void *arg) {
    std::printf("%s first turn\n", arg_name(arg));
    thread_yield();
    std::printf("%s second turn\n", arg_name(arg));
}

// Three threads, each ready twice: six picks, four among all three.
void three_threads() {
    thread_libinit();
    thread_create(two_turns, name_arg("A"));
    thread_create(two_turns, name_arg("B"));
    thread_create(two_turns, name_arg("C"));
    report_waitall();
}

// Three threads block on L, held by the main thread, in the order the
// schedule runs them; the main thread, on the ready queue behind them,
// then releases L. The lock goes to them in the order they blocked.
void waiters_in_schedule_order() {
    thread_libinit();
    thread_lock_init(&L);
    thread_lock(&L);
    thread_create(take_and_release, name_arg("W1"));
    thread_create(take_and_release, name_arg("W2"));
    thread_create(take_and_release, name_arg("W3"));
    thread_yield();
    std::printf("main releases L\n");
    thread_unlock(&L);
    report_waitall();
}

void sleep_on_c(void *arg) {
    thread_lock(&L);
    thread_wait(&L, &C);
    std::printf("%s woke\n", arg_name(arg));
    thread_unlock(&L);
}

// Three threads sleep on C in the order the schedule runs them; the main
// thread, on the ready queue behind them, then signals C three times. The
// signals wake them in the order they went to sleep.
void sleepers_in_schedule_order() {
    thread_libinit();
    thread_lock_init(&L);
    thread_cond_init(&C);
    thread_create(sleep_on_c, name_arg("S1"));
    thread_create(sleep_on_c, name_arg("S2"));
    thread_create(sleep_on_c, name_arg("S3"));
    thread_yield();
    std::printf("main signals C three times\n");
    thread_signal(&C);
    thread_signal(&C);
    thread_signal(&C);
    report_waitall();
}

// The main thread makes each call that may set it aside (schedule.h), and
// says after each that it returned, while T, which takes L, says so and
// releases it, is ready: a create, a lock taken free, a signal nobody hears
// and a release.
void set_aside_points() {
    thread_libinit();
    thread_lock_init(&L);
    thread_cond_init(&C);
    thread_create(take_and_release, name_arg("T"));
    std::printf("main created T\n");
    thread_lock(&L);
    std::printf("main holds L\n");
    thread_signal(&C);
    std::printf("main signalled C\n");
    thread_unlock(&L);
    std::printf("main released L\n");
    report_waitall();
}

const Scenario scenarios[] = {
    {"three_threads", three_threads},
    {"set_aside_points", set_aside_points},
    {"waiters_in_schedule_order", waiters_in_schedule_order},
    {"sleepers_in_schedule_order", sleepers_in_schedule_order},
};

}  // namespace

int main(int argc, char **argv) {
    return play_scenario(argc, argv, scenarios);
}
