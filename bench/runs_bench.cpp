// velkthread_runs_bench: what a whole run of a program costs, and so what
// any explorer that runs it again and again can reach. For a worked example
// (buffer_while), a demo (lock_handoff) and six_threads (six threads of ten
// steps each), in rounds:
//  - plain runs a second: a small loop runs the program again and again
//    (posix_spawn, its output to /dev/null, waitpid), on one core, and such a
//    loop on every core the benchmark may use, each held to its core;
//  - a run on one core with the event log on, in a folder on the disk's file
//    system and on tmpfs, against a plain run: what a short run's log costs;
//  - fork, _exit and waitpid a second, on one core and on all: the most
//    schedules an explorer that forks where a schedule branches could run;
//  - the explorer's schedules a second, on one core and on all
//    (explorer_schedules_per_second): the explorer that forks where a
//    schedule branches, the same explorer with --no-fork (a run a start of
//    the program), and, given --before DIR, another build's explorer (its
//    bin/ and its programs), timed in the same rounds.
// Each figure is the median of the rounds; each ratio is taken within every
// round, and the median of those given.
//
// Usage: velkthread_runs_bench --bin DIR [--before DIR] [--rounds N] [--seconds S]
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "file_systems.h"

namespace {

// The programs, as their names in the build's bin/.
constexpr const char *kPrograms[] = {"buffer_while", "lock_handoff", "six_threads"};

// A run with its event log on, at most this many times a plain run.
constexpr double kLogTarget = 1.10;
// The explorer's schedules a second against the program's plain runs a
// second: at least this on one core, and this on all cores.
constexpr double kExplorerTargetOneCore = 2.0;
constexpr double kExplorerTargetAllCores = 1.0;
// Schedules an exploration runs, at most: on one core, and on each core;
// the forking explorer ten times as many, so that it takes as long.
constexpr long kExploredOnOneCore = 150;
constexpr long kExploredPerCore = 40;
constexpr long kForkingRunsMore = 10;

[[noreturn]] void fail(const std::string &what) {
    std::fprintf(stderr, "velkthread_runs_bench: %s\n", what.c_str());
    std::exit(1);
}

double now() {
    timespec clock{};
    clock_gettime(CLOCK_MONOTONIC, &clock);
    return static_cast<double>(clock.tv_sec) + static_cast<double>(clock.tv_nsec) * 1e-9;
}

// The cores this process may run on.
std::vector<int> allowed_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cores;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        for (int core = 0; core < CPU_SETSIZE; core++) {
            if (CPU_ISSET(core, &set)) {
                cores.push_back(core);
            }
        }
    }
    if (cores.empty()) {
        fail("cannot tell which cores it may run on");
    }
    return cores;
}

void hold_to(int core) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(core, &set);
    sched_setaffinity(0, sizeof set, &set);
}

// The environment of a run: this one's, without velkthread's variables,
// and with `more`.
std::vector<std::string> environment_with(const std::vector<std::string> &more) {
    std::vector<std::string> variables;
    for (char **variable = environ; *variable != nullptr; variable++) {
        if (std::strncmp(*variable, "VELKTHREAD_", 11) != 0) {
            variables.emplace_back(*variable);
        }
    }
    variables.insert(variables.end(), more.begin(), more.end());
    return variables;
}

