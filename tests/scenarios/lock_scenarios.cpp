// Scenarios for locks, each in a process of its own. Threads are named by
// their argument and say what they do, so the transcript shows who held the
// lock when.
#include <cstdio>

#include "scenario.h"
#include "velkthread.h"

namespace {

const char *name_of(const ucontext_t *ctx) {
    if (ctx == nullptr) {
        return "nobody";
    }
    return ctx == master ? "main" : "a thread";
}

void show_lock(const char *when) {
    std::printf("%s: locked %d, owner %s, waiters %d\n", when, L.locked, name_of(L.owner), L.waiting->size);
}

// Takes L and yields while holding it, so that the others block, then
// releases it.
void hold_across_yield(void *arg) {
    thread_lock(&L);
    std::printf("%s holds L and yields\n", arg_name(arg));
    thread_yield();
    std::printf("%s releases L\n", arg_name(arg));
    thread_unlock(&L);
}

void lock_and_unlock() {
    thread_libinit();
    thread_lock_init(&L);
    show_lock("initialised");
    thread_lock(&L);
    show_lock("after lock");
    thread_unlock(&L);
    show_lock("after unlock");
}

void lock_twice(void * /*unused*/) {
    thread_lock(&L);
    thread_lock(&L);
    std::printf("not reached\n");
}

void double_lock() {
    thread_libinit();
    thread_lock_init(&L);
    thread_create(lock_twice, nullptr);
    report_waitall();
}

void unlock_other(void * /*unused*/) {
    std::printf("intruder releases L\n");
    thread_unlock(&L);
    std::printf("not reached\n");
}

void unlock_by_non_owner() {
    thread_libinit();
    thread_lock_init(&L);
    thread_create(hold_across_yield, name_arg("T"));
    thread_create(unlock_other, nullptr);
    report_waitall();
}

void unlock_free() {
    thread_libinit();
    thread_lock_init(&L);
    thread_unlock(&L);
    show_lock("never locked, released");
    thread_create(take_and_release, name_arg("T"));
    report_waitall();
    thread_unlock(&L);
    show_lock("released again");
}

void waiters_in_order() {
    thread_libinit();
    thread_lock_init(&L);
    thread_create(hold_across_yield, name_arg("T"));
    thread_create(take_and_release, name_arg("W1"));
    thread_create(take_and_release, name_arg("W2"));
    thread_create(take_and_release, name_arg("W3"));
    report_waitall();
    show_lock("at the end");
}

// With X ready and W waiting, T's release and then T's yield leave the ready
// queue as X, W, T.
void release_with_ready_thread(void * /*unused*/) {
    thread_lock(&L);
    thread_yield();  // W runs and blocks on L
    thread_create(say_name, name_arg("X"));
    thread_unlock(&L);
    thread_yield();
    std::printf("T runs again\n");
}

void owner_behind_ready() {
    thread_libinit();
    thread_lock_init(&L);
    thread_create(release_with_ready_thread, nullptr);
    thread_create(take_and_release, name_arg("W"));
    report_waitall();
}

// A release that finds waiters hands the lock over, so the releaser's next
// lock blocks behind the remaining waiters.
void release_and_relock(void * /*unused*/) {
    thread_lock(&L);
    thread_yield();  // W1 and W2 block on L
    thread_unlock(&L);
    thread_lock(&L);
    std::printf("T holds L again\n");
    thread_unlock(&L);
}

void releaser_relocks() {
    thread_libinit();
    thread_lock_init(&L);
    thread_create(release_and_relock, nullptr);
    thread_create(take_and_release, name_arg("W1"));
    thread_create(take_and_release, name_arg("W2"));
    report_waitall();
    show_lock("at the end");
}

void take_and_end(void * /*unused*/) {
    thread_lock(&L);
    std::printf("T ends holding L\n");
}

void thread_ends_holding() {
    thread_libinit();
    thread_lock_init(&L);
    thread_create(take_and_end, nullptr);
    thread_create(take_and_release, name_arg("W"));
    report_waitall();
    std::printf("thread_ctr %d, waiters %d\n", thread_ctr, L.waiting->size);
}

// H takes L and ends holding it, W blocks on L, and then S is created. H's
// record could have been freed and given to S; L must still be held by the
// finished H, never by S.
void hold_and_end(void *arg) {
    thread_lock(&L);
    std::printf("%s ends holding L\n", arg_name(arg));
}

void release(void *arg) {
    std::printf("%s releases L\n", arg_name(arg));
    thread_unlock(&L);
    std::printf("not reached\n");
}

void take(void *arg) {
    std::printf("%s takes L\n", arg_name(arg));
    thread_lock(&L);
    std::printf("not reached\n");
}

void after_finished_holder(void (*entry)(void *)) {
    thread_libinit();
    thread_lock_init(&L);
    thread_create(hold_and_end, name_arg("H"));
    thread_create(take_and_release, name_arg("W"));
    report_waitall();
    thread_create(entry, name_arg("S"));
    report_waitall();
    show_lock("at the end");
}

void finished_holder_released_by_new_thread() {
    after_finished_holder(release);
}

void finished_holder_taken_by_new_thread() {
    after_finished_holder(take);
}

// The main thread blocks on L while T holds it, and T sleeps on a condition
// before releasing L: with nothing ready the scheduler resumes the main thread,
// which returns from thread_lock without the lock and stays a waiter.
lock_t M;
cond_t C;

// T's start: it takes L and M, yields holding both (the main thread then
// blocks on L), and sleeps on C, which releases M. It holds L when woken.
void hold_both_then_sleep() {
    thread_lock(&L);
    thread_lock(&M);
    std::printf("T holds L and M and yields\n");
    thread_yield();
    std::printf("T sleeps on C\n");
    thread_wait(&M, &C);
}

void hold_then_sleep(void * /*unused*/) {
    hold_both_then_sleep();
    std::printf("T woken, releases L\n");
    thread_unlock(&L);
    thread_unlock(&M);
}

void block_main_on_held_lock(void (*holder)(void *)) {
    thread_libinit();
    thread_lock_init(&L);
    thread_lock_init(&M);
    thread_cond_init(&C);
    thread_create(holder, nullptr);
    thread_yield();
    thread_lock(&L);
    show_lock("main back from lock");
}

void main_blocks() {
    block_main_on_held_lock(hold_then_sleep);
    thread_lock(&L);
    show_lock("main back from a second lock");
    thread_signal(&C);
    report_waitall();
    show_lock("after waitall");
    thread_unlock(&L);
    show_lock("main released L");
}

void main_blocked_unlocks() {
    block_main_on_held_lock(hold_then_sleep);
    thread_unlock(&L);
    std::printf("not reached\n");
}

// T hands L to the main thread, which came back from thread_lock without it
// but is still among its waiters, and then creates U. The main thread is
// then ready ahead of U, so the scheduler resumes it inside thread_waitall
// while U is still ready, and thread_waitall returns -1.
void hand_to_main_then_create(void * /*unused*/) {
    hold_both_then_sleep();
    std::printf("T woken, hands L on and creates U\n");
    thread_unlock(&L);
    thread_create(say_name, name_arg("U"));
    thread_unlock(&M);
}

void waitall_returns_while_ready() {
    block_main_on_held_lock(hand_to_main_then_create);
    thread_signal(&C);
    report_waitall();
    std::printf("ready %d, thread_ctr %d\n", ready->size, thread_ctr);
    report_waitall();
    show_lock("at the end");
}

const Scenario scenarios[] = {
    {"lock_and_unlock", lock_and_unlock},
    {"double_lock", double_lock},
    {"unlock_by_non_owner", unlock_by_non_owner},
    {"unlock_free", unlock_free},
    {"waiters_in_order", waiters_in_order},
    {"owner_behind_ready", owner_behind_ready},
    {"releaser_relocks", releaser_relocks},
    {"thread_ends_holding", thread_ends_holding},
    {"finished_holder_released_by_new_thread", finished_holder_released_by_new_thread},
    {"finished_holder_taken_by_new_thread", finished_holder_taken_by_new_thread},
    {"main_blocks", main_blocks},
    {"main_blocked_unlocks", main_blocked_unlocks},
    {"waitall_returns_while_ready", waitall_returns_while_ready},
};

}  // namespace

int main(int argc, char **argv) {
    return play_scenario(argc, argv, scenarios);
}
