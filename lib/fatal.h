// How the library ends the process on an error it finds in a call: the error
// said (on standard error, or for misuse as the trace's last piece), then
// logged (the event log's "error", when a log is kept), then status 1.
// Internal to the library.
//
// Some errors end the process without a word in the log: a value of one of
// the library's variables that is none (refused_value: read before the log
// opens); and, each where it is found, a log that cannot be written
// (events/log_file.h), a call from another kernel thread or from a signal
// handler (kernel_thread.h), and a thread's stack overflow (stack_guard.h),
// whose report runs on a stack that has no room left, or in a signal
// handler: each could only damage the log further.
#ifndef VELKTHREAD_FATAL_H
#define VELKTHREAD_FATAL_H

namespace fatal {

// Misuse of a call: its error text ("error: CALL: REASON") has just been
// printed as the trace's last piece, which the log's "error" carries; exit(1).
[[noreturn, gnu::cold]] void misuse();

// Any other error: `message`, a whole line, on standard error and in the
// log's "error"; exit(1).
[[noreturn, gnu::cold]] void error(const char *message);

// An error that the caller has logged as an event of its own (the step
// limit's): `message` on standard error; exit(1).
[[noreturn, gnu::cold]] void logged_error(const char *message);

// The head of a message about a variable's value that the library cannot
// take: "velkthread: VARIABLE=VALUE: " on standard error, the value escaped
// (escaped.h), since it can hold any byte.
void say_value(const char *variable, const char *value);

// Such a value, found as thread_libinit reads it, before anything is printed
// or logged: the head, then `problem` and a line end; exit(1).
[[noreturn, gnu::cold]] void refused_value(const char *variable, const char *value, const char *problem);

// Standard output cannot be written: "velkthread: standard output: " and the
// cause (strerror of `error`, or "write error" for 0) as error() says it,
// but ended with _Exit(1), since exit would flush standard output again and
// fail again. A trace that silently went nowhere would pass for a run that
// went well.
[[noreturn, gnu::cold]] void output_lost(int error);

}  // namespace fatal

#endif  // VELKTHREAD_FATAL_H