std::vector<char *> pointers_to(std::vector<std::string> &words) {
    std::vector<char *> pointers;
    pointers.reserve(words.size() + 1);
    for (std::string &word : words) {
        pointers.push_back(word.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

// One run of `program` with its output to /dev/null; false when it does
// not end with status 0.
bool run_once(const char *program, char *const *environment) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    char *const arguments[] = {const_cast<char *>(program), nullptr};
    pid_t child = 0;
    const int error = posix_spawn(&child, program, &actions, nullptr, arguments, environment);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    return error == 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// One fork, _exit and waitpid.
bool fork_once() {
    const pid_t child = fork();
    if (child == 0) {
        _exit(0);
    }
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status);
}

// What a loop did: how many times it ran its step, in how many seconds.
struct Tally {
    long count = 0;
    double seconds = 0;
};

// Runs `step` again and again for `seconds` in a process of its own on each
// of `cores`, all started at once; steps a second, all of them together.
// A step that fails ends the benchmark with `what`.
double steps_per_second(const std::vector<int> &cores, double seconds, const std::function<bool(int)> &step,
                        const std::string &what) {
    int start[2];
    int results[2];
    if (pipe(start) != 0 || pipe(results) != 0) {
        fail("cannot make a pipe");
    }
    std::vector<pid_t> loops;
    for (size_t index = 0; index < cores.size(); index++) {
        const pid_t loop = fork();
        if (loop == 0) {
            hold_to(cores[index]);
            close(start[1]);
            char go = 0;
            [[maybe_unused]] const ssize_t released = read(start[0], &go, 1);  // end of file: go
            Tally tally;
            const double began = now();
            while ((tally.seconds = now() - began) < seconds) {
                if (!step(static_cast<int>(index))) {
                    tally.count = -1;
                    break;
                }
                tally.count++;
            }
            _exit(write(results[1], &tally, sizeof tally) == sizeof tally ? 0 : 1);
        }
        if (loop < 0) {
            fail("cannot fork");
        }
        loops.push_back(loop);
    }
    close(start[0]);
    close(start[1]);
    close(results[1]);
    double rate = 0;
    bool failed = false;
    for (size_t index = 0; index < loops.size(); index++) {
        Tally tally;
        if (read(results[0], &tally, sizeof tally) != sizeof tally || tally.count < 0) {
            failed = true;
            continue;
        }
        rate += static_cast<double>(tally.count) / tally.seconds;
    }
    close(results[0]);
    for (const pid_t loop : loops) {
        waitpid(loop, nullptr, 0);
    }
    if (failed) {
        fail(what + " failed");
    }
    return rate;
}

// The plain runs a second of `program` on `cores`, each loop with its own
// event log in `log_folder` where it is not empty.
double runs_per_second(const std::string &program, const std::vector<int> &cores, double seconds,
                       const std::string &log_folder) {
    std::vector<std::vector<std::string>> environments;
    for (size_t index = 0; index < cores.size(); index++) {
        std::vector<std::string> more;
        if (!log_folder.empty()) {
            more.push_back("VELKTHREAD_EVENTS=" + log_folder + "/run-" + std::to_string(index) + ".json");
        }
        environments.push_back(environment_with(more));
    }
    std::vector<std::vector<char *>> pointers;
    pointers.reserve(environments.size());
    for (std::vector<std::string> &environment : environments) {
        pointers.push_back(pointers_to(environment));
    }
    return steps_per_second(
        cores, seconds, [&](int index) { return run_once(program.c_str(), pointers[index].data()); },
        "a run of " + program);
}

// The output of a command run to its end, its standard error to
// `errors`; false when it cannot be run or ends otherwise than with
// status 0 or 1 (a schedule that gave another outcome). With `core` at 0
// or more, the command and all it runs are held to that core.
bool output_of(std::vector<std::string> words, int core, const std::string &errors, std::string &output) {
    int channel[2];
    if (pipe(channel) != 0) {
        return false;
    }
    const pid_t child = fork();
    if (child == 0) {
        if (core >= 0) {
            hold_to(core);
        }
        dup2(channel[1], STDOUT_FILENO);
        const int error_file = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(error_file, STDERR_FILENO);
        close(channel[0]);
        close(channel[1]);
        std::vector<std::string> environment = environment_with({});
        execve(words[0].c_str(), pointers_to(words).data(), pointers_to(environment).data());
        _exit(127);
    }
    close(channel[1]);
    char buffer[4096];
    ssize_t got = 0;
    while ((got = read(channel[0], buffer, sizeof buffer)) > 0) {
        output.append(buffer, static_cast<size_t>(got));
    }
    close(channel[0]);
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) <= 1;
}

// An explorer: its bin/ (velkthread-view and the programs), the words that
// choose how it runs them, and how many times as many schedules it is given.
struct Explorer {
    std::string label;
    std::string bin;
    std::vector<std::string> words;
    long more;
};

// One exploration of `program` of at most `runs` runs with `jobs` runners:
// (the runs it made, seconds). Its JSON report counts them.
std::pair<long, double> explored(const Explorer &explorer, const std::string &program, long runs, int jobs,
                                 int core, const std::string &scratch) {
    const std::string errors = scratch + "/explore.err";
    std::string output;
    std::vector<std::string> command = {explorer.bin + "/velkthread-view", "explore"};
    command.insert(command.end(), explorer.words.begin(), explorer.words.end());
    for (const std::string &word : {std::string("--json"), std::string("--deviations"), std::string("30"),
                                    std::string("--max-runs"), std::to_string(runs), std::string("--jobs"),
                                    std::to_string(jobs), std::string("--"), explorer.bin + "/" + program}) {
        command.push_back(word);
    }
    const double began = now();
    if (!output_of(command, core, errors, output)) {
        std::ifstream said(errors);
        std::stringstream text;
        text << said.rdbuf();
        fail("velkthread-view explore -- " + program + " failed: " + text.str());
    }
    const double seconds = now() - began;
    std::smatch count;
    // The report's own count comes before any strategy's.
    if (!std::regex_search(output, count, std::regex("\n  \"runs\": ([0-9]+),\n"))) {
        fail("velkthread-view explore -- " + program + " did not say how many runs it made");
    }
    return {std::stol(count[1]), seconds};
}

// The explorer's schedules a second on `program`: velkthread-view explore
// with --max-runs, on one core (the explorer, its one runner and its runs
// held to that core) or on all of them (a runner per core). An exploration
// of as few runs as it makes (the explorer's start, its runners', and
// first-in first-out order's two runs, made whatever the budget) is timed
// beside it and taken off, with its runs.
double explorer_schedules_per_second(const Explorer &explorer, const std::string &program,
                                     const std::vector<int> &cores, bool all_cores,
                                     const std::string &scratch) {
    const int jobs = all_cores ? static_cast<int>(cores.size()) : 1;
    const int core = all_cores ? -1 : cores[0];
    const long runs = (all_cores ? kExploredPerCore * jobs : kExploredOnOneCore) * explorer.more;
    const auto [started, start] = explored(explorer, program, 1, jobs, core, scratch);
    const auto [schedules, seconds] = explored(explorer, program, runs, jobs, core, scratch);
    if (schedules <= started || seconds <= start) {
        fail("velkthread-view explore -- " + program + " ran too few schedules to time");
    }
    return static_cast<double>(schedules - started) / (seconds - start);
}

// ---- The report -------------------------------------------------------------------

double quantile(std::vector<double> values, double q) {
    std::sort(values.begin(), values.end());
    return values[static_cast<size_t>(std::lround(q * static_cast<double>(values.size() - 1)))];
}

double median(const std::vector<double> &values) {
    return quantile(values, 0.5);
}

std::vector<double> ratios(const std::vector<double> &a, const std::vector<double> &b) {
    std::vector<double> each;
    for (size_t round = 0; round < a.size() && round < b.size(); round++) {
        each.push_back(a[round] / b[round]);
    }
    return each;
}

std::string grouped(double value) {
    std::string digits = std::to_string(std::lround(value));
    for (auto at = static_cast<long>(digits.size()) - 3; at > 0; at -= 3) {
        digits.insert(static_cast<size_t>(at), ",");
    }
    return digits;
}

std::string verdict(bool met) {
    return met ? "met" : "MISSED";
}

// What the rounds measured for one program.
struct ProgramFigures {
    std::string name;
    std::vector<double> one_core;                        // plain runs a second
    std::vector<double> all_cores;                       // plain runs a second
    std::vector<std::vector<double>> logged;             // runs a second on one core, one list per log folder
    std::vector<std::vector<double>> explored_one_core;  // schedules a second, one list per explorer
    std::vector<std::vector<double>> explored_all_cores;
};

struct Options {
    std::string bin;
    std::string before;
    int rounds = 5;
    double seconds = 0.25;
};

Options options_of(int argc, char **argv) {
    Options options;
    for (int i = 1; i < argc; i++) {
        const std::string word = argv[i];
        const bool has_value = i + 1 < argc;
        if (word == "--bin" && has_value) {
            options.bin = argv[++i];
        } else if (word == "--before" && has_value) {
            options.before = argv[++i];
        } else if (word == "--rounds" && has_value) {
            options.rounds = std::atoi(argv[++i]);
        } else if (word == "--seconds" && has_value) {
            options.seconds = std::atof(argv[++i]);
        } else {
            options.rounds = 0;
            break;
        }
    }
    if (options.bin.empty() || options.rounds < 1 || !(options.seconds > 0)) {
        std::fprintf(stderr,
                     "usage: velkthread_runs_bench --bin DIR [--before DIR] [--rounds N] [--seconds S]\n");
        std::exit(2);
    }
    return options;
}

void print_runs(const std::vector<ProgramFigures> &programs, const std::vector<bench::LogFolder> &folders,
                size_t cores) {
    std::printf(
        "\nWhole runs. A loop runs each program again and again (posix_spawn, its output to\n"
        "/dev/null, waitpid): on 1 core, and one such loop on each of the %zu cores. The event\n"
        "log's cost is a run's on 1 core with the log on, against a plain run's (the ratio\n"
        "within each round, middle half), at most %.2f:\n\n",
        cores, kLogTarget);
    std::printf("  %-14s %10s %10s %11s", "", "runs/s", "runs/s", "a run");
    for (const bench::LogFolder &folder : folders) {
        std::printf("  %-34s", ("with its log on " + folder.label).c_str());
    }
    std::printf("\n  %-14s %10s %10s %11s", "program", "1 core",
                std::to_string(cores).append(" cores").c_str(), "1 core");
    for (size_t f = 0; f < folders.size(); f++) {
        std::printf("  %-34s", "");
    }
    std::printf("\n");
    for (const ProgramFigures &program : programs) {
        std::printf("  %-14s %10s %10s %8.0f us", program.name.c_str(),
                    grouped(median(program.one_core)).c_str(), grouped(median(program.all_cores)).c_str(),
                    1e6 / median(program.one_core));
        for (size_t f = 0; f < folders.size(); f++) {
            if (folders[f].path.empty()) {
                std::printf("  %-34s", "left out");
                continue;
            }
            const std::vector<double> slower = ratios(program.one_core, program.logged[f]);
            const double added = 1e6 / median(program.logged[f]) - 1e6 / median(program.one_core);
            char column[64];
            std::snprintf(column, sizeof column, "%+5.0f us  %.3f (%.3f-%.3f) %s", added, median(slower),
                          quantile(slower, 0.25), quantile(slower, 0.75),
                          verdict(median(slower) <= kLogTarget).c_str());
            std::printf("  %-34s", column);
        }
        std::printf("\n");
    }
    for (const bench::LogFolder &folder : folders) {
        if (folder.path.empty()) {
            std::printf("  the log on %s left out: %s\n", folder.label.c_str(), folder.reason.c_str());
        }
    }
}

void print_explorer(const std::vector<ProgramFigures> &programs, const std::vector<Explorer> &explorers,
                    size_t cores) {
    std::printf(
        "\nvelkthread-view explore, schedules a second (--max-runs; the start of an exploration\n"
        "taken off), against the program's plain runs a second (middle half): at least %.1f on\n"
        "1 core (one runner), at least %.1f on all %zu cores (a runner per core):\n",
        kExplorerTargetOneCore, kExplorerTargetAllCores, cores);
    for (size_t e = 0; e < explorers.size(); e++) {
        std::printf("\n  %-14s %12s  %-28s %12s  %-28s\n", explorers[e].label.c_str(), "1 core",
                    "/ plain runs", "all cores", "/ plain runs");
        for (const ProgramFigures &program : programs) {
            const std::vector<double> one = ratios(program.explored_one_core[e], program.one_core);
            const std::vector<double> all = ratios(program.explored_all_cores[e], program.all_cores);
            char one_column[64];
            char all_column[64];
            std::snprintf(one_column, sizeof one_column, "%.2f (%.2f-%.2f) %s", median(one),
                          quantile(one, 0.25), quantile(one, 0.75),
                          verdict(median(one) >= kExplorerTargetOneCore).c_str());
            std::snprintf(all_column, sizeof all_column, "%.2f (%.2f-%.2f) %s", median(all),
                          quantile(all, 0.25), quantile(all, 0.75),
                          verdict(median(all) >= kExplorerTargetAllCores).c_str());
            std::printf("  %-14s %10s/s  %-28s %10s/s  %-28s\n", program.name.c_str(),
                        grouped(median(program.explored_one_core[e])).c_str(), one_column,
                        grouped(median(program.explored_all_cores[e])).c_str(), all_column);
        }
    }
}

}  // namespace

