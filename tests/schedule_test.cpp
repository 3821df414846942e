// VELKTHREAD_SCHEDULE: which ready context the scheduler runs next, and
// where the running one is set aside; VELKTHREAD_STEP_LIMIT: where a run is
// stopped. Each row plays a scenario of schedule_scenarios under one value
// of each variable and compares the whole transcript, worked out from the
// rules with the choices the value names: under replay:, the position in
// the ready queue (oldest first) at each pick where more than one context
// is ready; under preempt:, also 0 (go on) or 1 (set aside) at each
// set-aside point (the end of thread_create, of thread_lock of a free lock,
// of thread_signal and of thread_unlock, but not the release and the retake
// inside thread_wait) where a context is ready; first-in first-out after
// the list. Locks still go to their oldest waiter and signals still wake
// the oldest sleeper, whatever order the schedule ran them in. A value that
// is no schedule ends the process before anything is printed; a position
// beyond its choice ends it at that choice; a step limit ends it at the
// turn after its last.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>

#include "transcript.h"

namespace {

// The text of a schedule that stands for the path of its file of
// positions, written when the row runs.
constexpr const char *list_path = "@LIST";

struct ScheduledRun {
    Transcript transcript;
    std::optional<std::string> schedule;    // VELKTHREAD_SCHEDULE's value; unset when empty
    std::optional<std::string> step_limit;  // VELKTHREAD_STEP_LIMIT's
    std::optional<std::string> list_file;   // what the file of positions holds, where the value names it
};

// gtest prints a case by the command line that replays it.
// cppcheck-suppress unusedFunction
void PrintTo(const ScheduledRun &run, std::ostream *os) {
    if (run.schedule) {
        *os << "VELKTHREAD_SCHEDULE=" << shell_command({*run.schedule}) << " ";
    }
    if (run.step_limit) {
        *os << "VELKTHREAD_STEP_LIMIT=" << shell_command({*run.step_limit}) << " ";
    }
    *os << shell_command(run.transcript.command);
    if (run.list_file && run.list_file->size() <= 200) {
        *os << " (" << list_path << " holding " << shell_command({*run.list_file}) << ")";
    } else if (run.list_file) {
        *os << " (" << list_path << " holding " << run.list_file->size() << " bytes)";
    }
}

constexpr ScenarioProgram scenario{"schedule_scenarios"};

ScheduledRun row(const char *name, const char *scenario_name, std::optional<std::string> schedule,
                 const char *out, const std::string &err = "", int status = 0) {
    Transcript transcript = scenario(scenario_name, out, err, status);
    transcript.name = name;
    return {transcript, std::move(schedule), std::nullopt, std::nullopt};
}

// A row whose schedule names a file of positions that holds `list`.
ScheduledRun listed_in_file(const char *name, const char *scenario_name, const std::string &list,
                            const char *out) {
    ScheduledRun run = row(name, scenario_name, std::string("preempt:") + list_path, out);
    run.list_file = list;
    return run;
}

// A value whose file of positions is refused: nothing runs.
ScheduledRun refused_in_file(const char *name, const std::string &list, const std::string &problem) {
    ScheduledRun run =
        row(name, "three_threads", std::string("preempt:") + list_path, "",
            std::string("velkthread: VELKTHREAD_SCHEDULE=preempt:") + list_path + ": " + problem + "\n", 1);
    run.list_file = list;
    return run;
}

std::string repeated(const std::string &text, int times) {
    std::string all;
    for (int i = 0; i < times; i++) {
        all += text;
    }
    return all;
}

// A row under a step limit (and a schedule, where one is given).
ScheduledRun limited(const char *name, const char *scenario_name, const std::string &step_limit,
                     std::optional<std::string> schedule, const char *out, const std::string &err,
                     int status) {
    ScheduledRun run = row(name, scenario_name, std::move(schedule), out, err, status);
    run.step_limit = step_limit;
    return run;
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
// trace. `shown`: the value as the message shows it, when it differs.
ScheduledRun refused(const char *name, const std::string &value, const std::string &problem,
                     const std::optional<std::string> &shown = std::nullopt) {
    return row(name, "three_threads", value, "",
               "velkthread: VELKTHREAD_SCHEDULE=" + shown.value_or(value) + ": " + problem + "\n", 1);
}

const std::string not_a_schedule =
    "not a schedule: replay:LIST, random:SEED, preempt:LIST, preempt-random:SEED or pct:SEED,DEPTH,STEPS (a "
    "LIST: "
    "positions such as 0,2,1 or 0*40,1, or @ and the absolute path of a file of them)";
const std::string not_a_seed = "the seed is not a number from 0 to 18446744073709551615";
const std::string not_pct = "not SEED,DEPTH,STEPS: three numbers separated by commas";

std::string not_a_position(int item) {
    return "item " + std::to_string(item) +
           " of the list is not a position (a number: 0 the oldest ready context, 1 the next, ...), nor P*N "
           "(P "
           "for N choices, N from 1)";
}

// A step limit that is no number: nothing runs.
ScheduledRun refused_limit(const char *name, const std::string &value) {
    return limited(
        name, "three_threads", value, std::nullopt, "",
        "velkthread: VELKTHREAD_STEP_LIMIT=" + value + ": not a number of steps (0 to 9223372036854775807)\n",
        1);
}

const std::string step_limit_reached = "velkthread: VELKTHREAD_STEP_LIMIT: the program did not end within ";

// set_aside_points in first-in first-out order: the main thread makes its
// four calls, each with T ready and none setting it aside, then waits; T
// takes the free lock and releases it, nothing else ready.
constexpr const char *main_goes_on = R"(
THREAD_INIT
CONTEXT_ALLOC
THREAD_CREATE
CONTEXT_ALLOC
main created T
THREAD_LOCK: lock aquired
main holds L
main signalled C
THREAD_UNLOCK: lock freed
end of unlock
main released L
THREAD_WAITALL
THREAD_WASH
THREAD_LOCK: lock aquired
T holds L
THREAD_UNLOCK: lock freed
end of unlock
back in wash
killing peasent
waitall returned 0
)";

// set_aside_points with the main thread set aside at its fourth choice,
// the end of its release of L: the first pick, between T and the main
// thread, is the fifth choice and past the list: T, which takes L while the
// main thread is ready (choice 6: it goes on), releases it (7) and ends;
// then the main thread, alone, says it released L and waits with nothing
// ready.
constexpr const char *set_aside_after_unlock = R"(
THREAD_INIT
CONTEXT_ALLOC
THREAD_CREATE
CONTEXT_ALLOC
main created T
THREAD_LOCK: lock aquired
main holds L
main signalled C
THREAD_UNLOCK: lock freed
end of unlock
set aside
THREAD_WASH
THREAD_LOCK: lock aquired
T holds L
THREAD_UNLOCK: lock freed
end of unlock
back in wash
killing peasent
main released L
THREAD_WAITALL
waitall returned 0
)";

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
    refused("negative_count", "replay:1*-2", not_a_position(1)),
    refused("count_of_zero", "preempt:0,1*0", not_a_position(2)),
    refused("count_without_a_position", "preempt:*3", not_a_position(1)),
    refused("two_counts", "replay:1*2*3", not_a_position(1)),
    // The value as it is shown: its control characters escaped.
    refused("controls_in_the_value", "preempt:1\x1b[2J\n", not_a_position(1), "preempt:1\\x1b[2J\\n"),
    // C0, DEL, C1 (U+009B, CSI, in UTF-8), a byte of no UTF-8; UTF-8 as it is.
    refused("form_with_controls", "\tfifo\x7f\xc2\x9b\xff caf\xc3\xa9", not_a_schedule,
            "\\tfifo\\x7f\\u009b\\xff caf\xc3\xa9"),
    refused("relative_file_of_positions", "preempt:@positions",
            "the file of positions must be named by an absolute path (one that starts with /)"),
    refused("no_file_of_positions", "replay:@/nonexistent/velkthread-positions",
            "cannot read the file of positions: No such file or directory"),
    refused("folder_for_a_file_of_positions", "preempt:@/", "the file of positions is not a regular file"),
    refused("preempt_random_without_a_seed", "preempt-random:", not_a_seed),
    refused("pct_without_its_steps", "pct:1,2", not_pct),
    refused("pct_with_a_blank", "pct:1, 2,3", not_pct),
    refused("pct_of_depth_0", "pct:1,0,5", "the depth is not a number from 1 to 1000"),
    refused("pct_too_deep", "pct:1,1001,5000", "the depth is not a number from 1 to 1000"),
    refused("pct_with_too_few_steps", "pct:1,3,1",
            "DEPTH - 1 change points cannot be drawn among fewer STEPS"),

    // ---- Set-aside points: preempt: ----

    // No item: first-in first-out order, and none of the four calls sets
    // the main thread aside.
    row("preempt_alone", "set_aside_points", "preempt:", main_goes_on),
    // Choice 1, the end of thread_create: the main thread, set aside, goes
    // to the ready queue behind T; the scheduler starts and runs T (choice
    // 2, past the list), which takes L and releases it with nothing ready
    // and ends; then the main thread, alone, goes on with nothing else to
    // run.
    row("set_aside_after_create", "set_aside_points", "preempt:1", R"(
THREAD_INIT
CONTEXT_ALLOC
THREAD_CREATE
CONTEXT_ALLOC
set aside
THREAD_WASH
THREAD_LOCK: lock aquired
T holds L
THREAD_UNLOCK: lock freed
end of unlock
back in wash
killing peasent
main created T
THREAD_LOCK: lock aquired
main holds L
main signalled C
THREAD_UNLOCK: lock freed
end of unlock
main released L
THREAD_WAITALL
waitall returned 0
)"),
    // Choice 2, the end of a lock taken free: the main thread is set aside
    // holding L, so T blocks on it; the main thread's signal, alone, is no
    // choice, and its release hands L to T (choice 3, T ready: it goes on).
    row("set_aside_after_lock", "set_aside_points", "preempt:0,1", R"(
THREAD_INIT
CONTEXT_ALLOC
THREAD_CREATE
CONTEXT_ALLOC
main created T
THREAD_LOCK: lock aquired
set aside
THREAD_WASH
THREAD_LOCK: already held
back in wash
main holds L
main signalled C
THREAD_UNLOCK: lock given
end of unlock
main released L
THREAD_WAITALL
back in wash
T holds L
THREAD_UNLOCK: lock freed
end of unlock
back in wash
killing peasent
waitall returned 0
)"),
    // Choice 3, the end of a signal nobody hears: as after the lock, one
    // line later.
    row("set_aside_after_a_lost_signal", "set_aside_points", "preempt:0,0,1", R"(
THREAD_INIT
CONTEXT_ALLOC
THREAD_CREATE
CONTEXT_ALLOC
main created T
THREAD_LOCK: lock aquired
main holds L
set aside
THREAD_WASH
THREAD_LOCK: already held
back in wash
main signalled C
THREAD_UNLOCK: lock given
end of unlock
main released L
THREAD_WAITALL
back in wash
T holds L
THREAD_UNLOCK: lock freed
end of unlock
back in wash
killing peasent
waitall returned 0
)"),
    // Choice 4, the end of a release: L is free, and T takes it at once.
    row("set_aside_after_unlock", "set_aside_points", "preempt:0,0,0,1", set_aside_after_unlock),
    // The same list as runs, and read from a file.
    row("positions_as_runs", "set_aside_points", "preempt:0*3,1", set_aside_after_unlock),
    listed_in_file("positions_from_a_file", "set_aside_points", "0*2,0,1\n", set_aside_after_unlock),
    // A list longer than the environment holds (128 KiB in one variable),
    // read whole: the positions after the run's choices are no error, and
    // one that is no position at its end is found.
    listed_in_file("positions_from_a_long_file", "set_aside_points", "0,0,0,1" + repeated(",0", 70000),
                   set_aside_after_unlock),
    refused_in_file("long_file_with_a_bad_position_at_its_end", repeated("0,", 70000) + "x",
                    not_a_position(70001)),
    // As after the release, and T is set aside at choice 6, the end of its
    // lock: the pick between the main thread and T (choice 7, past the
    // list) runs the main thread, which waits; T then releases L with
    // nothing ready.
    row("thread_set_aside_holding_a_lock", "set_aside_points", "preempt:0,0,0,1,0,1", R"(
THREAD_INIT
CONTEXT_ALLOC
THREAD_CREATE
CONTEXT_ALLOC
main created T
THREAD_LOCK: lock aquired
main holds L
main signalled C
THREAD_UNLOCK: lock freed
end of unlock
set aside
THREAD_WASH
THREAD_LOCK: lock aquired
set aside
back in wash
main released L
THREAD_WAITALL
back in wash
T holds L
THREAD_UNLOCK: lock freed
end of unlock
back in wash
killing peasent
waitall returned 0
)"),
    // As after the lock (choice 2), and the release that hands L to T sets
    // the main thread aside too (choice 4): the pick between T and the main
    // thread (choice 5) runs T, which holds L and releases it while the
    // main thread is ready (choice 6) before the main thread goes on.
    row("set_aside_after_a_hand_off", "set_aside_points", "preempt:0,1,0,1", R"(
THREAD_INIT
CONTEXT_ALLOC
THREAD_CREATE
CONTEXT_ALLOC
main created T
THREAD_LOCK: lock aquired
set aside
THREAD_WASH
THREAD_LOCK: already held
back in wash
main holds L
main signalled C
THREAD_UNLOCK: lock given
end of unlock
set aside
back in wash
T holds L
THREAD_UNLOCK: lock freed
end of unlock
back in wash
killing peasent
main released L
THREAD_WAITALL
waitall returned 0
)"),
    // The choices of sleepers_in_schedule_order: the creates (1 to 3), the
    // main thread's yield (4), each sleeper's lock (5, 7, 9) and the pick
    // after its sleep (6, 8); the release inside thread_wait is none. So
    // choice 6 is the pick after S1 sleeps, among S2, S3 and the main
    // thread: position 1 runs S3, then S2; the signals wake them in that
    // order.
    row("release_inside_a_wait_is_no_choice", "sleepers_in_schedule_order", "preempt:0*5,1", R"(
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
S3 woke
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
waitall returned 0
)"),
    // Choice 10 is the main thread's first signal, which wakes S1: set
    // aside behind it, the main thread lets S1 retake L, print and end
    // before it signals again.
    row("set_aside_after_a_signal_that_wakes", "sleepers_in_schedule_order", "preempt:0*9,1", R"(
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
set aside
back in wash
THREAD_LOCK: lock aquired
S1 woke
THREAD_UNLOCK: lock freed
end of unlock
back in wash
killing peasent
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
waitall returned 0
)"),
    // The signals are choices 10 to 12 and the pick after the wait 13; S1's
    // retake of L inside its wait is none, so choice 14 is the end of its
    // release: set aside behind S2 and S3, it ends last.
    row("retake_inside_a_wait_is_no_choice", "sleepers_in_schedule_order", "preempt:0*13,1", R"(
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
set aside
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
back in wash
killing peasent
waitall returned 0
)"),
    // A set-aside point takes 0 or 1: 2 ends the process there.
    row("position_beyond_a_set_aside_point", "set_aside_points", "preempt:2", R"(
THREAD_INIT
CONTEXT_ALLOC
THREAD_CREATE
CONTEXT_ALLOC
)",
        "velkthread: VELKTHREAD_SCHEDULE: item 1 of the list, position 2, is beyond the choice at a "
        "set-aside "
        "point: 0 the caller goes on, 1 it is set aside\n",
        1),
    // An item of runs names the choice it gave: the fourth, at the release.
    row("position_of_a_run_beyond_its_choice", "set_aside_points", "preempt:0*3,5", R"(
THREAD_INIT
CONTEXT_ALLOC
THREAD_CREATE
CONTEXT_ALLOC
main created T
THREAD_LOCK: lock aquired
main holds L
main signalled C
THREAD_UNLOCK: lock freed
end of unlock
)",
        "velkthread: VELKTHREAD_SCHEDULE: item 2 of the list (choice 4), position 5, is beyond the choice at "
        "a "
        "set-aside point: 0 the caller goes on, 1 it is set aside\n",
        1),
    // Under replay: the set-aside points are no choices: its first position
    // is the first pick's.
    row("replay_sets_nothing_aside", "set_aside_points", "replay:1", main_goes_on),

    // ---- pct ----

    // Seed 0's draws (splitmix64's first outputs for seed 0) are
    // e220a8397b1dcdaf, 6e789e6aa1b965f4, 06c45d188009454f and
    // f88bb8a8724c81ec; with the top bit set, the priorities of the main
    // thread, A, B and C rank C, A, the main thread, B. Depth 1 has no
    // change point: the main thread is set aside for A at its first create
    // and A runs both turns; B, below the main thread, waits behind it; C
    // sets the main thread aside and runs both turns; the main thread
    // waits and B, alone, yields without a switch.
    row("pct_by_priority", "three_threads", "pct:0,1,0", R"(
THREAD_INIT
CONTEXT_ALLOC
THREAD_CREATE
CONTEXT_ALLOC
set aside
THREAD_WASH
A first turn
THREAD_YIELD
back in wash
A second turn
back in wash
killing peasent
THREAD_CREATE
CONTEXT_ALLOC
THREAD_CREATE
CONTEXT_ALLOC
set aside
back in wash
C first turn
THREAD_YIELD
back in wash
C second turn
back in wash
killing peasent
THREAD_WAITALL
back in wash
B first turn
THREAD_YIELD
B second turn
back in wash
killing peasent
waitall returned 0
)"),
    // Depth 2 among 7 steps: the first draw makes step 1 + e220a8397b1dcdaf
    // mod 7 = 3 the change point; the next four rank B, the main thread, C,
    // A. Step 1 (A created) keeps the main thread, step 2 (B created) sets
    // it aside, step 3 is the first pick, where B would run: B drops below
    // all, and the main thread runs; it creates C (step 4: it goes on) and
    // waits; then C, A and B by priority.
    row("pct_change_point", "three_threads", "pct:0,2,7", R"(
THREAD_INIT
CONTEXT_ALLOC
THREAD_CREATE
CONTEXT_ALLOC
THREAD_CREATE
CONTEXT_ALLOC
set aside
THREAD_WASH
THREAD_CREATE
CONTEXT_ALLOC
THREAD_WAITALL
back in wash
C first turn
THREAD_YIELD
back in wash
C second turn
back in wash
killing peasent
A first turn
THREAD_YIELD
back in wash
A second turn
back in wash
killing peasent
B first turn
THREAD_YIELD
B second turn
back in wash
killing peasent
waitall returned 0
)"),

    // ---- The step limit ----

    // Turns 1 to 3 are A's, B's and C's first; the fourth is refused.
    limited("step_limit", "three_threads", "3", std::nullopt, R"(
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
)",
            step_limit_reached + "3 steps (turns on the processor)\n", 1),
    // The main thread resumed with nothing ready is a turn too: the
    // seventh, after the threads' six.
    limited("step_limit_at_the_main_threads_turn", "three_threads", "6", std::nullopt, R"(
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
)",
            step_limit_reached + "6 steps (turns on the processor)\n", 1),
    limited("step_limit_of_0", "three_threads", "0", std::nullopt, R"(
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
)",
            step_limit_reached + "0 steps (turns on the processor)\n", 1),
    // The limit counts turns whatever the schedule: C's and B's first.
    limited("step_limit_under_a_schedule", "three_threads", "2", "replay:2,1", R"(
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
)",
            step_limit_reached + "2 steps (turns on the processor)\n", 1),
    // A run that ends within its limit is the same as without one.
    limited("step_limit_not_reached", "three_threads", "7", std::nullopt, first_in_first_out, "", 0),
    limited("step_limit_empty", "three_threads", "", std::nullopt, first_in_first_out, "", 0),
    refused_limit("step_limit_not_a_number", "abc"),
    refused_limit("step_limit_negative", "-1"),
    refused_limit("step_limit_with_a_unit", "12k"),
    refused_limit("step_limit_beyond_63_bits", "9223372036854775808"),
};

