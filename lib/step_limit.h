// The step limit: VELKTHREAD_STEP_LIMIT=N ends a run that would take turn
// N + 1, so that a program that never ends stops itself with the beginning
// of its run on record. Internal to the library.
//
// A step is one turn: a switch of the scheduler to a context, one it takes
// off the ready queue or the main thread resumed because nothing is ready.
// The variable is read once by thread_libinit (with secure_getenv, then
// taken out of the environment), ignored when unset or empty, and
// independent of the schedule. A value that is not a number from 0 to
// 2^63 - 1 ends the process there, before anything is printed; the run
// that reaches the limit ends just before its turn N + 1: the event "step
// limit" in the log, a message on stderr that names the variable and N,
// and status 1.
#ifndef VELKTHREAD_STEP_LIMIT_H
#define VELKTHREAD_STEP_LIMIT_H

namespace step_limit {

// True once thread_libinit has found a limit; never set without one.
extern bool limited;

// thread_libinit, first of the variables the scheduler reads.
void read();

// A turn counted against the limit: the run ends here if it is one too many.
void count_turn();

// The scheduler, before each switch to a context. Without a limit this
// costs one test of `limited`.
inline void turn() {
    if (limited) [[unlikely]] {
        count_turn();
    }
}

}  // namespace step_limit

#endif  // VELKTHREAD_STEP_LIMIT_H
