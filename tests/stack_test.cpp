// Thread stacks used up to the limit and past it. A thread that goes past
// the bottom of its stack, whether it yields down there or comes back and
// ends, ends the process with a message on standard error and status 1
// before any other context runs, however its frames look (each scenario is
// played by the optimised and by the unoptimised build); a thread that uses
// all but a little of its usable stack is not reported. Under the sanitizers
// AddressSanitizer reports the overflow instead.
#include "transcript.h"

namespace {

// Every scenario first lets one thread end, so that the stacks that follow
// come from the heap side by side (see the scenario program).
const std::string settled = lines(R"(
THREAD_INIT
CONTEXT_ALLOC
THREAD_CREATE
CONTEXT_ALLOC
THREAD_WAITALL
THREAD_WASH
back in wash
killing peasent
)");

// V fills its buffer and yields; then O, the 3rd thread created, runs and
// prints its first line, which stays in the buffer until the next trace
// piece.
const std::string victim_parked = settled + lines(R"(
THREAD_CREATE
CONTEXT_ALLOC
THREAD_CREATE
CONTEXT_ALLOC
THREAD_WAITALL
V filled its buffer
THREAD_YIELD
back in wash
)");
const std::string recurses = "O recurses\n";

const std::string overflow_message = "error: thread stack overflow in thread 3\n";

struct StackCase {
    const char *scenario;
    std::string out;
    std::string err;
    int status;
};

const StackCase cases[] = {
    {"overflow_yields", victim_parked + recurses + "THREAD_YIELD\n", overflow_message, 1},
    {"overflow_returns", victim_parked + recurses + "O came back\nback in wash\nkilling peasent\n",
     overflow_message, 1},
    {"deep_recursion", victim_parked + recurses + "THREAD_YIELD\n", overflow_message, 1},
    {"nearly_full_stack", settled + lines(R"(
THREAD_CREATE
CONTEXT_ALLOC
THREAD_CREATE
CONTEXT_ALLOC
THREAD_WAITALL
T recurses
THREAD_YIELD
back in wash
U runs
back in wash
killing peasent
T came back
back in wash
killing peasent
waitall returned 0
)"),
     "", 0},
};

// Under AddressSanitizer the stacks are blocks of its own allocator, with
// nothing mapped below them: the first frame past the bottom faults, and
// ASan reports a stack overflow and ends the process with status 1, before
// the library's check can run. O's first line is still in the buffer then,
// and is lost.
void expect_sanitizer_overflow_report(const Transcript &transcript) {
    const RunResult result = run_program(transcript.command);
    EXPECT_EQ(result.out, victim_parked) << "standard output differs";
    // Written straight to standard error when the fault is caught, not to
    // the log.
    EXPECT_EQ(result.err, "AddressSanitizer:DEADLYSIGNAL\n") << "standard error differs";
    EXPECT_EQ(result.exit_status, 1) << "exit status differs";
    EXPECT_NE(result.sanitizer_reports.find("ERROR: AddressSanitizer: stack-overflow"), std::string::npos)
        << result.sanitizer_reports;
}

std::vector<Transcript> transcripts() {
    std::vector<Transcript> runs;
    for (const std::string build : {"", "_unoptimised"}) {
        for (const StackCase &run : cases) {
            runs.push_back({run.scenario + build, scenario_command("stack_scenarios" + build, run.scenario),
                            run.out, run.err, run.status});
        }
    }
    return runs;
}

class StackScenarios : public testing::TestWithParam<Transcript> {};

TEST_P(StackScenarios, Matches) {
    if (sanitizer_build && GetParam().status != 0) {
        expect_sanitizer_overflow_report(GetParam());
    } else {
        expect_transcript(GetParam());
    }
}

INSTANTIATE_TEST_SUITE_P(, StackScenarios, testing::ValuesIn(transcripts()),
                         [](const testing::TestParamInfo<Transcript> &info) { return info.param.name; });

}  // namespace
