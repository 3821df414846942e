// The schedule: which of the ready contexts the scheduler runs next, and,
// under some forms, whether the running context is set aside at a call that
// does not give up the processor. Internal to the library.
//
// Without VELKTHREAD_SCHEDULE in the environment (or with it empty) the
// scheduler always takes the oldest ready context, the head of the ready
// queue: first-in first-out, the order every transcript is worked out in,
// and nothing else changes. The variable, read once by thread_libinit (with
// secure_getenv, as the event log's are, and then taken out of the
// environment, so that a program the program starts does not inherit it),
// chooses another order, for a tool that runs a program in the orders it
// could run in (velkthread-view explore) or a user who replays one. Each
// form is one row of the table in schedule.cpp:
//   replay:LIST        at the Nth pick where more than one context is
//                      ready, the context at position P_N of the ready
//                      queue (0 the oldest, 1 the next, ...);
//   random:SEED        at every such pick, one of the ready contexts,
//                      uniformly, from a small generator seeded with SEED
//                      (0 to 2^64 - 1): the same SEED gives the same run;
//   preempt:LIST       the positions at every choice point, in order: a
//                      pick among more than one ready context (as replay's)
//                      and a set-aside point (below) while a context is
//                      ready (0 the caller goes on, 1 it is set aside);
//   preempt-random:SEED  at every choice point a random choice: a pick as
//                      random's, a set-aside point set aside half the time;
//   pct:SEED,DEPTH,STEPS  probabilistic concurrency testing (Burckhardt,
//                      Kothari, Musuvathi and Nagarakatte, ASPLOS 2010) at
//                      every choice point, a step being one choice point:
//                      every context gets a random priority when it is
//                      made, DEPTH - 1 distinct steps among the first STEPS
//                      are drawn as change points, and at each choice point
//                      the ready context of the highest priority runs (a
//                      set-aside point sets the caller aside for a ready
//                      context of a higher priority than its own); at the
//                      Ith change point the context that would have run
//                      drops to priority DEPTH - I, below every one drawn.
// A LIST is positions separated by commas, each P or P*N (P for the next N
// choices): replay:0*40,1. After the list, first-in first-out order and no
// set-aside, so "replay:" and "preempt:" alone are first-in first-out.
// "replay:@/PATH" and "preempt:@/PATH" read the list from the file /PATH
// (an absolute path only, never one from the working directory), for a
// list longer than the environment holds.
//
// A set-aside point is the end of a public call that returns without having
// given up the processor, where a preemptive kernel could let another
// thread run: thread_lock of a free lock, thread_unlock (not the release
// inside thread_wait, whose release and sleep stay one step),
// thread_signal and thread_create. Set aside, the caller prints "set
// aside", goes to the ready queue's tail as a yield would, and gives up the
// processor; the scheduler then picks as ever.
//
// Only those choices change. A release still hands its lock to the oldest
// waiter and a signal still wakes the oldest sleeper, and the trace is the
// one the rules give for the order that ran. A value that is no schedule
// ends the process in thread_libinit, before anything is printed, and a
// position beyond the choice ends it at that choice; each with a message
// on stderr that names the variable, and status 1.
//
// With the event log on, each pick under a schedule is logged (the event
// "pick": how many contexts were ready, which position ran) just before the
// "run" of the context it chose, and each set-aside point where a context
// was ready ("switch point": how many, and 0 or 1); the log of a run
// without a schedule is the same as ever.
#ifndef VELKTHREAD_SCHEDULE_H
#define VELKTHREAD_SCHEDULE_H

#include "velkthread.h"

namespace schedule {

// True once thread_libinit has found a schedule or a step limit
// (step_limit.h), whose picks are made out of line; never set without.
extern bool chosen;
// True once thread_libinit has found a schedule with set-aside points,
// which each point tests (velkthread.cpp).
extern bool sets_aside;

// thread_libinit, after step_limit::read(): reads VELKTHREAD_SCHEDULE.
void choose();

// VELKTHREAD_SCHEDULE's value as thread_libinit read it ("" without one).
const char *variable_value();

// A pick with `chosen` set: counts the turn against the step limit, then
// takes the context the schedule names off the ready queue, which is not
// empty. The others stay in their order.
ucontext_t *take_chosen(queue_t *ready);

// The context the scheduler runs next, taken off the (non-empty) ready
// queue. Without a schedule or a step limit this costs one test of
// `chosen`; the work is out of line.
inline ucontext_t *take_next(queue_t *ready) {
    if (chosen) [[unlikely]] {
        return take_chosen(ready);
    }
    return Dequeue(ready);
}

// A set-aside point with `sets_aside` set: whether the running context is
// to be set aside. `made`: the context thread_create has just made (null at
// the other points), which the schedule is told of first.
bool chosen_to_set_aside(const ucontext_t *made);

}  // namespace schedule

#endif  // VELKTHREAD_SCHEDULE_H
