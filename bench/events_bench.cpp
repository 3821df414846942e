// velkthread_events_bench: what the event log costs a yield. A yield in a
// round robin of two threads is timed with VELKTHREAD_EVENTS unset and with
// it naming a file on the disk's file system (/tmp) and on tmpfs
// (/dev/shm), each in a fresh process (the library reads the variable once,
// in thread_libinit), for as many yields as a long run makes, so that the
// file's growth is paid as such a run pays it. A round times each once, in
// an order that turns from round to round; each ratio to the yield without
// the log is taken within its round, and the median of the rounds is held
// to the target.
//
// Usage: velkthread_events_bench [ROUNDS] [YIELDS]   (defaults 15, 100000)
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

#include "file_systems.h"
#include "velkthread.h"

namespace {

// A yield with the event log on, at most this many times one without it.
constexpr double kTarget = 1.3;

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

// What one configuration measured: its times, and its ratios to the yield
// without the log, one a round.
struct Series {
    std::string label;
    std::string log;  // empty: no log
    std::vector<double> ns;
    std::vector<double> ratios;
};

}  // namespace

int main(int argc, char **argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 15;
    const long yields = argc > 2 ? std::atol(argv[2]) : 100000;
    if (argc > 3 || rounds < 1 || yields < 1) {
        std::fprintf(stderr, "usage: velkthread_events_bench [ROUNDS] [YIELDS]\n");
        return 2;
    }
    const std::vector<bench::LogFolder> folders = bench::make_log_folders();
    std::vector<Series> series = {{"without the event log", "", {}, {}}};
    std::vector<std::string> left_out;
    for (const bench::LogFolder &folder : folders) {
        if (folder.path.empty()) {
            left_out.push_back("with the event log on " + folder.label + " left out: " + folder.reason);
        } else {
            series.push_back({"with the event log on " + folder.label, folder.path + "/events.json", {}, {}});
        }
    }
    bool failed = false;
    for (int round = 0; round < rounds && !failed; round++) {
        std::vector<double> times(series.size());
        for (size_t turn = 0; turn < series.size(); turn++) {
            const size_t which = (turn + static_cast<size_t>(round)) % series.size();
            times[which] = in_child(series[which].log, yields);
            failed = failed || times[which] <= 0;
        }
        for (size_t which = 0; which < series.size() && !failed; which++) {
            series[which].ns.push_back(times[which]);
            series[which].ratios.push_back(times[which] / times[0]);
        }
    }
    bench::remove_log_folders(folders);
    if (failed) {
        std::fprintf(stderr, "velkthread_events_bench: a measuring process failed\n");
        return 1;
    }
    std::printf(
        "yield, 2 threads, CPU time per yield, median of %d rounds of %ld yields; with the event\n"
        "log, its ratio to the yield without it within each round (middle half), at most %.2f:\n\n",
        rounds, yields, kTarget);
    for (const Series &each : series) {
        std::printf("  %-44s %8.0f ns", each.label.c_str(), quantile(each.ns, 0.5));
        if (!each.log.empty()) {
            const double median = quantile(each.ratios, 0.5);
            std::printf("  %.3f  (%.3f-%.3f)  %s", median, quantile(each.ratios, 0.25),
                        quantile(each.ratios, 0.75), median <= kTarget ? "met" : "MISSED");
        }
        std::printf("\n");
    }
    for (const std::string &line : left_out) {
        std::printf("  %s\n", line.c_str());
    }
    return 0;
}
