// velkthread_turns_bench WORKLOAD OPERATIONS: the CPU time of one operation
// of two threads taking turns, in nanoseconds, printed on standard output;
// the trace goes to /dev/null. One workload per process, so that a script
// can time the same program built against two libraries side by side
// (race_detector_bench.py: with ThreadSanitizer and without it).
//
//   yield    two threads yield in a round robin: each yield is one operation
//   handoff  two threads take turns with one lock: the holder yields (the
//            other waits on the lock), releases the lock to the other, and
//            blocks on it itself; each round of that is one operation
//
// The time is that of the kernel thread's whole thread_waitall, which runs
// both threads from their first step to their end; their starts and ends
// are a few operations' worth among tens of thousands.
//
// Each thread counts its own operations, and the two share nothing but the
// lock, so that the program is free of data races: under the race detector
// it writes no report, whose writing would be timed.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "velkthread.h"

namespace {

lock_t turn;
long operations_each = 0;  // set before the threads are created, read only after

void yielder(void * /*unused*/) {
    for (long i = 0; i < operations_each; i++) {
        thread_yield();
    }
}

void handoff_rounds() {
    for (long i = 0; i < operations_each; i++) {
        thread_yield();
        thread_unlock(&turn);
        thread_lock(&turn);
    }
    thread_unlock(&turn);
}

void handoff_first(void * /*unused*/) {
    thread_lock(&turn);
    thread_yield();  // the other starts and blocks on the lock
    handoff_rounds();
}

void handoff_second(void * /*unused*/) {
    thread_lock(&turn);  // returns when the lock is handed over
    handoff_rounds();
}

double thread_seconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

[[noreturn]] void usage() {
    std::fprintf(stderr, "usage: velkthread_turns_bench yield|handoff OPERATIONS (at least 2)\n");
    std::exit(2);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        usage();
    }
    char *end = nullptr;
    const long operations = std::strtol(argv[2], &end, 10);
    const bool yield = std::strcmp(argv[1], "yield") == 0;
    if ((!yield && std::strcmp(argv[1], "handoff") != 0) || *end != '\0' || operations < 2) {
        usage();
    }
    operations_each = operations / 2;
    // The figure goes to standard output as it was; the trace to /dev/null.
    const int report = dup(STDOUT_FILENO);
    const int sink = open("/dev/null", O_WRONLY);
    if (report < 0 || sink < 0 || dup2(sink, STDOUT_FILENO) < 0) {
        std::perror("velkthread_turns_bench: standard output");
        return 1;
    }
    thread_libinit();
    thread_lock_init(&turn);
    thread_create(yield ? yielder : handoff_first, nullptr);
    thread_create(yield ? yielder : handoff_second, nullptr);
    const double start = thread_seconds();
    const int left = thread_waitall();
    const double seconds = thread_seconds() - start;
    if (left != 0) {
        std::fprintf(stderr, "velkthread_turns_bench: threads were left blocked\n");
        return 1;
    }
    char figure[64];
    const int length = std::snprintf(figure, sizeof figure, "%.1f\n",
                                     seconds * 1e9 / static_cast<double>(2 * operations_each));
    if (write(report, figure, static_cast<size_t>(length)) != length) {
        std::perror("velkthread_turns_bench: standard output");
        return 1;
    }
    return 0;
}
