// velkthread_events_bench: what the event log costs a yield. A yield in a
// round robin of two threads is timed with VELKTHREAD_EVENTS unset and with
// it naming a file, each in a fresh process (the library reads the variable
// once, in thread_libinit), in rounds that alternate the two; the ratio is
// taken within each round and its median reported, with the middle half.
// Target: at most 2.
//
// Usage: velkthread_events_bench [ROUNDS] [YIELDS]   (defaults 15, 20000)
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "velkthread.h"

namespace {

long yields_left = 0;

void yielder(void * /*unused*/) {
    while (yields_left > 0) {
        yields_left--;
        thread_yield();
    }
}

double cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// In a child: nanoseconds of CPU time per yield, with the event log in
// `log` (or none when it is empty); the trace goes to /dev/null.
double time_yields(const std::string &log, long yields) {
    if (log.empty()) {
        unsetenv("VELKTHREAD_EVENTS");
    } else {
        setenv("VELKTHREAD_EVENTS", log.c_str(), 1);
    }
    const int sink = open("/dev/null", O_WRONLY);
    dup2(sink, STDOUT_FILENO);
    thread_libinit();
    thread_create(yielder, nullptr);
    thread_create(yielder, nullptr);
    yields_left = yields;
    const double start = cpu_seconds();
    thread_waitall();
    return (cpu_seconds() - start) * 1e9 / static_cast<double>(yields);
}

// Runs time_yields in a fresh process; -1 when that failed.
double in_child(const std::string &log, long yields) {
    int channel[2];
    if (pipe(channel) != 0) {
        return -1;
    }
    const pid_t child = fork();
    if (child == 0) {
        close(channel[0]);
        const double ns = time_yields(log, yields);
        const bool sent = write(channel[1], &ns, sizeof ns) == sizeof ns;
        _exit(sent ? 0 : 1);
    }
    close(channel[1]);
    double ns = -1;
    if (child < 0 || read(channel[0], &ns, sizeof ns) != sizeof ns) {
        ns = -1;
    }
    close(channel[0]);
    if (child > 0) {
        waitpid(child, nullptr, 0);
    }
    return ns;
}

double quantile(std::vector<double> values, double q) {
    std::sort(values.begin(), values.end());
    return values[static_cast<size_t>(std::lround(q * static_cast<double>(values.size() - 1)))];
}

}  // namespace

int main(int argc, char **argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 15;
    const long yields = argc > 2 ? std::atol(argv[2]) : 20000;
    if (rounds < 1 || yields < 1) {
        std::fprintf(stderr, "usage: velkthread_events_bench [ROUNDS] [YIELDS]\n");
        return 2;
    }
    char folder[] = "/tmp/velkthread-events-bench-XXXXXX";
    if (mkdtemp(folder) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string log = std::string(folder) + "/events.json";
    std::vector<double> plain;
    std::vector<double> logged;
    std::vector<double> ratios;
    for (int round = 0; round < rounds; round++) {
        // Alternate which goes first, so that neither always meets a warm
        // or a cold machine.
        double without = 0;
        double with = 0;
        if (round % 2 == 0) {
            without = in_child("", yields);
            with = in_child(log, yields);
        } else {
            with = in_child(log, yields);
            without = in_child("", yields);
        }
        if (without <= 0 || with <= 0) {
            std::fprintf(stderr, "velkthread_events_bench: a measuring process failed\n");
            return 1;
        }
        plain.push_back(without);
        logged.push_back(with);
        ratios.push_back(with / without);
    }
    std::remove(log.c_str());
    rmdir(folder);
    const double median = quantile(ratios, 0.5);
    std::printf("yield, 2 threads, CPU time per yield, median of %d rounds of %ld yields:\n", rounds, yields);
    std::printf("  without the event log   %8.0f ns\n", quantile(plain, 0.5));
    std::printf("  with the event log      %8.0f ns\n", quantile(logged, 0.5));
    std::printf("  ratio %.2f (middle half %.2f-%.2f); target at most 2: %s\n", median,
                quantile(ratios, 0.25), quantile(ratios, 0.75), median <= 2.0 ? "met" : "MISSED");
    return 0;
}
