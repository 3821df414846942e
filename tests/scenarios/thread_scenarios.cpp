// Scenarios for threads, the scheduler, thread_yield and thread_waitall, each
// in a process of its own.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "scenario.h"
#include "velkthread.h"

namespace {

// Prints its name, yields once, and ends.
void yield_once(void *arg) {
    std::printf("%s first turn\n", arg_name(arg));
    thread_yield();
    std::printf("%s second turn\n", arg_name(arg));
}

void waitall_without_threads() {
    thread_libinit();
    report_waitall();
}

void yield_alone() {
    thread_libinit();
    thread_yield();
    std::printf("main kept running\n");
    report_waitall();
}

void creation_order() {
    thread_libinit();
    thread_create(yield_once, name_arg("A"));
    thread_create(yield_once, name_arg("B"));
    thread_create(say_name, name_arg("C"));
    std::printf("created, thread_ctr %d\n", thread_ctr);
    report_waitall();
    std::printf("thread_ctr %d\n", thread_ctr);
}

// T1 creates T3 while T2 is ready, so T3 runs after T2.
void create_two_more(void *arg) {
    std::printf("%s runs\n", arg_name(arg));
    thread_create(say_name, name_arg("T3"));
    std::printf("%s ends\n", arg_name(arg));
}

void thread_creates_thread() {
    thread_libinit();
    thread_create(create_two_more, name_arg("T1"));
    thread_create(say_name, name_arg("T2"));
    report_waitall();
}

// The main thread waits on the ready queue like any thread.
void main_yields() {
    thread_libinit();
    thread_create(say_name, name_arg("T"));
    thread_yield();
    std::printf("main resumed\n");
    report_waitall();
}

void main_yields_among_threads() {
    thread_libinit();
    thread_create(yield_once, name_arg("A"));
    thread_create(yield_once, name_arg("B"));
    thread_yield();
    std::printf("main resumed\n");
    thread_yield();
    std::printf("main resumed again\n");
    report_waitall();
}

void waitall_twice() {
    thread_libinit();
    thread_create(say_name, name_arg("T"));
    report_waitall();
    thread_create(say_name, name_arg("U"));
    report_waitall();
    report_waitall();
}

void call_waitall(void * /*unused*/) {
    thread_waitall();
    std::printf("not reached\n");
}

void waitall_from_thread() {
    thread_libinit();
    thread_create(call_waitall, nullptr);
    report_waitall();
}

// Every pointer value must reach the entry function unchanged, those wider
// than an int and those with their top bits set included.
const std::uintptr_t argument_values[] = {
    0,           1, 0x7fffffff, 0x80000000, 0xffffffff, 0x100000000, 0x123456789abcdef0, 0xfedcba9876543210,
    UINTPTR_MAX,
};
int argument_object = 42;

void print_argument(void *arg) {
    std::printf("received %#" PRIxPTR "\n", reinterpret_cast<std::uintptr_t>(arg));
}

void check_object(void *arg) {
    std::printf("object pointer %s, value %d\n", arg == &argument_object ? "unchanged" : "CHANGED",
                *static_cast<int *>(arg));
}

void argument_passing() {
    thread_libinit();
    for (std::uintptr_t value : argument_values) {
        thread_create(print_argument, reinterpret_cast<void *>(value));
    }
    thread_create(check_object, &argument_object);
    report_waitall();
}

// A thread that hands a lock over and is then killed: nothing the process
// does at exit runs, so whatever it leaves behind is cut off there.
lock_t held;

void hand_over_then_die(void * /*unused*/) {
    thread_lock(&held);
    thread_yield();  // the other thread blocks on the lock
    thread_unlock(&held);
    std::printf("killed now\n");
    std::fflush(stdout);
    kill(getpid(), SIGKILL);
}

void wait_for_lock(void * /*unused*/) {
    thread_lock(&held);
    thread_unlock(&held);
}

void killed_in_thread() {
    thread_libinit();
    thread_lock_init(&held);
    thread_create(hand_over_then_die, nullptr);
    thread_create(wait_for_lock, nullptr);
    report_waitall();
}

// From here on every write to standard output fails; what the stream holds
// is lost with the next flush.
void lose_output() {
    const int full = open("/dev/full", O_WRONLY);
    if (full < 0 || dup2(full, STDOUT_FILENO) != STDOUT_FILENO) {
        std::perror("/dev/full");
        std::exit(2);
    }
    close(full);
}

// A line printed after the last library call fails only when the process
// ends.
void output_lost_at_exit() {
    thread_libinit();
    report_waitall();
    lose_output();
}

// The next trace piece fails, on a thread's stack: nothing runs after it.
void lose_output_and_yield(void *arg) {
    std::printf("%s runs\n", arg_name(arg));
    lose_output();
    thread_yield();
    std::printf("not reached\n");
}

void output_lost_in_a_thread() {
    thread_libinit();
    thread_create(lose_output_and_yield, name_arg("T"));
    thread_create(say_name, name_arg("U"));
    report_waitall();
}

// Misuse the library sees by where a call comes from: before thread_libinit,
// a second thread_libinit, or another kernel thread than thread_libinit's.

void yield_before_libinit() {
    thread_yield();
    std::printf("main kept running\n");
}

// T is ready when thread_libinit is called again.
void second_libinit() {
    thread_libinit();
    thread_create(say_name, name_arg("T"));
    thread_libinit();
    report_waitall();
}

void *yield_on_kernel_thread(void * /*unused*/) {
    thread_yield();
    return nullptr;
}

void *libinit_on_kernel_thread(void * /*unused*/) {
    thread_libinit();
    return nullptr;
}

// The main thread waits for the kernel thread it starts, which makes the
// call; its own line is still in the buffer when the process ends.
void call_on_kernel_thread(void *(*call)(void *)) {
    thread_libinit();
    std::printf("main starts a kernel thread\n");
    pthread_t other;
    if (pthread_create(&other, nullptr, call, nullptr) != 0 || pthread_join(other, nullptr) != 0) {
        std::fprintf(stderr, "no kernel thread\n");
        return;
    }
    std::printf("main kept running\n");
}

void yield_from_another_kernel_thread() {
    call_on_kernel_thread(yield_on_kernel_thread);
}

void libinit_from_another_kernel_thread() {
    call_on_kernel_thread(libinit_on_kernel_thread);
}

const Scenario scenarios[] = {
    {"waitall_without_threads", waitall_without_threads},
    {"yield_alone", yield_alone},
    {"creation_order", creation_order},
    {"thread_creates_thread", thread_creates_thread},
    {"main_yields", main_yields},
    {"main_yields_among_threads", main_yields_among_threads},
    {"waitall_twice", waitall_twice},
    {"waitall_from_thread", waitall_from_thread},
    {"argument_passing", argument_passing},
    {"killed_in_thread", killed_in_thread},
    {"output_lost_at_exit", output_lost_at_exit},
    {"output_lost_in_a_thread", output_lost_in_a_thread},
    {"yield_before_libinit", yield_before_libinit},
    {"second_libinit", second_libinit},
    {"yield_from_another_kernel_thread", yield_from_another_kernel_thread},
    {"libinit_from_another_kernel_thread", libinit_from_another_kernel_thread},
};

}  // namespace

int main(int argc, char **argv) {
    return play_scenario(argc, argv, scenarios);
}
