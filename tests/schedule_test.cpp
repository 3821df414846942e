// VELKTHREAD_SCHEDULE: which ready context the scheduler runs next. Each row
// plays a scenario of schedule_scenarios under one value of the variable and
// compares the whole transcript, worked out from the rules with the picks
// the value names (the position in the ready queue, oldest first, at each
// pick where more than one context is ready; first-in first-out after the
// list). Locks still go to their oldest waiter and signals still wake the
// oldest sleeper, whatever order the schedule ran them in. A value that is
// no schedule ends the process before anything is printed; a position
// beyond the ready queue ends it at its pick.
#include <optional>
#include <ostream>
#include <string>

#include "transcript.h"

namespace {

struct ScheduledRun {
    Transcript transcript;
    std::optional<std::string> schedule;  // the variable's value; unset when empty
};

// gtest prints a case by the command line that replays it.
// cppcheck-suppress unusedFunction
void PrintTo(const ScheduledRun &run, std::ostream *os) {
    if (run.schedule) {
        *os << "VELKTHREAD_SCHEDULE=" << shell_command({*run.schedule}) << " ";
    }
    *os << shell_command(run.transcript.command);
}

constexpr ScenarioProgram scenario{"schedule_scenarios"};

ScheduledRun row(const char *name, const char *scenario_name, std::optional<std::string> schedule,
                 const char *out, const std::string &err = "", int status = 0) {
    Transcript transcript = scenario(scenario_name, out, err, status);
    transcript.name = name;
    return {transcript, std::move(schedule)};
}

// three_threads in first-in first-out order: A, B and C take their first
// turns in creation order, each yields behind the others, then their second
// turns in the same order.
constexpr const char *first_in_first_out = R"(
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
A first turn
THREAD_YIELD
back in wash
B first turn
THREAD_YIELD
back in wash
C first turn
THREAD_YIELD
back in wash
A second turn
back in wash
killing peasent
B second turn
back in wash
killing peasent
C second turn
back in wash
killing peasent
waitall returned 0
)";

// A value that is no schedule: nothing runs, not even thread_libinit's
// trace.
ScheduledRun refused(const char *name, const std::string &value, const std::string &problem) {
    return row(name, "three_threads", value, "",
               "velkthread: VELKTHREAD_SCHEDULE=" + value + ": " + problem + "\n", 1);
}

const std::string not_a_schedule =
    "not a schedule: random:SEED, or replay: and the positions to pick (replay:0,2,1)";
const std::string not_a_seed = "the seed is not a number from 0 to 18446744073709551615";

std::string not_a_position(int item) {
    return "item " + std::to_string(item) +
           " of the list is not a position (a number: 0 the oldest ready context, 1 the next, ...)";
}

