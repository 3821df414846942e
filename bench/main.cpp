// velkthread_bench: what velkthread's operations cost, against their floor,
// against the libraries a user might pick instead, and in memory per thread.
//
// The library prints its trace on standard output, so file descriptor 1 is
// pointed at /dev/null (or at the file given with --trace_to) before anything
// runs, and the report goes to a duplicate of the original standard output.
// The trace is then written, and paid for, exactly as in a program whose
// output goes to /dev/null.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ext/stdio_filebuf.h>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "bench.h"
#include "report.h"

namespace {

// Google Benchmark's settings unless the command line says otherwise:
// repetitions randomly interleaved, so that a library and its floor see the
// same machine, and medians rather than means, since this machine is shared.
const char *const kDefaultArguments[] = {
    "--benchmark_repetitions=25",
    "--benchmark_min_time=0.05",
    "--benchmark_enable_random_interleaving=true",
    "--benchmark_display_aggregates_only=true",
};

// This program's own options; the rest go to Google Benchmark.
struct Options {
    const char *trace_to = "/dev/null";
    bool parked_memory = true;
    bool pth_many = false;
    long iterations = 0;
};

constexpr const char *kUsage =
    "velkthread_bench [--trace_to=FILE] [--parked_memory={true|false}] [--pth_many={true|false}]\n"
    "                 [--iterations=N]\n"
    "  --trace_to=FILE    where the trace goes (default /dev/null)\n"
    "  --parked_memory    measure resident memory of parked threads (default true)\n"
    "  --pth_many         also run GNU Pth with 10,000 threads, which takes it minutes\n"
    "                     (default false)\n"
    "  --iterations=N     run every benchmark for exactly N operations (default: let\n"
    "                     Google Benchmark choose)\n";

// Takes this program's options out of argv; returns false on a malformed one.
bool take_options(int argc, char **argv, Options &options, std::vector<char *> &rest) {
    const auto flag = [](const char *argument, const char *name, bool &value) {
        const std::string text = argument;
        const std::string prefix = std::string("--") + name;
        if (text == prefix || text == prefix + "=true") {
            value = true;
        } else if (text == prefix + "=false") {
            value = false;
        } else {
            return false;
        }
        return true;
    };
    for (int i = 1; i < argc; i++) {
        const std::string argument = argv[i];
        if (argument.rfind("--trace_to=", 0) == 0) {
            options.trace_to = argv[i] + std::strlen("--trace_to=");
        } else if (argument.rfind("--parked_memory", 0) == 0) {
            if (!flag(argv[i], "parked_memory", options.parked_memory)) {
                return false;
            }
        } else if (argument.rfind("--iterations=", 0) == 0) {
            options.iterations = std::atol(argv[i] + std::strlen("--iterations="));
            if (options.iterations <= 0) {
                return false;
            }
        } else if (argument.rfind("--pth_many", 0) == 0) {
            if (!flag(argv[i], "pth_many", options.pth_many)) {
                return false;
            }
        } else {
            if (argument == "--help") {
                std::printf("%sand Google Benchmark's options:\n", kUsage);
            }
            rest.push_back(argv[i]);
        }
    }
    return true;
}

// Sends standard output to `path` from here on; returns a duplicate of what
// it was, or -1.
int redirect_stdout(const char *path) {
    std::fflush(stdout);
    const int terminal = dup(STDOUT_FILENO);
    const int sink = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (terminal < 0 || sink < 0 || dup2(sink, STDOUT_FILENO) < 0) {
        std::perror(path);
        return -1;
    }
    close(sink);
    fcntl(terminal, F_SETFD, FD_CLOEXEC);
    return terminal;
}

// Runs `measure` twice in a child process of its own: once fresh, once after
// the first round's threads have been freed. Memory another measurement had
// freed would already be resident and hide the cost, hence the fresh process.
bench::ParkedMemory in_fresh_process(const char *implementation, double (*measure)()) {
    bench::ParkedMemory result{implementation, -1, -1};
    int channel[2];
    if (pipe(channel) != 0) {
        return result;
    }
    const pid_t child = fork();
    if (child == 0) {
        close(channel[0]);
        const double first = measure();
        const double figures[2] = {first, measure()};
        const bool sent = write(channel[1], figures, sizeof figures) == sizeof figures;
        _exit(sent ? 0 : 1);
    }
    close(channel[1]);
    double figures[2];
    if (child > 0 && read(channel[0], figures, sizeof figures) == sizeof figures) {
        result.first = figures[0];
        result.again = figures[1];
    }
    close(channel[0]);
    if (child > 0) {
        waitpid(child, nullptr, 0);
    }
    return result;
}

}  // namespace

namespace bench {

double resident_bytes() {
    long size = 0;
    long resident = 0;
    std::ifstream("/proc/self/statm") >> size >> resident;
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

}  // namespace bench

int main(int argc, char **argv) {
    Options options;
    std::vector<char *> arguments{argv[0]};
    for (const char *argument : kDefaultArguments) {
        arguments.push_back(const_cast<char *>(argument));
    }
    if (!take_options(argc, argv, options, arguments)) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    int count = static_cast<int>(arguments.size());
    arguments.push_back(nullptr);
    benchmark::Initialize(&count, arguments.data());
    if (benchmark::ReportUnrecognizedArguments(count, arguments.data())) {
        return 2;
    }

    const int terminal = redirect_stdout(options.trace_to);
    if (terminal < 0) {
        return 1;
    }
    __gnu_cxx::stdio_filebuf<char> terminal_buffer(terminal, std::ios::out);
    std::ostream report(&terminal_buffer);

    std::vector<bench::ParkedMemory> memory;
    if (options.parked_memory) {
        report << "Measuring resident memory of parked threads...\n" << std::flush;
        memory.push_back(in_fresh_process("velkthread", bench::parked_kib_velkthread));
#if defined(VELKTHREAD_BENCH_PTH)
        if (options.pth_many) {
            memory.push_back(in_fresh_process("GNU Pth", bench::parked_kib_pth));
        }
#endif
#if defined(VELKTHREAD_BENCH_BOOST_FIBER)
        memory.push_back(in_fresh_process("Boost.Fiber", bench::parked_kib_boost_fiber));
#endif
    }

    bench::fixed_iterations = options.iterations;
    bench::register_velkthread();
    bench::register_floor();
#if defined(VELKTHREAD_BENCH_PTH)
    bench::register_pth(options.pth_many);
#endif
#if defined(VELKTHREAD_BENCH_BOOST_FIBER)
    bench::register_boost_fiber();
#endif

    report << "Timing; the table comes when every repetition is done (a minute or two)...\n" << std::flush;
    const bool colour = isatty(terminal) != 0;
    bench::SummaryReporter reporter(colour ? benchmark::ConsoleReporter::OO_ColorTabular
                                           : benchmark::ConsoleReporter::OO_Tabular);
    reporter.SetOutputStream(&report);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    bench::print_summary(report, reporter, memory);
    report.flush();
    benchmark::Shutdown();
    return 0;
}
