// Condition variables: lost signals, one sleeper per signal, misuse, the lock
// released and retaken inside a wait, and the main thread waiting.
// Each row plays one scenario in a process of its own.
#include "transcript.h"

namespace {

constexpr ScenarioProgram scenario{"cond_scenarios"};

const Transcript cases[] = {
    scenario("lost_signal", R"(
THREAD_INIT
CONTEXT_ALLOC
signalled with nobody asleep, sleepers 0
THREAD_CREATE
CONTEXT_ALLOC
THREAD_WAITALL
THREAD_WASH
THREAD_LOCK: lock aquired
W sleeps
THREAD_UNLOCK: lock freed
end of unlock
back in wash
waitall returned -1
THREAD_WAITALL
THREAD_LOCK: lock aquired
W woken
THREAD_UNLOCK: lock freed
end of unlock
back in wash
killing peasent
waitall returned 0
)"),
    scenario("one_per_signal", R"(
THREAD_INIT
CONTEXT_ALLOC
THREAD_CREATE
CONTEXT_ALLOC
THREAD_CREATE
CONTEXT_ALLOC
THREAD_CREATE
CONTEXT_ALLOC
THREAD_WAITALL
THREAD_WASH
THREAD_LOCK: lock aquired
W1 sleeps
THREAD_UNLOCK: lock freed
end of unlock
back in wash
THREAD_LOCK: lock aquired
W2 sleeps
THREAD_UNLOCK: lock freed
end of unlock
back in wash
THREAD_LOCK: lock aquired
W3 sleeps
THREAD_UNLOCK: lock freed
end of unlock
back in wash
waitall returned -1
signal 1
sleepers 2
THREAD_WAITALL
THREAD_LOCK: lock aquired
W1 woken
THREAD_UNLOCK: lock freed
end of unlock
back in wash
killing peasent
waitall returned -1
signal 2
sleepers 1
THREAD_WAITALL
THREAD_LOCK: lock aquired
W2 woken
THREAD_UNLOCK: lock freed
end of unlock
back in wash
killing peasent
waitall returned -1
signal 3
sleepers 0
THREAD_WAITALL
THREAD_LOCK: lock aquired
W3 woken
THREAD_UNLOCK: lock freed
end of unlock
back in wash
killing peasent
waitall returned 0
)"),
    scenario("single_signal", R"(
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
THREAD_LOCK: lock aquired
W1 sleeps
THREAD_UNLOCK: lock freed
end of unlock
back in wash
THREAD_LOCK: lock aquired
W2 sleeps
THREAD_UNLOCK: lock freed
end of unlock
back in wash
THREAD_LOCK: lock aquired
W3 sleeps
THREAD_UNLOCK: lock freed
end of unlock
back in wash
S signals
THREAD_YIELD
back in wash
THREAD_LOCK: lock aquired
W1 woken
THREAD_UNLOCK: lock freed
end of unlock
back in wash
killing peasent
back in wash
killing peasent
waitall returned -1
sleepers 2, thread_ctr 2
)"),
    scenario("wait_with_free_lock", R"(
THREAD_INIT
CONTEXT_ALLOC
error: thread_wait: must be called with lock held
)",
             "", 1),
    scenario("wait_with_foreign_lock", R"(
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
error: thread_wait: caller not owner of lock
)",
             "", 1),
    scenario("wait_hands_lock_over", R"(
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
H waits
THREAD_UNLOCK: lock given
end of unlock
back in wash
W holds L
THREAD_UNLOCK: lock freed
end of unlock
back in wash
killing peasent
waitall returned -1
THREAD_WAITALL
THREAD_LOCK: lock aquired
H woken
THREAD_UNLOCK: lock freed
end of unlock
back in wash
killing peasent
waitall returned 0
)"),
    scenario("woken_blocks_on_lock", R"(
THREAD_INIT
CONTEXT_ALLOC
THREAD_CREATE
CONTEXT_ALLOC
THREAD_CREATE
CONTEXT_ALLOC
THREAD_WAITALL
THREAD_WASH
THREAD_LOCK: lock aquired
W sleeps
THREAD_UNLOCK: lock freed
end of unlock
back in wash
THREAD_LOCK: lock aquired
S signals holding L
THREAD_YIELD
back in wash
THREAD_LOCK: already held
back in wash
S releases L
THREAD_UNLOCK: lock given
end of unlock
back in wash
killing peasent
W woken
THREAD_UNLOCK: lock freed
end of unlock
back in wash
killing peasent
waitall returned 0
)"),
    scenario("signal_without_lock", R"(
THREAD_INIT
CONTEXT_ALLOC
THREAD_CREATE
CONTEXT_ALLOC
THREAD_CREATE
CONTEXT_ALLOC
THREAD_WAITALL
THREAD_WASH
THREAD_LOCK: lock aquired
W sleeps
THREAD_UNLOCK: lock freed
end of unlock
back in wash
S signals
THREAD_YIELD
back in wash
THREAD_LOCK: lock aquired
W woken
THREAD_UNLOCK: lock freed
end of unlock
back in wash
killing peasent
back in wash
killing peasent
waitall returned 0
)"),
    scenario("never_signalled", R"(
THREAD_INIT
CONTEXT_ALLOC
THREAD_CREATE
CONTEXT_ALLOC
THREAD_WAITALL
THREAD_WASH
THREAD_LOCK: lock aquired
W sleeps
THREAD_UNLOCK: lock freed
end of unlock
back in wash
waitall returned -1
sleepers 1, thread_ctr 1
)"),
    scenario("main_waits", R"(
THREAD_INIT
CONTEXT_ALLOC
THREAD_LOCK: lock aquired
THREAD_UNLOCK: lock freed
end of unlock
THREAD_WASH
THREAD_LOCK: lock aquired
main back from wait: locked 1, owner is main 1, sleepers 1
THREAD_UNLOCK: lock freed
end of unlock
THREAD_CREATE
CONTEXT_ALLOC
THREAD_WAITALL
S signals
THREAD_YIELD
back in wash
waitall returned -1
sleepers 0
)"),
    scenario("main_waits_lock_taken", R"(
THREAD_INIT
CONTEXT_ALLOC
THREAD_LOCK: lock aquired
THREAD_CREATE
CONTEXT_ALLOC
THREAD_UNLOCK: lock freed
end of unlock
THREAD_WASH
THREAD_LOCK: lock aquired
THREAD_LOCK: lock aquired
T holds L and sleeps on D
THREAD_UNLOCK: lock freed
end of unlock
back in wash
THREAD_LOCK: already held
main back from wait: locked 1, owner is main 0, lock waiters 1
THREAD_WAITALL
waitall returned -1
)"),
};

TRANSCRIPT_SUITE(CondScenarios, cases);

}  // namespace
