// The rules of a context's state changes (lib/state_changes.h), which the
// library checks every change against in its checked builds. The scenario
// suites and the model's scripts make every change the library makes, and
// fail there on any the rules refuse; a change the rules must refuse
// cannot be made through the library's interface, so the rules themselves
// are checked here: the lives the scheduling rules give each kind of
// context go through, and the faults that a slip in the library would
// make do not.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "state_changes.h"

namespace {

using velkthread::context_kind;
using velkthread::context_state;
using velkthread::state_change;

struct Life {
    const char *name;
    context_kind kind;
    context_state first;  // where it starts
    std::vector<state_change> changes;
    std::vector<context_state> states;  // the state after each change
};

// Lives that the scheduling rules allow, change by change.
const Life lives[] = {
    {"a thread created, that yields, blocks, sleeps and returns",
     context_kind::thread,
     context_state::ready,
     {state_change::created, state_change::runs, state_change::yields, state_change::runs,
      state_change::blocks, state_change::handed_lock, state_change::runs, state_change::sleeps,
      state_change::woken, state_change::runs, state_change::returns},
     {context_state::ready, context_state::running, context_state::ready, context_state::running,
      context_state::blocked, context_state::ready, context_state::running, context_state::sleeping,
      context_state::ready, context_state::running, context_state::finished}},
    {"the main thread resumed from where it waits when nothing is ready",
     context_kind::main,
     context_state::ready,
     {state_change::starts, state_change::waits_for_all, state_change::resumed, state_change::blocks,
      state_change::resumed, state_change::sleeps, state_change::resumed},
     {context_state::running, context_state::waiting_all, context_state::running, context_state::blocked,
      context_state::running, context_state::sleeping, context_state::running}},
    // Resumed from a lock's waiting queue with nothing ready, it is still
    // listed there: a release hands it the lock wherever it has gone since,
    // and the scheduler then takes it off the ready queue from there.
    {"the main thread reached through a listing it left behind",
     context_kind::main,
     context_state::ready,
     {state_change::starts, state_change::blocks, state_change::resumed, state_change::handed_lock,
      state_change::yields, state_change::runs, state_change::waits_for_all, state_change::handed_lock,
      state_change::runs, state_change::sleeps, state_change::runs},
     {context_state::running, context_state::blocked, context_state::running, context_state::ready,
      context_state::ready, context_state::running, context_state::waiting_all, context_state::ready,
      context_state::running, context_state::sleeping, context_state::running}},
    // Under a schedule that sets contexts aside, a call that keeps the
    // processor can end as a yield does.
    {"a thread set aside",
     context_kind::thread,
     context_state::ready,
     {state_change::runs, state_change::set_aside, state_change::runs, state_change::returns},
     {context_state::running, context_state::ready, context_state::running, context_state::finished}},
    {"the main thread set aside before the scheduler starts",
     context_kind::main,
     context_state::ready,
     {state_change::starts, state_change::set_aside, state_change::runs},
     {context_state::running, context_state::ready, context_state::running}},
    {"the scheduler",
     context_kind::scheduler,
     context_state::unstarted,
     {state_change::scheduler_starts, state_change::scheduler_switches, state_change::scheduler_resumes,
      state_change::scheduler_switches},
     {context_state::running, context_state::scheduling, context_state::running, context_state::scheduling}},
};

TEST(StateChanges, LivesTheRulesAllow) {
    for (const Life &life : lives) {
        ASSERT_EQ(life.changes.size(), life.states.size()) << life.name;
        context_state state = life.first;
        for (std::size_t i = 0; i < life.changes.size(); i++) {
            EXPECT_TRUE(velkthread::allowed(life.changes[i], life.kind, state))
                << life.name << ": change " << i << " from " << velkthread::name_of(state);
            state = velkthread::destination(life.changes[i]);
            EXPECT_EQ(state, life.states[i]) << life.name << ": after change " << i;
        }
    }
}

struct Fault {
    const char *name;
    context_kind kind;
    context_state from;
    state_change change;
};

// What a slip in the library would do, each refused.
const Fault faults[] = {
    {"a blocked thread run before the lock is handed to it", context_kind::thread, context_state::blocked,
     state_change::runs},
    {"a sleeping thread handed a lock", context_kind::thread, context_state::sleeping,
     state_change::handed_lock},
    {"a blocked thread woken by a signal", context_kind::thread, context_state::blocked, state_change::woken},
    {"a ready thread handed a lock", context_kind::thread, context_state::ready, state_change::handed_lock},
    {"a thread that yields from the ready queue", context_kind::thread, context_state::ready,
     state_change::yields},
    {"a thread in thread_waitall", context_kind::thread, context_state::running, state_change::waits_for_all},
    {"a thread resumed because nothing is ready", context_kind::thread, context_state::blocked,
     state_change::resumed},
    {"a finished thread run again", context_kind::thread, context_state::finished, state_change::runs},
    {"a running thread created again", context_kind::thread, context_state::running, state_change::created},
    {"the main thread created as a thread", context_kind::main, context_state::ready, state_change::created},
    {"a finished thread handed a lock", context_kind::thread, context_state::finished,
     state_change::handed_lock},
    {"a thread that returns twice", context_kind::thread, context_state::finished, state_change::returns},
    {"the main thread returning from its entry", context_kind::main, context_state::running,
     state_change::returns},
    {"the main thread resumed while it runs", context_kind::main, context_state::running,
     state_change::resumed},
    {"the main thread run while it runs", context_kind::main, context_state::running, state_change::runs},
    {"the scheduler yielding", context_kind::scheduler, context_state::running, state_change::yields},
    {"a ready thread set aside", context_kind::thread, context_state::ready, state_change::set_aside},
    {"a blocked thread set aside", context_kind::thread, context_state::blocked, state_change::set_aside},
    {"the scheduler set aside", context_kind::scheduler, context_state::running, state_change::set_aside},
    {"the scheduler run from the ready queue", context_kind::scheduler, context_state::scheduling,
     state_change::runs},
    {"the scheduler starting twice", context_kind::scheduler, context_state::running,
     state_change::scheduler_starts},
    {"a thread made to schedule", context_kind::thread, context_state::running,
     state_change::scheduler_switches},
};

TEST(StateChanges, SlipsTheRulesRefuse) {
    for (const Fault &fault : faults) {
        EXPECT_FALSE(velkthread::allowed(fault.change, fault.kind, fault.from)) << fault.name;
    }
}

// A refused change ends the process with a message that names the context,
// the change and the states, and the library's fault.
TEST(StateChangesDeathTest, RefusedChangeEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(velkthread::check_change(3, context_state::blocked, state_change::runs),
                 "^velkthread: internal error: context 3, a thread, is run from the ready queue while "
                 "blocked, which would make it running; the scheduling rules allow no such change\n$");
}

}  // namespace