class Schedules : public testing::TestWithParam<ScheduledRun> {};

// A file of positions, for a row's schedule: in a folder of its own,
// removed with it.
class ListFile {
   public:
    explicit ListFile(const std::string &content) {
        std::string pattern = testing::TempDir() + "velkthread-positions-XXXXXX";
        const int descriptor = mkstemp(pattern.data());
        if (descriptor < 0) {
            ADD_FAILURE() << "cannot make a file of positions from " << pattern;
            return;
        }
        path_ = pattern;
        if (write(descriptor, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
            ADD_FAILURE() << "cannot write the file of positions " << path_;
        }
        close(descriptor);
    }
    ListFile(const ListFile &) = delete;
    ListFile &operator=(const ListFile &) = delete;
    ~ListFile() {
        if (!path_.empty()) {
            std::remove(path_.c_str());
        }
    }
    [[nodiscard]] const std::string &path() const { return path_; }

   private:
    std::string path_;
};

TEST_P(Schedules, Matches) {
    const ScheduledRun &run = GetParam();
    RunOptions options;
    std::optional<ListFile> list;
    if (run.schedule) {
        std::string value = *run.schedule;
        if (run.list_file) {
            list.emplace(*run.list_file);
            value.replace(value.find(list_path), std::string(list_path).size(), "@" + list->path());
        }
        options.environment.push_back("VELKTHREAD_SCHEDULE=" + value);
    }
    if (run.step_limit) {
        options.environment.push_back("VELKTHREAD_STEP_LIMIT=" + *run.step_limit);
    }
    Transcript transcript = run.transcript;
    if (list) {  // the message names the file's path
        const std::string::size_type at = transcript.err.find(list_path);
        if (at != std::string::npos) {
            transcript.err.replace(at, std::string(list_path).size(), "@" + list->path());
        }
    }
    expect_transcript(transcript, options);
}

INSTANTIATE_TEST_SUITE_P(, Schedules, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<ScheduledRun> &info) {
                             return info.param.transcript.name;
                         });

}  // namespace
