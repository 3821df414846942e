// The schedule: which of the ready contexts the scheduler runs next. Internal
// to the library.
//
// Without VELKTHREAD_SCHEDULE in the environment (or with it empty) the
// scheduler always takes the oldest ready context, the head of the ready
// queue: first-in first-out, the order every transcript is worked out in.
// The variable, read once by thread_libinit (with secure_getenv, as the
// event log's are), chooses another order, for a tool that runs a program
// in the orders it could run in (velkthread-view explore) or a user who
// replays one:
//   random:SEED     at every pick, one of the ready contexts, uniformly,
//                   from a small generator seeded with SEED (a number
//                   from 0 to 2^64 - 1): the same SEED gives the same run;
//   replay:P,P,...  at the Nth pick where more than one context is ready,
//                   the context at position P_N of the ready queue (0 the
//                   oldest, 1 the next, ...); first-in first-out after the
//                   list, so "replay:" alone is first-in first-out.
// Only that choice changes. A release still hands its lock to the oldest
// waiter and a signal still wakes the oldest sleeper, and the trace is the
// one the rules give for the order that ran. A value that is neither form
// ends the process in thread_libinit, before anything is printed, and a
// position beyond the ready queue ends it at its pick; each with a message
// on stderr that names the variable, and status 1.
//
// With the event log on, each pick under a schedule is logged (the event
// "pick": how many contexts were ready, which position ran) just before
// the "run" of the context it chose; the log of a run without a schedule
// is the same as ever.
#ifndef VELKTHREAD_SCHEDULE_H
#define VELKTHREAD_SCHEDULE_H

#include "velkthread.h"

namespace schedule {

// True once thread_libinit has found a schedule; never set without one.
extern bool chosen;

// thread_libinit, first thing: reads VELKTHREAD_SCHEDULE.
void choose();

// The chosen schedule's pick: the context it names, taken off the ready
// queue, which is not empty. The others stay in their order.
ucontext_t *take_chosen(queue_t *ready);

// The context the scheduler runs next, taken off the (non-empty) ready
// queue. Without a schedule this costs one test of `chosen`; the work is
// out of line.
inline ucontext_t *take_next(queue_t *ready) {
    if (chosen) [[unlikely]] {
        return take_chosen(ready);
    }
    return Dequeue(ready);
}

}  // namespace schedule

#endif  // VELKTHREAD_SCHEDULE_H
