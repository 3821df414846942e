// The nine programs, with the arguments the guide uses, under valgrind's
// memcheck: the transcript is unchanged, there are no errors, valgrind never
// takes a switch between heap stacks for a wild stack-pointer jump, and no
// block is definitely lost. What the design keeps until the process ends (the
// main thread's record, the ready queue, blocked threads) is still reachable.
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "transcript.h"

namespace {

const Transcript runs[] = {
    demo_run("yield_loop", "yield_loop", {"2"}, golden("yield_loop_2.out")),
    demo_run("counter", "counter", {"3", "2"}, golden("counter_3_2.out")),
    demo_run("two_counters", "two_counters", {"3", "2"}, golden("two_counters_3_2.out")),
    demo_run("lock_handoff", "lock_handoff", {}, golden("lock_handoff.out")),
    demo_run("deadlock", "deadlock", {}, golden("deadlock.out")),
    demo_run("cond_order", "cond_order", {}, golden("cond_order.out")),
    demo_run("cond_wake", "cond_wake", {}, golden("cond_wake.out")),
    demo_run("ping_pong", "ping_pong", {}, golden("ping_pong.out")),
    demo_run("line_printer", "line_printer", {}, golden("line_printer.out")),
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

class Valgrind : public testing::TestWithParam<Transcript> {};

TEST_P(Valgrind, CleanRun) {
    const Transcript &run = GetParam();
    const std::optional<std::string> out = expected_text(run.out);
    if (!out) {
        return;
    }
    char log_pattern[] = "/tmp/velkthread-valgrind-XXXXXX";
    const int log_fd = mkstemp(log_pattern);
    ASSERT_GE(log_fd, 0);
    close(log_fd);

    std::vector<std::string> command{VELKTHREAD_VALGRIND, "--error-exitcode=" + std::to_string(errors_found),
                                     "--leak-check=full", std::string("--log-file=") + log_pattern};
    command.insert(command.end(), run.command.begin(), run.command.end());
    const RunResult result = run_program(command);
    const std::string log = read_and_remove(log_pattern);

    EXPECT_EQ(result.signal, 0) << "the program was killed by a signal";
    EXPECT_EQ(result.out, *out) << "standard output differs";
    EXPECT_EQ(result.err, run.err) << "standard error differs";
    EXPECT_EQ(result.exit_status, run.status)
        << (result.exit_status == errors_found ? "valgrind found errors" : "exit status differs");
    EXPECT_NE(log.find("ERROR SUMMARY: 0 errors"), std::string::npos) << log;
    EXPECT_EQ(log.find("switching stacks"), std::string::npos) << log;
    // Without any leak at all valgrind prints no leak summary.
    EXPECT_TRUE(log.find("definitely lost: 0 bytes") != std::string::npos ||
                log.find("no leaks are possible") != std::string::npos)
        << log;
}

INSTANTIATE_TEST_SUITE_P(, Valgrind, testing::ValuesIn(runs),
                         [](const testing::TestParamInfo<Transcript> &info) { return info.param.name; });

}  // namespace
