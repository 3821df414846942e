// The nine programs, with the arguments the README uses, under valgrind's
// memcheck: the transcript is unchanged, there are no errors, valgrind never
// takes a switch between heap stacks for a wild stack-pointer jump, and no
// block is definitely lost. What the design keeps until the process ends (the
// main thread's record, the ready queue, blocked threads) is still reachable.
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "transcript.h"

namespace {

struct ValgrindRun {
    // cppcheck-suppress unusedStructMember ; read by the test-name generator
    const char *name;
    std::vector<std::string> command;  // program, then its arguments
    const char *golden;                // its expected standard output
};

void PrintTo(const ValgrindRun &run, std::ostream *os) {
    for (const std::string &word : run.command) {
        *os << word << ' ';
    }
}

const ValgrindRun runs[] = {
    {"yield_loop", {"yield_loop", "2"}, "yield_loop_2.out"},
    {"counter", {"counter", "3", "2"}, "counter_3_2.out"},
    {"two_counters", {"two_counters", "3", "2"}, "two_counters_3_2.out"},
    {"lock_handoff", {"lock_handoff"}, "lock_handoff.out"},
    {"deadlock", {"deadlock"}, "deadlock.out"},
    {"cond_order", {"cond_order"}, "cond_order.out"},
    {"cond_wake", {"cond_wake"}, "cond_wake.out"},
    {"ping_pong", {"ping_pong"}, "ping_pong.out"},
    {"line_printer", {"line_printer"}, "line_printer.out"},
};

// Status valgrind ends with when it found errors; the programs never use it.
constexpr int errors_found = 99;

std::string read_and_remove(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    std::remove(path.c_str());
    return content.str();
}

class Valgrind : public testing::TestWithParam<ValgrindRun> {};

TEST_P(Valgrind, CleanRun) {
    const ValgrindRun &run = GetParam();
    char log_pattern[] = "/tmp/velkthread-valgrind-XXXXXX";
    const int log_fd = mkstemp(log_pattern);
    ASSERT_GE(log_fd, 0);
    close(log_fd);

    std::vector<std::string> command{VELKTHREAD_VALGRIND, "--error-exitcode=" + std::to_string(errors_found),
                                     "--leak-check=full", std::string("--log-file=") + log_pattern,
                                     demo_path(run.command[0])};
    command.insert(command.end(), run.command.begin() + 1, run.command.end());
    const RunResult result = run_program(command);
    const std::string log = read_and_remove(log_pattern);

    EXPECT_EQ(result.signal, 0) << "the program was killed by a signal";
    EXPECT_EQ(result.out, golden(run.golden)) << "standard output differs";
    EXPECT_EQ(result.err, "") << "standard error differs";
    EXPECT_EQ(result.exit_status, 0) << (result.exit_status == errors_found ? "valgrind found errors"
                                                                            : "exit status differs");
    EXPECT_NE(log.find("ERROR SUMMARY: 0 errors"), std::string::npos) << log;
    EXPECT_EQ(log.find("switching stacks"), std::string::npos) << log;
    // Without any leak at all valgrind prints no leak summary.
    EXPECT_TRUE(log.find("definitely lost: 0 bytes") != std::string::npos ||
                log.find("no leaks are possible") != std::string::npos)
        << log;
}

INSTANTIATE_TEST_SUITE_P(, Valgrind, testing::ValuesIn(runs),
                         [](const testing::TestParamInfo<ValgrindRun> &info) { return info.param.name; });

}  // namespace
