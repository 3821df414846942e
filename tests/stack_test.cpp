// Thread stacks used up to the limit and past it. A thread that goes past
// the usable part of its stack (all but the mark at its bottom), whether its
// own frames reach the mark or below it, or the dynamic linker's resolver
// does at the thread's first call of a library function, ends the process
// with a message on standard error and status 1: before any other context
// runs, when the overflow faults, or when it makes malloc abort. A thread
// that uses all but a little of its usable stack is not reported, and a
// fault of the program's own ends it as it would without the library. Each
// scenario is played by the optimised and by the unoptimised build; under
// the sanitizers AddressSanitizer reports an overflow that faults instead.
#include <dirent.h>
#include <unistd.h>

#include <csignal>

#include "transcript.h"
#include "working_directory.h"

namespace {

// The one thread of a fresh process runs.
const std::string fresh_thread_runs = lines(R"(
THREAD_INIT
CONTEXT_ALLOC
THREAD_CREATE
CONTEXT_ALLOC
THREAD_WAITALL
THREAD_WASH
)");

// Every scenario with a victim first lets one thread end, so that the
// stacks that follow come from the heap side by side (see the scenario
// program).
const std::string settled = fresh_thread_runs + "back in wash\nkilling peasent\n";

// V fills its buffer and yields; then O, the 3rd thread created (context
// 4), runs and prints its first line, which stays in the buffer until the
// next trace piece.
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
// O comes back and ends; the scheduler checks its stack before it frees it.
const std::string comes_back = "O came back\nback in wash\nkilling peasent\n";

// A thread created in a settled process.
const std::string thread_created = settled + "THREAD_CREATE\nCONTEXT_ALLOC\n";

std::string overflow_in(int context) {
    return "error: thread stack overflow in thread " + std::to_string(context) + "\n";
}

// What a case shows when the tests are built with the sanitizers.
enum class Sanitized {
    same,         // the same as without them
    asan_report,  // AddressSanitizer's report of the overflow, which faults
    not_played,   // nothing comparable, for the reason the case gives
};

struct StackCase {
    const char *name;
    const char *scenario;
    std::string out;
    std::string err;
    int status;
    Sanitized sanitized;
    // Standard output with AddressSanitizer's report: the same up to the
    // fault, without the lines still in the buffer; or, for a case not
    // played there, why.
    std::string sanitized_out;
    // Added to the environment.
    std::vector<std::string> environment;
};

// Immediate binding: the dynamic linker binds every function at start, and
// its resolver never runs on a thread's stack.
const std::vector<std::string> bound_at_start = {"LD_BIND_NOW=1"};

const StackCase cases[] = {
    // O goes 14 KiB past its bottom, filling every frame, and yields there:
    // seen at the yield, by where its stack pointer is.
    {"overflow_yields",
     "overflow_yields",
     victim_parked + recurses + "THREAD_YIELD\n",
     overflow_in(4),
     1,
     Sanitized::asan_report,
     victim_parked,
     {}},
    // ... or comes back and ends: seen in its mark when it has ended.
    {"overflow_returns",
     "overflow_returns",
     victim_parked + recurses + comes_back,
     overflow_in(4),
     1,
     Sanitized::asan_report,
     victim_parked,
     {}},
    // 44 KiB past its bottom in plain calls, writing little of each frame.
    {"deep_recursion",
     "deep_recursion",
     victim_parked + recurses + "THREAD_YIELD\n",
     overflow_in(4),
     1,
     Sanitized::asan_report,
     victim_parked,
     {}},
    // Its frames reach halfway into the mark and come back: nothing beyond
    // the stack changed, but the mark did, seen at its next yield.
    {"mark_touched_then_yields",
     "mark_touched_then_yields",
     thread_created + "THREAD_CREATE\nCONTEXT_ALLOC\nTHREAD_WAITALL\nT recurses\nT came back\nTHREAD_YIELD\n",
     overflow_in(3),
     1,
     Sanitized::same,
     "",
     {}},
    // 512 bytes above the mark, O makes the process's first call of
    // thread_signal: the dynamic linker's resolver, which runs first, goes
    // into the mark (and past it), which O's own frames never reach.
    {"first_call_near_mark",
     "first_call_near_mark",
     victim_parked + recurses + comes_back,
     overflow_in(4),
     1,
     Sanitized::same,
     "",
     {}},
    // ... and bound at start, the same call goes nowhere near the mark.
    {"first_call_near_mark_bound_at_start", "first_call_near_mark",
     victim_parked + recurses + comes_back + lines(R"(
V: 0 of 2048 bytes of its buffer changed
back in wash
killing peasent
waitall returned 0
)"),
     "", 0, Sanitized::same, "", bound_at_start},
    // A fresh process: T's stack is the newest mapping, and the first frame
    // past its bottom faults. The handler says so; T's line is lost with
    // the buffer.
    {"overflow_faults",
     "overflow_faults",
     fresh_thread_runs,
     overflow_in(2),
     1,
     Sanitized::not_played,
     "AddressSanitizer's allocator may have mapped memory right below the stack, where nothing faults",
     {}},
    // T goes 1 KiB past its bottom and aborts there (as malloc does when it
    // finds its heap damaged): the handler finds the mark changed.
    {"overflow_then_abort",
     "overflow_then_abort",
     thread_created + "THREAD_WAITALL\n",
     overflow_in(3),
     1,
     Sanitized::not_played,
     "under AddressSanitizer, which handles faults itself, the library installs no signal handler",
     {}},
    // T uses all of its stack but the mark and 4 KiB, and yields there.
    {"nearly_full_stack",
     "nearly_full_stack",
     settled + lines(R"(
THREAD_YIELD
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
     "",
     0,
     Sanitized::same,
     "",
     {}},
    // A handler of the program's own, installed before thread_libinit, is
    // left as it is: it catches a fault in a thread.
    {"own_handler_catches_fault",
     "own_handler_catches_fault",
     fresh_thread_runs + "the program's own handler\n",
     "",
     3,
     Sanitized::same,
     "",
     {}},
};

struct StackRun {
    Transcript transcript;
    const StackCase *stack_case;
};

void expect_sanitizer_overflow_report(const StackRun &run, const RunOptions &options) {
    const RunResult result = run_program(run.transcript.command, options);
    EXPECT_EQ(result.out, run.stack_case->sanitized_out) << "standard output differs";
    // Written straight to standard error when the fault is caught, not to
    // the log.
    EXPECT_EQ(result.err, "AddressSanitizer:DEADLYSIGNAL\n") << "standard error differs";
    EXPECT_EQ(result.exit_status, 1) << "exit status differs";
    EXPECT_NE(result.sanitizer_reports.find("ERROR: AddressSanitizer: stack-overflow"), std::string::npos)
        << result.sanitizer_reports;
}

std::vector<StackRun> runs() {
    std::vector<StackRun> all;
    for (const std::string build : {"", "_unoptimised"}) {
        for (const StackCase &stack_case : cases) {
            all.push_back(
                {{stack_case.name + build, scenario_command("stack_scenarios" + build, stack_case.scenario),
                  stack_case.out, stack_case.err, stack_case.status},
                 &stack_case});
        }
    }
    return all;
}

class StackScenarios : public testing::TestWithParam<StackRun> {};

TEST_P(StackScenarios, Matches) {
    const StackRun &run = GetParam();
    RunOptions options;
    options.environment = run.stack_case->environment;
    if (!sanitizer_build || run.stack_case->sanitized == Sanitized::same) {
        expect_transcript(run.transcript, options);
    } else if (run.stack_case->sanitized == Sanitized::asan_report) {
        expect_sanitizer_overflow_report(run, options);
    } else {
        GTEST_SKIP() << run.stack_case->sanitized_out;
    }
}

INSTANTIATE_TEST_SUITE_P(, StackScenarios, testing::ValuesIn(runs()),
                         [](const testing::TestParamInfo<StackRun> &info) {
                             return info.param.transcript.name;
                         });

// ---- Faults of the program's own ---------------------------------------------

// A fault in a thread that has not overflowed ends the program exactly as
// the same fault ends a program that never calls the library: the same
// signal, and a core dump where the system writes one. Each runs in a fresh
// directory, where a core file would go, with no limit on its size.
struct OwnFault {
    // cppcheck-suppress unusedStructMember ; read by the test-name generator
    std::string name;
    std::vector<std::string> in_thread;
    std::vector<std::string> without_library;
    int signal;
};

std::vector<OwnFault> own_faults() {
    std::vector<OwnFault> all;
    for (const std::string build : {"", "_unoptimised"}) {
        const std::string program = "stack_scenarios" + build;
        all.push_back({"fault" + build, scenario_command(program, "fault_in_a_thread"),
                       scenario_command(program, "fault_without_library"), SIGSEGV});
        all.push_back({"abort" + build, scenario_command(program, "abort_in_a_thread"),
                       scenario_command(program, "abort_without_library"), SIGABRT});
    }
    return all;
}

RunResult run_with_core_dumps(const std::vector<std::string> &command) {
    RunOptions options;
    options.core_file_limit = RLIM_INFINITY;
    options.working_directory = make_directory();
    RunResult result = run_program(command, options);
    // Whatever the process left there (a core file).
    if (DIR *folder = opendir(options.working_directory.c_str())) {
        while (const dirent *entry = readdir(folder)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") {
                std::remove((options.working_directory + "/" + name).c_str());
            }
        }
        closedir(folder);
    }
    rmdir(options.working_directory.c_str());
    return result;
}

class OwnFaults : public testing::TestWithParam<OwnFault> {};

TEST_P(OwnFaults, EndAsWithoutTheLibrary) {
    const OwnFault &fault = GetParam();
    if (sanitizer_build && fault.signal == SIGSEGV) {
        GTEST_SKIP() << "AddressSanitizer handles the fault itself";
    }
    const RunResult reference = run_with_core_dumps(fault.without_library);
    const RunResult threaded = run_with_core_dumps(fault.in_thread);
    EXPECT_EQ(reference.signal, fault.signal) << "the fault without the library";
    expect_text("standard output", fresh_thread_runs, threaded.out);
    EXPECT_EQ(threaded.err, "");
    EXPECT_EQ(threaded.signal, reference.signal) << "signal differs from the fault without the library";
    EXPECT_EQ(threaded.core_dumped, reference.core_dumped) << "core dump differs";
    expect_no_sanitizer_report(threaded);
}

INSTANTIATE_TEST_SUITE_P(, OwnFaults, testing::ValuesIn(own_faults()),
                         [](const testing::TestParamInfo<OwnFault> &info) { return info.param.name; });

}  // namespace
