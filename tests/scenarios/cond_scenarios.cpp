// Scenarios for condition variables, each in a process of its own.
#include <cstdio>

#include "scenario.h"
#include "velkthread.h"

namespace {

cond_t C;

void setup() {
    thread_libinit();
    thread_lock_init(&L);
    thread_cond_init(&C);
}

// Takes L, sleeps on C, says so when woken, releases L.
void sleeper(void *arg) {
    thread_lock(&L);
    std::printf("%s sleeps\n", arg_name(arg));
    thread_wait(&L, &C);
    std::printf("%s woken\n", arg_name(arg));
    thread_unlock(&L);
}

void signal_then_yield(void *arg) {
    std::printf("%s signals\n", arg_name(arg));
    thread_signal(&C);
    thread_yield();
}

void lost_signal() {
    setup();
    thread_signal(&C);
    std::printf("signalled with nobody asleep, sleepers %d\n", C.waiting->size);
    thread_create(sleeper, name_arg("W"));
    report_waitall();
    thread_signal(&C);
    report_waitall();
}

void one_per_signal() {
    setup();
    thread_create(sleeper, name_arg("W1"));
    thread_create(sleeper, name_arg("W2"));
    thread_create(sleeper, name_arg("W3"));
    report_waitall();
    for (int i = 1; i <= 3; i++) {
        std::printf("signal %d\n", i);
        thread_signal(&C);
        std::printf("sleepers %d\n", C.waiting->size);
        report_waitall();
    }
}

// One signal with three sleepers wakes only the earliest; the others sleep
// on, and the program ends with them unfinished.
void single_signal() {
    setup();
    thread_create(sleeper, name_arg("W1"));
    thread_create(sleeper, name_arg("W2"));
    thread_create(sleeper, name_arg("W3"));
    thread_create(signal_then_yield, name_arg("S"));
    report_waitall();
    std::printf("sleepers %d, thread_ctr %d\n", C.waiting->size, thread_ctr);
}

void wait_with_free_lock() {
    setup();
    thread_wait(&L, &C);
    std::printf("not reached\n");
}

void hold_and_yield(void * /*unused*/) {
    thread_lock(&L);
    thread_yield();
    thread_unlock(&L);
}

void wait_on_lock_held_by_other(void * /*unused*/) {
    thread_wait(&L, &C);
    std::printf("not reached\n");
}

void wait_with_foreign_lock() {
    setup();
    thread_create(hold_and_yield, nullptr);
    thread_create(wait_on_lock_held_by_other, nullptr);
    report_waitall();
}

// The lock's waiters get it when a holder waits: the release inside
// thread_wait hands it over.
void hold_yield_then_wait(void *arg) {
    thread_lock(&L);
    thread_yield();  // the waiter blocks on L
    std::printf("%s waits\n", arg_name(arg));
    thread_wait(&L, &C);
    std::printf("%s woken\n", arg_name(arg));
    thread_unlock(&L);
}

void wait_hands_lock_over() {
    setup();
    thread_create(hold_yield_then_wait, name_arg("H"));
    thread_create(take_and_release, name_arg("W"));
    report_waitall();
    thread_signal(&C);
    report_waitall();
}

// The signaller yields holding the lock, so the woken thread blocks in its
// retake until the signaller's release hands the lock to it.
void signal_holding_lock(void * /*unused*/) {
    thread_lock(&L);
    std::printf("S signals holding L\n");
    thread_signal(&C);
    thread_yield();
    std::printf("S releases L\n");
    thread_unlock(&L);
}

void woken_blocks_on_lock() {
    setup();
    thread_create(sleeper, name_arg("W"));
    thread_create(signal_holding_lock, nullptr);
    report_waitall();
}

// thread_signal needs no lock.
void signal_without_lock() {
    setup();
    thread_create(sleeper, name_arg("W"));
    thread_create(signal_then_yield, name_arg("S"));
    report_waitall();
}

void never_signalled() {
    setup();
    thread_create(sleeper, name_arg("W"));
    report_waitall();
    std::printf("sleepers %d, thread_ctr %d\n", C.waiting->size, thread_ctr);
}

// The main thread waits with nothing else ready: the scheduler resumes it at
// once, it retakes the free lock, and its record stays among the sleepers
// until a signal moves it to the ready queue.
void main_waits() {
    setup();
    thread_lock(&L);
    thread_wait(&L, &C);
    std::printf("main back from wait: locked %d, owner is main %d, sleepers %d\n", L.locked,
                L.owner == master ? 1 : 0, C.waiting->size);
    thread_unlock(&L);
    thread_create(signal_then_yield, name_arg("S"));
    report_waitall();
    std::printf("sleepers %d\n", C.waiting->size);
}

// The main thread waits, and when it is resumed with nothing ready another
// thread holds the lock: it blocks in the retake and, with nothing ready
// again, comes back from the wait without the lock.
lock_t M;
cond_t D;

void hold_and_sleep_elsewhere(void * /*unused*/) {
    thread_lock(&L);
    thread_lock(&M);
    std::printf("T holds L and sleeps on D\n");
    thread_wait(&M, &D);
    std::printf("not reached\n");
}

void main_waits_lock_taken() {
    setup();
    thread_lock_init(&M);
    thread_cond_init(&D);
    thread_lock(&L);
    thread_create(hold_and_sleep_elsewhere, nullptr);
    thread_wait(&L, &C);
    std::printf("main back from wait: locked %d, owner is main %d, lock waiters %d\n", L.locked,
                L.owner == master ? 1 : 0, L.waiting->size);
    report_waitall();
}

const Scenario scenarios[] = {
    {"lost_signal", lost_signal},
    {"one_per_signal", one_per_signal},
    {"single_signal", single_signal},
    {"wait_with_free_lock", wait_with_free_lock},
    {"wait_with_foreign_lock", wait_with_foreign_lock},
    {"wait_hands_lock_over", wait_hands_lock_over},
    {"woken_blocks_on_lock", woken_blocks_on_lock},
    {"signal_without_lock", signal_without_lock},
    {"never_signalled", never_signalled},
    {"main_waits", main_waits},
    {"main_waits_lock_taken", main_waits_lock_taken},
};

}  // namespace

int main(int argc, char **argv) {
    return play_scenario(argc, argv, scenarios);
}
