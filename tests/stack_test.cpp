// Thread stacks used up to the limit and past it. A thread that goes past
// its stack, whether its own frames reach below it, or the dynamic linker's
// resolver does at the thread's first call of a library function, or a
// frame that leaves most of its bytes unwritten (printf to an unbuffered
// stream, a large array, alloca, a variable-length array), ends the process
// with a message on standard error and status 1, before any other context
// runs: when it faults in the guard below the stack, or, where the kernel
// refused the guard (the memory mappings used up), when it gives up the
// processor or ends with its mark changed, or when the overflow makes
// malloc abort. A thread that uses all but a little of its stack is not
// reported, and a fault of the program's own ends it as it would without the
// library. Each scenario is played by the optimised and by the unoptimised
// build; under the sanitizers AddressSanitizer reports an overflow that
// faults instead.
#include <dirent.h>
#include <unistd.h>

#include <csignal>

#include "mappings.h"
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

// Every scenario with a victim first lets one thread end, so that, where
// stacks have no guard, the stacks that follow come from the heap side by
// side (see the scenario program).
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

// T reaches 512 bytes above its bottom, comes back and yields; U runs, then
// T ends.
const std::string bottom_touched =
    thread_created + "THREAD_CREATE\nCONTEXT_ALLOC\nTHREAD_WAITALL\nT recurses\nT came back\nTHREAD_YIELD\n";

// T uses all of its stack but the mark and 4 KiB and yields; U runs, then T
// comes back and ends.
const std::string nearly_full = settled + lines(R"(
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
)");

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
    // Whether the scenario uses up the memory mappings, so that the kernel
    // refuses guards.
    bool uses_up_mappings;
};

// Immediate binding: the dynamic linker binds every function at start, and
// its resolver never runs on a thread's stack.
const std::vector<std::string> bound_at_start = {"LD_BIND_NOW=1"};

// A case whose scenario overflows a stack that has its guard: the frame
// that reaches below the bottom faults, before the program's line still in
// the buffer is written. Under the sanitizers AddressSanitizer reports the
// fault.
StackCase faults_in_guard(const char *scenario, const std::string &out, int context) {
    return {scenario, scenario, out, overflow_in(context), 1, Sanitized::asan_report, out, {}, false};
}

// A case that runs the same under the sanitizers.
StackCase same_under_sanitizers(const char *name, const char *scenario, const std::string &out,
                                const std::string &err, int status,
                                const std::vector<std::string> &environment = {}) {
    return {name, scenario, out, err, status, Sanitized::same, "", environment, false};
}

// A case whose scenario uses up the memory mappings first.
StackCase refused(const char *name, const char *scenario, const std::string &out, const std::string &err,
                  int status, const std::vector<std::string> &environment = {}) {
    return {name,        scenario, out, err, status, Sanitized::not_played, sanitizers_need_mappings,
            environment, true};
}

// V's buffer is untouched, and the process ends normally.
const std::string victim_unharmed = lines(R"(
V: 0 of 2048 bytes of its buffer changed
back in wash
killing peasent
waitall returned 0
)");

