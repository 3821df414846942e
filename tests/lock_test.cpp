// Locks: the free, held and misused cases, hand-off in arrival order, and the
// main thread resumed while it still waits for a lock (a hand-off to it
// later can make thread_waitall return -1 while a thread is ready).
// Each row plays one scenario in a process of its own.
#include "transcript.h"

namespace {

constexpr ScenarioProgram scenario{"lock_scenarios"};

const Transcript cases[] = {
    scenario("lock_and_unlock", R"(
THREAD_INIT
CONTEXT_ALLOC
initialised: locked 0, owner nobody, waiters 0
THREAD_LOCK: lock aquired
after lock: locked 1, owner main, waiters 0
THREAD_UNLOCK: lock freed
end of unlock
after unlock: locked 0, owner nobody, waiters 0
)"),
    scenario("double_lock", R"(
THREAD_INIT
CONTEXT_ALLOC
THREAD_CREATE
CONTEXT_ALLOC
THREAD_WAITALL
THREAD_WASH
THREAD_LOCK: lock aquired
THREAD_LOCKerror: thread_lock: lock is already held by caller
)",
             "", 1),
    scenario("unlock_by_non_owner", R"(
THREAD_INIT
CONTEXT_ALLOC
THREAD_CREATE
CONTEXT_ALLOC
THREAD_CREATE
CONTEXT_ALLOC
THREAD_WAITALL
THREAD_WASH
THREAD_LOCK: lock aquired
T holds L and yields
THREAD_YIELD
back in wash
intruder releases L
THREAD_UNLOCKerror: thread_unlock: caller not owner of lock
)",
             "", 1),
    scenario("unlock_free", R"(
THREAD_INIT
CONTEXT_ALLOC
THREAD_UNLOCKend of unlock
never locked, released: locked 0, owner nobody, waiters 0
THREAD_CREATE
CONTEXT_ALLOC
THREAD_WAITALL
THREAD_WASH
THREAD_LOCK: lock aquired
T holds L
THREAD_UNLOCK: lock freed
end of unlock
back in wash
killing peasent
waitall returned 0
THREAD_UNLOCKend of unlock
released again: locked 0, owner nobody, waiters 0
)"),
    scenario("waiters_in_order", R"(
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
T holds L and yields
THREAD_YIELD
back in wash
THREAD_LOCK: already held
back in wash
THREAD_LOCK: already held
back in wash
THREAD_LOCK: already held
back in wash
T releases L
THREAD_UNLOCK: lock given
end of unlock
back in wash
killing peasent
W1 holds L
THREAD_UNLOCK: lock given
end of unlock
back in wash
killing peasent
W2 holds L
THREAD_UNLOCK: lock given
end of unlock
back in wash
killing peasent
W3 holds L
THREAD_UNLOCK: lock freed
end of unlock
back in wash
killing peasent
waitall returned 0
at the end: locked 0, owner nobody, waiters 0
)"),
    scenario("owner_behind_ready", R"(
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
THREAD_CREATE
CONTEXT_ALLOC
THREAD_UNLOCK: lock given
end of unlock
THREAD_YIELD
back in wash
X runs
back in wash
killing peasent
W holds L
THREAD_UNLOCK: lock freed
end of unlock
back in wash
killing peasent
T runs again
back in wash
killing peasent
waitall returned 0
)"),
    scenario("releaser_relocks", R"(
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
THREAD_YIELD
back in wash
THREAD_LOCK: already held
back in wash
THREAD_LOCK: already held
back in wash
THREAD_UNLOCK: lock given
end of unlock
THREAD_LOCK: already held
back in wash
W1 holds L
THREAD_UNLOCK: lock given
end of unlock
back in wash
killing peasent
W2 holds L
THREAD_UNLOCK: lock given
end of unlock
back in wash
killing peasent
T holds L again
THREAD_UNLOCK: lock freed
end of unlock
back in wash
killing peasent
waitall returned 0
at the end: locked 0, owner nobody, waiters 0
)"),
    scenario("thread_ends_holding", R"(
THREAD_INIT
CONTEXT_ALLOC
THREAD_CREATE
CONTEXT_ALLOC
THREAD_CREATE
CONTEXT_ALLOC
THREAD_WAITALL
THREAD_WASH
THREAD_LOCK: lock aquired
T ends holding L
back in wash
killing peasent
THREAD_LOCK: already held
back in wash
waitall returned -1
thread_ctr 1, waiters 1
)"),
    // The finished holder keeps L: a thread created later, wherever its
    // record lies, is not its holder.
    scenario("finished_holder_released_by_new_thread", R"(
THREAD_INIT
CONTEXT_ALLOC
THREAD_CREATE
CONTEXT_ALLOC
THREAD_CREATE
CONTEXT_ALLOC
THREAD_WAITALL
THREAD_WASH
THREAD_LOCK: lock aquired
H ends holding L
back in wash
killing peasent
THREAD_LOCK: already held
back in wash
waitall returned -1
THREAD_CREATE
CONTEXT_ALLOC
THREAD_WAITALL
S releases L
THREAD_UNLOCKerror: thread_unlock: caller not owner of lock
)",
             "", 1),
    scenario("finished_holder_taken_by_new_thread", R"(
THREAD_INIT
CONTEXT_ALLOC
THREAD_CREATE
CONTEXT_ALLOC
THREAD_CREATE
CONTEXT_ALLOC
THREAD_WAITALL
THREAD_WASH
THREAD_LOCK: lock aquired
H ends holding L
back in wash
killing peasent
THREAD_LOCK: already held
back in wash
waitall returned -1
THREAD_CREATE
CONTEXT_ALLOC
THREAD_WAITALL
S takes L
THREAD_LOCK: already held
back in wash
waitall returned -1
at the end: locked 1, owner a thread, waiters 2
)"),
    scenario("main_blocks", R"(
THREAD_INIT
CONTEXT_ALLOC
THREAD_CREATE
CONTEXT_ALLOC
THREAD_YIELD
THREAD_WASH
THREAD_LOCK: lock aquired
THREAD_LOCK: lock aquired
T holds L and M and yields
THREAD_YIELD
back in wash
THREAD_LOCK: already held
back in wash
T sleeps on C
THREAD_UNLOCK: lock freed
end of unlock
back in wash
main back from lock: locked 1, owner a thread, waiters 1
THREAD_LOCK: already held
main back from a second lock: locked 1, owner a thread, waiters 2
THREAD_WAITALL
THREAD_LOCK: lock aquired
T woken, releases L
THREAD_UNLOCK: lock given
end of unlock
THREAD_UNLOCK: lock freed
end of unlock
back in wash
killing peasent
waitall returned 0
after waitall: locked 1, owner main, waiters 1
THREAD_UNLOCK: lock given
end of unlock
main released L: locked 1, owner main, waiters 0
)"),
    scenario("main_blocked_unlocks", R"(
THREAD_INIT
CONTEXT_ALLOC
THREAD_CREATE
CONTEXT_ALLOC
THREAD_YIELD
THREAD_WASH
THREAD_LOCK: lock aquired
THREAD_LOCK: lock aquired
T holds L and M and yields
THREAD_YIELD
back in wash
THREAD_LOCK: already held
back in wash
T sleeps on C
THREAD_UNLOCK: lock freed
end of unlock
back in wash
main back from lock: locked 1, owner a thread, waiters 1
THREAD_UNLOCKerror: thread_unlock: caller not owner of lock
)",
             "", 1),
    scenario("waitall_returns_while_ready", R"(
THREAD_INIT
CONTEXT_ALLOC
THREAD_CREATE
CONTEXT_ALLOC
THREAD_YIELD
THREAD_WASH
THREAD_LOCK: lock aquired
THREAD_LOCK: lock aquired
T holds L and M and yields
THREAD_YIELD
back in wash
THREAD_LOCK: already held
back in wash
T sleeps on C
THREAD_UNLOCK: lock freed
end of unlock
back in wash
main back from lock: locked 1, owner a thread, waiters 1
THREAD_WAITALL
THREAD_LOCK: lock aquired
T woken, hands L on and creates U
THREAD_UNLOCK: lock given
end of unlock
THREAD_CREATE
CONTEXT_ALLOC
THREAD_UNLOCK: lock freed
end of unlock
back in wash
killing peasent
waitall returned -1
ready 1, thread_ctr 1
THREAD_WAITALL
back in wash
U runs
back in wash
killing peasent
waitall returned 0
at the end: locked 1, owner main, waiters 0
)"),
};

TRANSCRIPT_SUITE(LockScenarios, cases);

}  // namespace
