// Threads and the scheduler: creation order, yields by threads and by the main
// thread, thread_waitall (none, twice, from a thread) and argument passing.
// Each row plays one scenario in a process of its own.
#include <csignal>

#include "transcript.h"

namespace {

constexpr ScenarioProgram scenario{"thread_scenarios"};

const Transcript cases[] = {
    scenario("waitall_without_threads", R"(
THREAD_INIT
CONTEXT_ALLOC
THREAD_WAITALL
waitall returned 0
)"),
    scenario("yield_alone", R"(
THREAD_INIT
CONTEXT_ALLOC
THREAD_YIELD
main kept running
THREAD_WAITALL
waitall returned 0
)"),
    scenario("creation_order", R"(
THREAD_INIT
CONTEXT_ALLOC
THREAD_CREATE
CONTEXT_ALLOC
THREAD_CREATE
CONTEXT_ALLOC
THREAD_CREATE
CONTEXT_ALLOC
created, thread_ctr 3
THREAD_WAITALL
THREAD_WASH
A first turn
THREAD_YIELD
back in wash
B first turn
THREAD_YIELD
back in wash
C runs
back in wash
killing peasent
A second turn
back in wash
killing peasent
B second turn
back in wash
killing peasent
waitall returned 0
thread_ctr 0
)"),
    scenario("thread_creates_thread", R"(
THREAD_INIT
CONTEXT_ALLOC
THREAD_CREATE
CONTEXT_ALLOC
THREAD_CREATE
CONTEXT_ALLOC
THREAD_WAITALL
THREAD_WASH
T1 runs
THREAD_CREATE
CONTEXT_ALLOC
T1 ends
back in wash
killing peasent
T2 runs
back in wash
killing peasent
T3 runs
back in wash
killing peasent
waitall returned 0
)"),
    scenario("main_yields", R"(
THREAD_INIT
CONTEXT_ALLOC
THREAD_CREATE
CONTEXT_ALLOC
THREAD_YIELD
THREAD_WASH
T runs
back in wash
killing peasent
main resumed
THREAD_WAITALL
waitall returned 0
)"),
    scenario("main_yields_among_threads", R"(
THREAD_INIT
CONTEXT_ALLOC
THREAD_CREATE
CONTEXT_ALLOC
THREAD_CREATE
CONTEXT_ALLOC
THREAD_YIELD
THREAD_WASH
A first turn
THREAD_YIELD
back in wash
B first turn
THREAD_YIELD
back in wash
main resumed
THREAD_YIELD
back in wash
A second turn
back in wash
killing peasent
B second turn
back in wash
killing peasent
main resumed again
THREAD_WAITALL
waitall returned 0
)"),
    scenario("waitall_twice", R"(
THREAD_INIT
CONTEXT_ALLOC
THREAD_CREATE
CONTEXT_ALLOC
THREAD_WAITALL
THREAD_WASH
T runs
back in wash
killing peasent
waitall returned 0
THREAD_CREATE
CONTEXT_ALLOC
THREAD_WAITALL
U runs
back in wash
killing peasent
waitall returned 0
THREAD_WAITALL
waitall returned 0
)"),
    scenario("waitall_from_thread", R"(
THREAD_INIT
CONTEXT_ALLOC
THREAD_CREATE
CONTEXT_ALLOC
THREAD_WAITALL
THREAD_WASH
THREAD_WAITALL
error: thread_waitall: waitall can only be called by main thread
)",
             "", 1),
    scenario("argument_passing", R"(
THREAD_INIT
CONTEXT_ALLOC
THREAD_CREATE
CONTEXT_ALLOC
THREAD_CREATE
CONTEXT_ALLOC
THREAD_CREATE
CONTEXT_ALLOC
THREAD_CREATE
CONTEXT_ALLOC
THREAD_CREATE
CONTEXT_ALLOC
THREAD_CREATE
CONTEXT_ALLOC
THREAD_CREATE
CONTEXT_ALLOC
THREAD_CREATE
CONTEXT_ALLOC
THREAD_CREATE
CONTEXT_ALLOC
THREAD_CREATE
CONTEXT_ALLOC
THREAD_WAITALL
THREAD_WASH
received 0
back in wash
killing peasent
received 0x1
back in wash
killing peasent
received 0x7fffffff
back in wash
killing peasent
received 0x80000000
back in wash
killing peasent
received 0xffffffff
back in wash
killing peasent
received 0x100000000
back in wash
killing peasent
received 0x123456789abcdef0
back in wash
killing peasent
received 0xfedcba9876543210
back in wash
killing peasent
received 0xffffffffffffffff
back in wash
killing peasent
object pointer unchanged, value 42
back in wash
killing peasent
waitall returned 0
)"),
    // The line "waitall returned 0" is still in the buffer when standard
    // output starts failing, and is lost when the process ends.
    scenario("output_lost_at_exit", R"(
THREAD_INIT
CONTEXT_ALLOC
THREAD_WAITALL
)",
             "velkthread: standard output: No space left on device\n", 1),
    // T's line and the yield's piece are lost together; U never runs.
    scenario("output_lost_in_a_thread", R"(
THREAD_INIT
CONTEXT_ALLOC
THREAD_CREATE
CONTEXT_ALLOC
THREAD_CREATE
CONTEXT_ALLOC
THREAD_WAITALL
THREAD_WASH
)",
             "velkthread: standard output: No space left on device\n", 1),
    // Calls the library sees come from the wrong place end the process
    // before they print anything; a second thread_libinit prints its trace
    // line first, as misuse does.
    scenario("yield_before_libinit", "", "error: thread_yield: called before thread_libinit\n", 1),
    scenario("second_libinit", R"(
THREAD_INIT
CONTEXT_ALLOC
THREAD_CREATE
CONTEXT_ALLOC
THREAD_INIT
error: thread_libinit: thread_libinit can only be called once
)",
             "", 1),
    // The call ends the process on the kernel thread that made it, without
    // the exit handlers and stdio's flush, which belong to the main thread's
    // kernel thread: the main thread's line, still in the buffer, is lost.
    scenario("yield_from_another_kernel_thread", R"(
THREAD_INIT
CONTEXT_ALLOC
)",
             "error: thread_yield: called on a kernel thread other than the one that called thread_libinit\n",
             1),
    scenario(
        "libinit_from_another_kernel_thread", R"(
THREAD_INIT
CONTEXT_ALLOC
)",
        "error: thread_libinit: called on a kernel thread other than the one that called thread_libinit\n",
        1),
};

TRANSCRIPT_SUITE(ThreadScenarios, cases);

// A process killed by a signal has no exit status, so this one is no row of
// the table above. (The event log's tests use it for a log cut off by a
// kill.)
const std::vector<std::string> killed_in_thread = scenario_command("thread_scenarios", "killed_in_thread");

TEST(KilledThread, OutputUpToTheKill) {
    const RunResult result = run_program(killed_in_thread);
    expect_text("standard output", lines(R"(
THREAD_INIT
CONTEXT_ALLOC
THREAD_CREATE
CONTEXT_ALLOC
THREAD_CREATE
CONTEXT_ALLOC
THREAD_WAITALL
THREAD_WASH
THREAD_LOCK: lock aquired
THREAD_YIELD
back in wash
THREAD_LOCK: already held
back in wash
THREAD_UNLOCK: lock given
end of unlock
killed now
)"),
                result.out);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.signal, SIGKILL);
    expect_no_sanitizer_report(result);
}

}  // namespace