const ScheduledRun cases[] = {
    // Unset, empty, an empty list, a list of zeros, a list longer than the
    // run's choices: first-in first-out order, the same bytes.
    row("unset", "three_threads", std::nullopt, first_in_first_out),
    row("empty", "three_threads", "", first_in_first_out),
    row("empty_list", "three_threads", "replay:", first_in_first_out),
    row("zeros", "three_threads", "replay:0,0,0,0", first_in_first_out),
    row("longer_than_the_choices", "three_threads", "replay:0,0,0,0,0,1", first_in_first_out),
    // Picks 1 and 2 among A, B, C take positions 2 and 1: C, then B (the
    // queue is A, C after C yielded behind them), then first-in first-out
    // from A on: A yields behind C and B, who then end in that order.
    row("replay_at_the_first_picks", "three_threads", "replay:2,1", R"(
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
C first turn
THREAD_YIELD
back in wash
B first turn
THREAD_YIELD
back in wash
A first turn
THREAD_YIELD
back in wash
C second turn
back in wash
killing peasent
B second turn
back in wash
killing peasent
A second turn
back in wash
killing peasent
waitall returned 0
)"),
    // First turns in order; at pick 4 the queue is A, B, C and position 2
    // runs C's second turn; then A, then B, alone (pick 6 is no choice).
    row("replay_at_a_later_pick", "three_threads", "replay:0,0,0,2", R"(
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
A first turn
THREAD_YIELD
back in wash
B first turn
THREAD_YIELD
back in wash
C first turn
THREAD_YIELD
back in wash
C second turn
back in wash
killing peasent
A second turn
back in wash
killing peasent
B second turn
back in wash
killing peasent
waitall returned 0
)"),
    // Pick 2 has B, C, A ready: position 3 names none of them. The process
    // ends there, its output so far written.
    row("position_beyond_the_queue", "three_threads", "replay:0,3", R"(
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
A first turn
THREAD_YIELD
back in wash
)",
        "velkthread: VELKTHREAD_SCHEDULE: item 2 of the list, position 3, is beyond the ready queue: 3 "
        "contexts "
        "are ready (positions 0 to 2)\n",
        1),
    refused("unknown_form", "fifo", not_a_schedule),
    refused("form_in_capitals", "REPLAY:1", not_a_schedule),
    refused("no_seed", "random:", not_a_seed),
    refused("seed_not_a_number", "random:12x", not_a_seed),
    refused("seed_beyond_64_bits", "random:18446744073709551616", not_a_seed),
    refused("negative_position", "replay:-1", not_a_position(1)),
    refused("position_beyond_64_bits", "replay:18446744073709551616", not_a_position(1)),
    refused("empty_item", "replay:1,,2", not_a_position(2)),
    refused("trailing_comma", "replay:2,", not_a_position(2)),
    refused("blank_in_the_list", "replay:1, 2", not_a_position(2)),
    // W3, W2 and W1 block on L in that order (picks 1 and 2 take positions
    // 2 and 1, pick 3 the oldest, W1); the main thread, last on the queue,
    // releases L: the hand-off goes to W3, the oldest waiter, and each
    // holder's release to the next, W2, then W1.
    row("hand_off_to_the_oldest_waiter", "waiters_in_schedule_order", "replay:2,1", R"(
THREAD_INIT
CONTEXT_ALLOC
THREAD_LOCK: lock aquired
THREAD_CREATE
CONTEXT_ALLOC
THREAD_CREATE
CONTEXT_ALLOC
THREAD_CREATE
CONTEXT_ALLOC
THREAD_YIELD
THREAD_WASH
THREAD_LOCK: already held
back in wash
THREAD_LOCK: already held
back in wash
THREAD_LOCK: already held
back in wash
main releases L
THREAD_UNLOCK: lock given
end of unlock
THREAD_WAITALL
back in wash
W3 holds L
THREAD_UNLOCK: lock given
end of unlock
back in wash
killing peasent
W2 holds L
THREAD_UNLOCK: lock given
end of unlock
back in wash
killing peasent
W1 holds L
THREAD_UNLOCK: lock freed
end of unlock
back in wash
killing peasent
waitall returned 0
)"),
    // S2, S3 and S1 go to sleep on C in that order; the main thread's three
    // signals wake them in that order, and first-in first-out order runs
    // them so.
    row("signals_wake_the_oldest_sleeper", "sleepers_in_schedule_order", "replay:1,1", R"(
THREAD_INIT
CONTEXT_ALLOC
THREAD_CREATE
CONTEXT_ALLOC
THREAD_CREATE
CONTEXT_ALLOC
THREAD_CREATE
CONTEXT_ALLOC
THREAD_YIELD
THREAD_WASH
THREAD_LOCK: lock aquired
THREAD_UNLOCK: lock freed
end of unlock
back in wash
THREAD_LOCK: lock aquired
THREAD_UNLOCK: lock freed
end of unlock
back in wash
THREAD_LOCK: lock aquired
THREAD_UNLOCK: lock freed
end of unlock
back in wash
main signals C three times
THREAD_WAITALL
back in wash
THREAD_LOCK: lock aquired
S2 woke
THREAD_UNLOCK: lock freed
end of unlock
back in wash
killing peasent
THREAD_LOCK: lock aquired
S3 woke
THREAD_UNLOCK: lock freed
end of unlock
back in wash
killing peasent
THREAD_LOCK: lock aquired
S1 woke
THREAD_UNLOCK: lock freed
end of unlock
back in wash
killing peasent
waitall returned 0
)"),
    // The same, but the fourth choice (the third was S1 or the main thread;
    // the main thread's pick, alone, was none) picks S1, woken last, at
    // position 2 of S2, S3, S1: it runs first; the others keep their order.
    row("woken_run_in_schedule_order", "sleepers_in_schedule_order", "replay:1,1,0,2", R"(
THREAD_INIT
CONTEXT_ALLOC
THREAD_CREATE
CONTEXT_ALLOC
THREAD_CREATE
CONTEXT_ALLOC
THREAD_CREATE
CONTEXT_ALLOC
THREAD_YIELD
THREAD_WASH
THREAD_LOCK: lock aquired
THREAD_UNLOCK: lock freed
end of unlock
back in wash
THREAD_LOCK: lock aquired
THREAD_UNLOCK: lock freed
end of unlock
back in wash
THREAD_LOCK: lock aquired
THREAD_UNLOCK: lock freed
end of unlock
back in wash
main signals C three times
THREAD_WAITALL
back in wash
THREAD_LOCK: lock aquired
S1 woke
THREAD_UNLOCK: lock freed
end of unlock
back in wash
killing peasent
THREAD_LOCK: lock aquired
S2 woke
THREAD_UNLOCK: lock freed
end of unlock
back in wash
killing peasent
THREAD_LOCK: lock aquired
S3 woke
THREAD_UNLOCK: lock freed
end of unlock
back in wash
killing peasent
waitall returned 0
)"),
};

class Schedules : public testing::TestWithParam<ScheduledRun> {};

TEST_P(Schedules, Matches) {
    RunOptions options;
    if (GetParam().schedule) {
        options.environment.push_back("VELKTHREAD_SCHEDULE=" + *GetParam().schedule);
    }
    expect_transcript(GetParam().transcript, options);
}

INSTANTIATE_TEST_SUITE_P(, Schedules, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<ScheduledRun> &info) {
                             return info.param.transcript.name;
                         });

}  // namespace
