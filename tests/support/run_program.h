// Runs a program in a process of its own and collects everything it shows
// the outside world: standard output, standard error and how it ended.
#ifndef VELKTHREAD_TESTS_RUN_PROGRAM_H
#define VELKTHREAD_TESTS_RUN_PROGRAM_H

#include <sys/resource.h>

#include <optional>
#include <string>
#include <vector>

// Where the child's standard output goes.
enum class OutputTo {
    pipe,         // a pipe the harness reads into RunResult::out
    full_device,  // /dev/full: every write fails with ENOSPC
    closed,       // nowhere: descriptor 1 is closed
    no_reader,    // a pipe whose reading end is closed: a write raises SIGPIPE
};

struct RunOptions {
    // Address-space limit (RLIMIT_AS) set in the child before it starts the
    // program, to make its allocations fail for real.
    std::optional<rlim_t> address_space_limit;
    // "NAME=value" entries added to the inherited environment.
    std::vector<std::string> environment;
    // Core file size limit (RLIMIT_CORE) set in the child, within the hard
    // limit, so that a crash dumps core where the system would (in the
    // working directory, with the kernel's default pattern).
    std::optional<rlim_t> core_file_limit;
    // Working directory of the child; empty keeps the current one.
    std::string working_directory;
    OutputTo output = OutputTo::pipe;
};

struct RunResult {
    std::string out;  // empty unless the output went to a pipe
    std::string err;
    int exit_status = -1;      // valid when signal is 0
    int signal = 0;            // the signal that ended the program, or 0
    bool core_dumped = false;  // when a signal ended it: whether it dumped core
    // In a sanitizer build: everything AddressSanitizer and
    // UndefinedBehaviorSanitizer wrote, except ASan's notice that it does not
    // fully support swapcontext (printed at the first switch of every run).
    // Empty when the run is clean, and always empty in other builds.
    std::string sanitizer_reports;
};

// True when the tests and the programs are built with AddressSanitizer and
// UndefinedBehaviorSanitizer. Their output then goes to files of a fresh
// directory per run instead of standard error, which stays comparable.
#if defined(VELKTHREAD_SANITIZE)
inline constexpr bool sanitizer_build = true;
#else
inline constexpr bool sanitizer_build = false;
#endif

// argv[0] is the program's path. Aborts the test run if the program cannot
// be started at all.
RunResult run_program(const std::vector<std::string> &argv, const RunOptions &options = {});

#endif  // VELKTHREAD_TESTS_RUN_PROGRAM_H
