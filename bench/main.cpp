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
#include <ctime>
#include <ext/stdio_filebuf.h>
#include <fstream>
#include <iostream>
#include <regex>
#include <string>
#include <vector>

#include "bench.h"
#include "report.h"
#include "runner.h"

namespace {

// Google Benchmark's own setting unless the command line says otherwise:
// each timed run is short, so that a round (see runner.h) is short too.
const char *const kDefaultArguments[] = {"--benchmark_min_time=0.05"};

// This program's own options; the rest go to Google Benchmark.
struct Options {
    const char *trace_to = "/dev/null";
    const char *curve_svg = nullptr;
    long rounds = 25;
    long iterations = 0;
    bool parked_memory = true;
    bool pth_many = false;
};

constexpr const char *kUsage =
    "velkthread_bench [--rounds=N] [--iterations=N] [--trace_to=FILE] [--curve_svg=FILE]\n"
    "                 [--parked_memory={true|false}] [--pth_many={true|false}]\n"
    "                 [--benchmark_filter=REGEX] [--benchmark_min_time=SECONDS]\n"
    "  --rounds=N         time every benchmark N times, one round after another (25)\n"
    "  --iterations=N     time exactly N operations per run (default: as many as last\n"
    "                     --benchmark_min_time, 0.05 s)\n"
    "  --trace_to=FILE    where the trace goes (/dev/null)\n"
    "  --curve_svg=FILE   draw the cost of a yield by the number of threads, as an\n"
    "                     SVG picture, into FILE\n"
    "  --parked_memory    measure the resident memory of parked threads (true)\n"
    "  --pth_many         also time GNU Pth with 10,000 threads, which takes it a\n"
    "                     minute, and measure its parked threads (false)\n"
    "  --benchmark_filter picks benchmarks by name, \"<workload>/<implementation>\";\n"
    "                     a leading - leaves the matching ones out\n";

// The value of "--name=value" when `argument` is that option, else null.
const char *value_of(const char *argument, const char *name) {
    const size_t length = std::strlen(name);
    return std::strncmp(argument, name, length) == 0 && argument[length] == '=' ? argument + length + 1
                                                                                : nullptr;
}

bool read_count(const char *text, long &count) {
    char *end = nullptr;
    count = std::strtol(text, &end, 10);
    return *text != '\0' && *end == '\0' && count > 0;
}

bool read_flag(const char *text, bool &flag) {
    flag = std::strcmp(text, "true") == 0;
    return flag || std::strcmp(text, "false") == 0;
}

// Takes this program's options out of argv, leaving the rest in `rest`;
// false on a malformed one.
bool take_options(int argc, char **argv, Options &options, std::vector<char *> &rest) {
    for (int i = 1; i < argc; i++) {
        const char *value = nullptr;
        bool good = true;
        if ((value = value_of(argv[i], "--trace_to")) != nullptr) {
            options.trace_to = value;
        } else if ((value = value_of(argv[i], "--curve_svg")) != nullptr) {
            options.curve_svg = value;
            good = *value != '\0';
        } else if ((value = value_of(argv[i], "--rounds")) != nullptr) {
            good = read_count(value, options.rounds);
        } else if ((value = value_of(argv[i], "--iterations")) != nullptr) {
            good = read_count(value, options.iterations);
        } else if ((value = value_of(argv[i], "--parked_memory")) != nullptr) {
            good = read_flag(value, options.parked_memory);
        } else if ((value = value_of(argv[i], "--pth_many")) != nullptr) {
            good = read_flag(value, options.pth_many);
        } else {
            if (std::strcmp(argv[i], "--help") == 0) {
                std::printf("%sand Google Benchmark's options:\n", kUsage);
            }
            rest.push_back(argv[i]);
        }
        if (!good) {
            std::fprintf(stderr, "velkthread_bench: bad option %s\n", argv[i]);
            return false;
        }
    }
    return true;
}

// The benchmarks that Google Benchmark's filter picks.
std::vector<const bench::Benchmark *> selected_benchmarks() {
    const std::string filter = benchmark::GetBenchmarkFilter();
    const bool leave_out = !filter.empty() && filter[0] == '-';
    const std::string expression = filter.substr(leave_out ? 1 : 0);
    const std::regex pattern(expression.empty() || expression == "all" ? "." : expression.c_str(),
                             std::regex::extended);
    std::vector<const bench::Benchmark *> selected;
    for (const bench::Benchmark &benchmark : bench::benchmarks()) {
        if (std::regex_search(benchmark.name, pattern) != leave_out) {
            selected.push_back(&benchmark);
        }
    }
    return selected;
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

// The machine the figures come from, in Google Benchmark's words, and the
// build they are of. Google Benchmark's own heading would add that its
// library "was built as DEBUG": Debian's package is built without NDEBUG,
// which says nothing of these figures (its checks run between timed runs,
// and the timed loops are inline in this program), so the build that the
// figures depend on is said instead, this program's and the library's.
void print_context(std::ostream &report, const char *program) {
    const benchmark::CPUInfo &info = benchmark::CPUInfo::Get();
    char date[64];
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S%z", localtime_r(&now, &local));
    report << date << "\nRunning " << program << "\nRun on (" << info.num_cpus << " X "
           << info.cycles_per_second / 1e6 << " MHz CPU s)\nCPU Caches:\n";
    for (const benchmark::CPUInfo::CacheInfo &cache : info.caches) {
        report << "  L" << cache.level << " " << cache.type << " " << cache.size / 1024 << " KiB";
        if (cache.num_sharing != 0) {
            report << " (x" << info.num_cpus / cache.num_sharing << ")";
        }
        report << "\n";
    }
    if (!info.load_avg.empty()) {
        report << "Load Average:";
        for (size_t i = 0; i < info.load_avg.size(); i++) {
            report << (i == 0 ? " " : ", ") << info.load_avg[i];
        }
        report << "\n";
    }
    report << "velkthread and the benchmarks: build type " VELKTHREAD_BENCH_BUILD_TYPE;
#if !VELKTHREAD_BENCH_OPTIMISED
    report << ", not optimised as the library is meant to run: the figures are not its own";
#endif
    report << "\n";
}

}  // namespace

namespace bench {

double resident_bytes() {
    long size = 0;
    long resident = 0;
    std::ifstream("/proc/self/statm") >> size >> resident;
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

double available_bytes() {
    std::ifstream meminfo("/proc/meminfo");
    std::string name;
    double kib = 0;
    std::string unit;
    while (meminfo >> name >> kib >> unit) {
        if (name == "MemAvailable:") {
            return kib * 1024;
        }
    }
    return -1;
}

// A run starts only where twice the memory its threads may take at most (the
// target of the memory figure, per thread) is available, to leave the others
// on a shared machine their share.
bool enough_memory_for(benchmark::State &state, int threads) {
    const double needed = 2 * threads * kMemoryTargetKiB * 1024;
    const double available = available_bytes();
    if (available >= 0 && available < needed) {
        const std::string why = "needs " + std::to_string(static_cast<long>(needed / (1 << 20))) +
                                " MiB of memory available, the system has " +
                                std::to_string(static_cast<long>(available / (1 << 20))) + " MiB";
        state.SkipWithError(why.c_str());
        return false;
    }
    return true;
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

    // Opened before anything is timed, so that a path that cannot be written
    // fails at once, not after the run.
    std::ofstream curve_svg;
    if (options.curve_svg != nullptr) {
        curve_svg.open(options.curve_svg);
        if (!curve_svg) {
            std::perror(options.curve_svg);
            return 1;
        }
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

    // glibc's malloc gives each block of a stack's size a mapping of its own
    // until the first such block is freed, and from then on takes them from
    // the heap: every program that has freed a block that large (the library
    // keeps the stacks of 128 ended threads, and frees those of more) is in
    // the second state. The memory figures above measure the first state,
    // each in a fresh process. The block freed here is larger than the
    // library's stacks with their guards, and than the floor's.
    void *volatile stack_sized = std::malloc(4 * bench::kStackBytes);
    std::free(stack_sized);

    bench::register_velkthread();
    bench::register_floor();
#if defined(VELKTHREAD_BENCH_PTH)
    bench::register_pth(options.pth_many);
#endif
#if defined(VELKTHREAD_BENCH_BOOST_FIBER)
    bench::register_boost_fiber();
#endif

    print_context(report, argv[0]);
    // A peer the configure step did not find is not compiled in: say so
    // here, where the figures are read, not only in the configure output.
    for (const bench::Peer &peer : bench::kPeers) {
        if (!peer.built) {
            report << peer.label
                   << " left out: not found when the benchmarks were configured (Debian: " << peer.package
                   << ")\n";
        }
    }
    report << "Timing (a minute or two)...\n" << std::flush;
    const bench::Results results = bench::run_rounds(selected_benchmarks(), static_cast<int>(options.rounds),
                                                     options.iterations, report);
    bench::print_report(report, results, memory, options.curve_svg != nullptr ? &curve_svg : nullptr);
    if (options.curve_svg != nullptr) {
        curve_svg.close();
        if (!curve_svg) {
            std::fprintf(stderr, "velkthread_bench: could not write %s\n", options.curve_svg);
            return 1;
        }
        report << "The cost curve of a yield is drawn in " << options.curve_svg << "\n";
    }
    report.flush();
    benchmark::Shutdown();
    return 0;
}