const StackCase cases[] = {
    // ---- Every stack with its guard ----
    //
    // O goes 14 KiB past its bottom, filling every frame, to yield there: the
    // first frame below the bottom faults in the guard. O's line is lost
    // with the buffer.
    faults_in_guard("overflow_yields", victim_parked, 4),
    // ... or to come back and end.
    faults_in_guard("overflow_returns", victim_parked, 4),
    // 44 KiB past its bottom in plain calls, writing little of each frame.
    faults_in_guard("deep_recursion", victim_parked, 4),
    // 1.5 KiB above the bottom, O makes the process's first call of
    // thread_signal: the dynamic linker's resolver, which runs first, goes
    // below the bottom, which O's own frames never reach.
    faults_in_guard("first_call_near_mark", victim_parked, 4),
    // ... and bound at start, the same call goes nowhere near the bottom.
    same_under_sanitizers("first_call_near_mark_bound_at_start", "first_call_near_mark",
                          victim_parked + recurses + comes_back + victim_unharmed, "", 0, bound_at_start),
    // A fresh process: T's stack is the newest mapping, and the first frame
    // past its bottom faults.
    faults_in_guard("overflow_faults", fresh_thread_runs, 2),
    // T goes 1 KiB past its bottom to abort there (as malloc does when it
    // finds its heap damaged), and faults on the way.
    faults_in_guard("overflow_then_abort", thread_created + "THREAD_WAITALL\n", 3),
    // 2 KiB above the bottom, O calls printf on a stdout made unbuffered:
    // its buffer of 8 KiB reaches below the bottom, and what printf writes
    // first lies below that, in the guard. Every line was written at once.
    faults_in_guard("unbuffered_printf_near_bottom", victim_parked + recurses, 4),
    // ... fprintf to stderr, unbuffered too, which writes nothing of its own.
    faults_in_guard("stderr_fprintf_near_bottom", victim_parked, 4),
    // ... a 48 KiB array that writes its lowest byte only.
    {"large_array_below_bottom",
     "large_array_below_bottom",
     victim_parked,
     overflow_in(4),
     1,
     Sanitized::not_played,
     "AddressSanitizer may move a local array off the thread's stack, onto a fake stack of its own, where "
     "nothing overflows (Clang's does, with detect_stack_use_after_return)",
     {},
     false},
    // ... 8 KiB from alloca, the same.
    faults_in_guard("alloca_below_bottom", victim_parked, 4),
    // ... a variable-length array of 8 KiB, the same.
    faults_in_guard("vla_below_bottom", victim_parked, 4),
    // ... 96 KiB from alloca, more than the guard, unwritten, and a yield
    // from under it: seen at the yield, by where O's stack pointer is.
    // (AddressSanitizer writes next to the array, in the guard, and faults.)
    {"yield_beyond_guard",
     "yield_beyond_guard",
     victim_parked + recurses + "THREAD_YIELD\n",
     overflow_in(4),
     1,
     Sanitized::asan_report,
     victim_parked,
     {},
     false},
    // Its frames reach halfway into where a mark would be, and come back: a
    // stack with a guard has no mark, and all of it may be used.
    same_under_sanitizers("mark_touched_then_yields", "mark_touched_then_yields", bottom_touched + lines(R"(
back in wash
U runs
back in wash
killing peasent
back in wash
killing peasent
waitall returned 0
)"),
                          "", 0),
    // T uses all of its stack but the mark and 4 KiB, and yields there.
    same_under_sanitizers("nearly_full_stack", "nearly_full_stack", nearly_full, "", 0),
    // A handler of the program's own, installed before thread_libinit, is
    // left as it is: it catches a fault in a thread.
    same_under_sanitizers("own_handler_catches_fault", "own_handler_catches_fault",
                          fresh_thread_runs + "the program's own handler\n", "", 3),

    // ---- Every guard refused: the mark alone ----
    //
    // Seen at the yield, by where O's stack pointer is.
    refused("overflow_yields_without_guard", "overflow_yields_without_guard",
            victim_parked + recurses + "THREAD_YIELD\n", guard_refused + overflow_in(4), 1),
    // Seen in O's mark when it has ended.
    refused("overflow_returns_without_guard", "overflow_returns_without_guard",
            victim_parked + recurses + comes_back, guard_refused + overflow_in(4), 1),
    refused("deep_recursion_without_guard", "deep_recursion_without_guard",
            victim_parked + recurses + "THREAD_YIELD\n", guard_refused + overflow_in(4), 1),
    // The resolver goes into the mark (and past it), seen when O has ended.
    refused("first_call_near_mark_without_guard", "first_call_near_mark_without_guard",
            victim_parked + recurses + comes_back, guard_refused + overflow_in(4), 1),
    refused("first_call_near_mark_without_guard_bound_at_start", "first_call_near_mark_without_guard",
            victim_parked + recurses + comes_back + victim_unharmed, guard_refused, 0, bound_at_start),
    // The handler finds the mark changed when T aborts.
    refused("overflow_then_abort_without_guard", "overflow_then_abort_without_guard",
            thread_created + "THREAD_WAITALL\n", guard_refused + overflow_in(3), 1),
    // Nothing beyond the stack changed, but the mark did, seen at T's next
    // yield.
    refused("mark_touched_then_yields_without_guard", "mark_touched_then_yields_without_guard",
            bottom_touched, guard_refused + overflow_in(3), 1),
    refused("nearly_full_stack_without_guard", "nearly_full_stack_without_guard", nearly_full, guard_refused,
            0),
    // Once the mappings are back, the next stack has its guard again: O's
    // array, which leaves the mark unwritten, faults in it.
    refused("guard_once_mappings_are_back", "guard_once_mappings_are_back", victim_parked,
            guard_refused + overflow_in(4), 1),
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
    if (run.stack_case->uses_up_mappings && !mappings_can_be_used_up()) {
        GTEST_SKIP() << too_many_mappings;
    }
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
