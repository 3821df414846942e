// The explorer's forks: a run made by fork, not by exec, and the schedules
// that branch from a run made by forking it where they branch. Internal to
// the library.
//
// With VELKTHREAD_FORK_SERVER=REQUESTS,REPLIES,/FOLDER in the environment
// (two descriptors, and an absolute path; read once, then taken out of the
// environment with the descriptors closed on exec), thread_libinit does not
// go on: the process is a fork server, parked where everything it did
// before is what every run of the program does first. It reads jobs from
// REQUESTS and, for each, forks a run, which goes on from thread_libinit
// under the job's schedule and step limit, with standard output, standard
// error and its record (run_record.h) in files of its own in FOLDER that
// start with what the server's held. So a run costs a fork, not an exec
// and the dynamic linking of the program.
//
// A job may list children: choices of its run, each a choice index (from 0,
// every choice the run makes counted, as VELKTHREAD_SCHEDULE's preempt:
// form counts them) and a position to take there instead. At each listed
// choice the run forks, once for each child listed there, in the order
// listed: the child takes the child's position, is given files of its own,
// copies of its parent's so far (its output, byte for byte what a run of
// its schedule from the start would have printed up to there, the stdio
// buffers carried in its memory), and runs to its end, making no child of
// its own; the parent waits for it, then makes the next. The last it does
// not fork: its own run to the end is the schedule it was given, which ran
// before, so it takes the last child's place (files, position, and no
// child subreaper any more) and runs on as that child. A listed child
// that is not made, when it is the last, ends the parent there. So each
// child runs only its own suffix, at most two processes of a job are
// alive, and no schedule is run from the start for its children more
// than once a job.
//
// The processes of a job end if the process that made them ends, and each
// that makes runs is a child subreaper that ends, after each run, whatever
// that run left behind, so that a run's processes end with it. A run whose
// program has processes of its own when it would fork makes no child there
// (a child would not have them): it says so, and the explorer runs that
// child's schedule as a run of its own. The server refuses to serve a
// program with kernel threads or processes of its own before
// thread_libinit, which a fork would not carry, and the race detector's
// build of the library, whose reports a fork would change.
//
// Replies, 24 bytes each (struct reply in forks.cpp), written whole:
// ready (the server), refused, started and ended (with a wait status),
// skipped (a child not made), and became (the run goes on as its last
// child: the run's end, which the server replies, is that child's).
#ifndef VELKTHREAD_FORKS_H
#define VELKTHREAD_FORKS_H

#include <cstdint>

namespace forks {

// thread_libinit, first: if VELKTHREAD_FORK_SERVER asks, serves; returns
// only in a run it forked, then set up for the job (its files, and
// VELKTHREAD_SCHEDULE and VELKTHREAD_STEP_LIMIT as the job gives them).
// Otherwise returns at once, having taken the variable out of the
// environment. A server also takes out LD_BIND_NOW when it is the value
// the explorer gives it (forks.cpp), not one the user set. A value that
// is none ends the process with a message on stderr, status 1.
void serve();

// A choice, made under a schedule (schedule.cpp): `kind` (run_record.h),
// the positions it has and the one the schedule chose. Makes the children
// the job lists here, records the choice and returns the position this
// process takes.
std::uint32_t choice(std::uint8_t kind, std::uint32_t width, std::uint32_t position);

}  // namespace forks

#endif  // VELKTHREAD_FORKS_H
