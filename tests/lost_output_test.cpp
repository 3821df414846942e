// Every program whose standard output cannot be written ends with one line
// on standard error that names the cause and status 1, not with status 0
// and the whole trace lost; a pipe without a reader still ends it with
// SIGPIPE. (Output lost in the middle of a run, and a program's own lines
// lost at its end: thread_scenarios.)
#include <csignal>

#include "transcript.h"

namespace {

struct LostOutput {
    // cppcheck-suppress unusedStructMember ; read by the test-name generator
    std::string name;
    std::vector<std::string> command;
    OutputTo output;
    std::string err;
    int status;
    int signal;
};

void PrintTo(const LostOutput &run, std::ostream *os) {
    for (const std::string &word : run.command) {
        *os << word << ' ';
    }
}

const std::vector<std::vector<std::string>> programs{
    {"yield_loop", "2"}, {"counter", "3", "2"}, {"two_counters", "3", "2"},
    {"lock_handoff"},    {"deadlock"},          {"cond_order"},
    {"cond_wake"},       {"ping_pong"},         {"line_printer"},
};

std::vector<LostOutput> runs() {
    std::vector<LostOutput> runs;
    for (const std::vector<std::string> &program : programs) {
        std::vector<std::string> command = program;
        command[0] = demo_path(program[0]);
        runs.push_back({program[0] + "_full_device", command, OutputTo::full_device,
                        "velkthread: standard output: No space left on device\n", 1, 0});
        runs.push_back({program[0] + "_closed", command, OutputTo::closed,
                        "velkthread: standard output: Bad file descriptor\n", 1, 0});
        runs.push_back({program[0] + "_no_reader", command, OutputTo::no_reader, "", -1, SIGPIPE});
    }
    return runs;
}

class LostOutputOf : public testing::TestWithParam<LostOutput> {};

TEST_P(LostOutputOf, IsReported) {
    const LostOutput &run = GetParam();
    RunOptions options;
    options.output = run.output;
    const RunResult result = run_program(run.command, options);
    EXPECT_EQ(result.err, run.err) << "standard error differs";
    EXPECT_EQ(result.exit_status, run.status) << "exit status differs";
    EXPECT_EQ(result.signal, run.signal) << "ending signal differs";
    expect_no_sanitizer_report(result);
}

INSTANTIATE_TEST_SUITE_P(, LostOutputOf, testing::ValuesIn(runs()),
                         [](const testing::TestParamInfo<LostOutput> &info) { return info.param.name; });

}  // namespace
