// Who watches the trace pieces as the library prints them: the event log
// (event_log.h), which puts them into its records, and the run's record
// (run_record.h), which notes where they lie in standard output. Internal
// to the library.
//
// Each piece is offered to both behind the one test of `on`, which costs a
// piece no more than a test of either alone: without a log and a record,
// nothing else runs. thread_waitall's result goes to both behind it too.
#ifndef VELKTHREAD_TRACE_WATCHERS_H
#define VELKTHREAD_TRACE_WATCHERS_H

namespace trace_watchers {

// True once thread_libinit has found the log or the record on.
extern bool on;

// thread_libinit, once the log and the record are open.
void look();

// Each that watches is given the piece about to be printed.
void offer(const char *piece);

inline void piece(const char *text) {
    if (on) [[unlikely]] {
        offer(text);
    }
}

}  // namespace trace_watchers

#endif  // VELKTHREAD_TRACE_WATCHERS_H
