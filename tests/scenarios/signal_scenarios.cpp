// Library calls made from a signal handler, each scenario in a process of
// its own.
//
// The signal comes, in most scenarios, while the library is writing one
// chosen trace piece: standard output is a stream of the program's own
// (fopencookie) that writes what it is given to descriptor 1, and raises
// SIGALRM right after writing the first piece it is asked to look for. So
// the handler runs inside the library, at a place chosen by the scenario,
// on every run: inside a call of the main thread's, of a thread's, or in the
// scheduler. The handler makes the scenario's call, which the library must
// refuse.
//
// In `preemption`, a timer sends SIGALRM every millisecond, as a student's
// attempt at preemption does, while two threads yield to each other, and the
// handler yields.
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "scenario.h"
#include "velkthread.h"

namespace {

// ---- A signal while the library writes a chosen piece ----------------------

cond_t C;
lock_t M;  // never set up but by a handler

const char *awaited_piece = nullptr;  // raise SIGALRM once this is written
void (*handler_call)() = nullptr;     // what the handler calls

ssize_t write_then_signal(void * /*cookie*/, const char *bytes, size_t size) {
    size_t written = 0;
    while (written < size) {
        const ssize_t n = write(STDOUT_FILENO, bytes + written, size - written);
        if (n <= 0) {
            return -1;
        }
        written += static_cast<size_t>(n);
    }
    if (awaited_piece != nullptr &&
        memmem(bytes, size, awaited_piece, std::strlen(awaited_piece)) != nullptr) {
        awaited_piece = nullptr;
        raise(SIGALRM);
    }
    return static_cast<ssize_t>(size);
}

void on_alarm(int /*signal*/) {
    handler_call();
    static const char refused_not[] = "the handler's call returned\n";
    [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, refused_not, sizeof refused_not - 1);
}

// Ends the first time it runs, after a yield with nothing else ready.
void yield_and_end(void * /*unused*/) {
    thread_yield();
}

// The program every such scenario plays: a thread made, a lock taken and
// given back, thread_waitall, in which the scheduler runs the thread, which
// yields and ends; the signal comes while `piece` is written, and its
// handler makes `call`.
void run_with_signal(const char *piece, void (*call)()) {
    cookie_io_functions_t functions{};
    functions.write = write_then_signal;
    FILE *stream = fopencookie(nullptr, "w", functions);
    if (stream == nullptr) {
        std::perror("fopencookie");
        return;
    }
    stdout = stream;
    awaited_piece = piece;
    handler_call = call;
    struct sigaction action {};
    action.sa_handler = on_alarm;
    sigemptyset(&action.sa_mask);
    sigaction(SIGALRM, &action, nullptr);

    thread_libinit();
    thread_lock_init(&L);
    thread_cond_init(&C);
    thread_create(yield_and_end, name_arg("T"));
    thread_lock(&L);
    thread_unlock(&L);
    report_waitall();
}

// ---- A student's preemption ------------------------------------------------

// How many signals the handler has had, and after how many, each of which
// came while the program's code ran, the scenario gives up.
volatile sig_atomic_t alarms = 0;
constexpr sig_atomic_t alarms_at_most = 2000;

void yield_on_alarm(int /*signal*/) {
    alarms = alarms + 1;
    thread_yield();
}

void yield_until_refused(void * /*unused*/) {
    while (alarms < alarms_at_most) {
        thread_yield();
    }
}

// The trace goes to /dev/null: how many yields come before a signal that
// interrupts the library is a matter of timing.
void preemption() {
    if (std::freopen("/dev/null", "w", stdout) == nullptr) {
        std::perror("/dev/null");
        return;
    }
    struct sigaction action {};
    action.sa_handler = yield_on_alarm;
    sigemptyset(&action.sa_mask);
    sigaction(SIGALRM, &action, nullptr);
    thread_libinit();
    thread_create(yield_until_refused, nullptr);
    thread_create(yield_until_refused, nullptr);
    const itimerval every_millisecond{{0, 1000}, {0, 1000}};
    setitimer(ITIMER_REAL, &every_millisecond, nullptr);
    thread_waitall();
    std::fprintf(stderr, "%d signals, none while the library ran\n", static_cast<int>(alarms));
}

const Scenario scenarios[] = {
    // the main thread's calls
    {"libinit_in_libinit", [] { run_with_signal("CONTEXT_ALLOC\n", [] { thread_libinit(); }); }},
    {"lock_init_in_create", [] { run_with_signal("THREAD_CREATE\n", [] { thread_lock_init(&M); }); }},
    {"cond_init_in_lock", [] { run_with_signal("THREAD_LOCK", [] { thread_cond_init(&C); }); }},
    {"lock_in_lock", [] { run_with_signal(": lock aquired\n", [] { thread_lock(&L); }); }},
    {"unlock_in_unlock", [] { run_with_signal("THREAD_UNLOCK", [] { thread_unlock(&L); }); }},
    {"wait_in_unlock", [] { run_with_signal("end of unlock\n", [] { thread_wait(&L, &C); }); }},
    {"waitall_in_waitall", [] { run_with_signal("THREAD_WAITALL\n", [] { thread_waitall(); }); }},
    // the scheduler, and a thread's call
    {"create_in_scheduler",
     [] { run_with_signal("THREAD_WASH\n", [] { thread_create(yield_and_end, nullptr); }); }},
    {"yield_in_threads_yield", [] { run_with_signal("THREAD_YIELD\n", [] { thread_yield(); }); }},
    {"signal_in_reclaim", [] { run_with_signal("killing peasent\n", [] { thread_signal(&C); }); }},
    {"preemption", preemption},
};

}  // namespace

int main(int argc, char **argv) {
    return play_scenario(argc, argv, scenarios);
}