int main(int argc, char **argv) {
    const Options options = options_of(argc, argv);
    const std::vector<int> cores = allowed_cores();
    const std::vector<int> one_core = {cores[0]};
    const std::vector<bench::LogFolder> folders = bench::make_log_folders();
    std::string scratch = "/tmp/velkthread-runs-bench-XXXXXX";
    if (mkdtemp(scratch.data()) == nullptr) {
        fail("cannot make a folder in /tmp");
    }
    std::vector<Explorer> explorers = {{"forking", options.bin, {}, kForkingRunsMore},
                                       {"--no-fork", options.bin, {"--no-fork"}, 1}};
    if (!options.before.empty()) {
        explorers.push_back({"before", options.before, {}, 1});
    }
    std::vector<ProgramFigures> programs;
    for (const char *name : kPrograms) {
        for (const Explorer &explorer : explorers) {
            const std::string path = explorer.bin + "/" + name;
            if (access(path.c_str(), X_OK) != 0) {
                fail(path + ": " + std::strerror(errno));
            }
        }
        programs.push_back({name,
                            {},
                            {},
                            std::vector<std::vector<double>>(folders.size()),
                            std::vector<std::vector<double>>(explorers.size()),
                            std::vector<std::vector<double>>(explorers.size())});
    }
    std::vector<double> forks_one_core;
    std::vector<double> forks_all_cores;
    std::printf("Timing %d rounds (a minute or so): ", options.rounds);
    std::fflush(stdout);
    for (int round = 0; round < options.rounds; round++) {
        for (ProgramFigures &program : programs) {
            const std::string path = options.bin + "/" + program.name;
            program.one_core.push_back(runs_per_second(path, one_core, options.seconds, ""));
            for (size_t f = 0; f < folders.size(); f++) {
                if (!folders[f].path.empty()) {
                    program.logged[f].push_back(
                        runs_per_second(path, one_core, options.seconds, folders[f].path));
                }
            }
            program.all_cores.push_back(runs_per_second(path, cores, options.seconds, ""));
            for (size_t e = 0; e < explorers.size(); e++) {
                program.explored_one_core[e].push_back(
                    explorer_schedules_per_second(explorers[e], program.name, cores, false, scratch));
                program.explored_all_cores[e].push_back(
                    explorer_schedules_per_second(explorers[e], program.name, cores, true, scratch));
            }
        }
        const auto fork_step = [](int /*unused*/) { return fork_once(); };
        forks_one_core.push_back(steps_per_second(one_core, options.seconds, fork_step, "fork"));
        forks_all_cores.push_back(steps_per_second(cores, options.seconds, fork_step, "fork"));
        std::printf(".");
        std::fflush(stdout);
    }
    std::printf("\n\nMedians of %d rounds.\n", options.rounds);
    print_runs(programs, folders, cores.size());
    std::printf(
        "\nfork, _exit and waitpid a second (the most schedules an explorer that forks where a\n"
        "schedule branches could run): %s on 1 core, %s on %zu cores\n",
        grouped(median(forks_one_core)).c_str(), grouped(median(forks_all_cores)).c_str(), cores.size());
    print_explorer(programs, explorers, cores.size());
    bench::remove_log_folders(folders);
    bench::remove_log_folders({{"", scratch, ""}});
    return 0;
}
