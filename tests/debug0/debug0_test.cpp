// The library built with DEBUG 0: no "back in wash", no "killing peasent" and
// none of the four lock debug pieces. A lock head that is not completed by an
// error then runs on into whatever is printed next.
#include "test_paths.h"
#include "transcript.h"
#include "working_directory.h"

namespace {

Transcript demo(const char *name, const char *program, const std::vector<std::string> &args = {}) {
    return demo_run(name, program, args, golden(std::string("debug0/") + name + ".out"));
}

const Transcript demo_cases[] = {
    demo("deadlock", "deadlock"),
    demo("cond_order", "cond_order"),
    demo("yield_loop_2", "yield_loop", {"2"}),
    demo("lock_handoff", "lock_handoff"),
    demo("line_printer", "line_printer"),
};

TRANSCRIPT_SUITE(Debug0Demos, demo_cases);

constexpr ScenarioProgram lock_scenario{"lock_scenarios"};
constexpr ScenarioProgram cond_scenario{"cond_scenarios"};

const Transcript scenario_cases[] = {
    // An error completes the head's line as with DEBUG 1.
    lock_scenario("double_lock", R"(
THREAD_INIT
CONTEXT_ALLOC
THREAD_CREATE
CONTEXT_ALLOC
THREAD_WAITALL
THREAD_WASH
THREAD_LOCKTHREAD_LOCKerror: thread_lock: lock is already held by caller
)",
                  "", 1),
    lock_scenario("unlock_by_non_owner", R"(
THREAD_INIT
CONTEXT_ALLOC
THREAD_CREATE
CONTEXT_ALLOC
THREAD_CREATE
CONTEXT_ALLOC
THREAD_WAITALL
THREAD_WASH
THREAD_LOCKT holds L and yields
THREAD_YIELD
intruder releases L
THREAD_UNLOCKerror: thread_unlock: caller not owner of lock
)",
                  "", 1),
    // Three heads of blocking locks in a row, then hand-offs that print only
    // "THREAD_UNLOCK" and "end of unlock".
    lock_scenario("waiters_in_order", R"(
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
THREAD_WAITALL
THREAD_WASH
THREAD_LOCKT holds L and yields
THREAD_YIELD
THREAD_LOCKTHREAD_LOCKTHREAD_LOCKT releases L
THREAD_UNLOCKend of unlock
W1 holds L
THREAD_UNLOCKend of unlock
W2 holds L
THREAD_UNLOCKend of unlock
W3 holds L
THREAD_UNLOCKend of unlock
waitall returned 0
at the end: locked 0, owner nobody, waiters 0
)"),
    // thread_wait's errors have no head: this one starts a line.
    cond_scenario("wait_with_foreign_lock", R"(
THREAD_INIT
CONTEXT_ALLOC
THREAD_CREATE
CONTEXT_ALLOC
THREAD_CREATE
CONTEXT_ALLOC
THREAD_WAITALL
THREAD_WASH
THREAD_LOCKTHREAD_YIELD
error: thread_wait: caller not owner of lock
)",
                  "", 1),
    cond_scenario("woken_blocks_on_lock", R"(
THREAD_INIT
CONTEXT_ALLOC
THREAD_CREATE
CONTEXT_ALLOC
THREAD_CREATE
CONTEXT_ALLOC
THREAD_WAITALL
THREAD_WASH
THREAD_LOCKW sleeps
THREAD_UNLOCKend of unlock
THREAD_LOCKS signals holding L
THREAD_YIELD
THREAD_LOCKS releases L
THREAD_UNLOCKend of unlock
W woken
THREAD_UNLOCKend of unlock
waitall returned 0
)"),
};

TRANSCRIPT_SUITE(Debug0Scenarios, scenario_cases);

// The programs and the library of the DEBUG 0 build load nothing from their
// working directory either.
const std::vector<std::string> programs{test_paths::bin_dir, test_paths::scenario_dir};
const std::vector<std::string> libraries{VELKTHREAD_LIBRARY_DIR};

WORKING_DIRECTORY_SUITES(Debug0RunPathOf, Debug0WorkingDirectoryIgnoredBy, programs, libraries);

}  // namespace
