// The run's record: what a run under the explorer (velkthread-view explore)
// hands it directly, in place of an event log it would have to parse: the
// choices the schedule made, where the library's trace lies in standard
// output (so that the program's own output is the rest), thread_waitall's
// results and the library's fatal error. Internal to the library.
//
// A run writes one when VELKTHREAD_RECORD names an absolute path (read once
// by thread_libinit, then taken out of the environment), or when the
// explorer's fork server gives it a file of its own (forks.h). Without
// either, nothing here runs but the tests of `on`.
//
// The file is written through a shared mapping as the run goes, so that a
// run that dies of a signal, or is killed, leaves every field as it stood.
// It describes itself, from the table below, the one definition: the
// explorer reads the layout from each file, never from a copy.
//   - the text "velkthread record 1\n", a line for each field of the table
//     in its order, "number NAME" or "array NAME TYPE" (TYPE u8, u32, u64
//     or i64: its elements, little endian), and an empty line;
//   - from the next multiple of 8 on, each field's slot of 64-bit words,
//     in the same order: a number is its value; an array is the offset of
//     its elements in the file, how many it has room for there, and how
//     many it holds;
//   - one word more, the end of the file's used bytes (the record's own);
//   - the arrays' elements. An array that fills is copied to a stretch
//     twice as large at the end: its offset changes then, after the copy.
//     Its count only grows, each time after the elements it counts.
#ifndef VELKTHREAD_RUN_RECORD_H
#define VELKTHREAD_RUN_RECORD_H

#include <cstdint>

// The fields: NUMBER(name) and ARRAY(name, element's C type, its name in
// the layout), in the file's order.
#define VELKTHREAD_RECORD_FIELDS(NUMBER, ARRAY)                                                     \
    /* the thread_create calls made (counted at thread_create's set-aside point, which every */     \
    /* form the explorer gives has) */                                                              \
    NUMBER(threads)                                                                                 \
    /* 1 once the library ended the run at VELKTHREAD_STEP_LIMIT's limit */                         \
    NUMBER(step_limit_reached)                                                                      \
    /* 1 once standard output's position could not be read (it is no file one can seek in): */      \
    /* trace then lacks every piece printed from there on */                                        \
    NUMBER(trace_unplaced)                                                                          \
    /* each choice, in order: 'p' a pick among more than one ready context, 's' a set-aside */      \
    /* point where a context was ready */                                                           \
    ARRAY(choice_kinds, std::uint8_t, u8)                                                           \
    /* how many positions it had: the contexts ready at a pick, 2 at a set-aside point */           \
    ARRAY(choice_widths, std::uint32_t, u32)                                                        \
    /* the position taken: at a pick 0 the oldest ready context, 1 the next, ...; at a set-aside */ \
    /* point 0 the caller went on, 1 it was set aside */                                            \
    ARRAY(choice_positions, std::uint32_t, u32)                                                     \
    /* where the library's trace pieces lie in standard output: pairs (offset, length) of the */    \
    /* stretches they fill, in order; the bytes between and after them are the program's own */     \
    ARRAY(trace, std::uint64_t, u64)                                                                \
    /* the result of each thread_waitall, in order */                                               \
    ARRAY(waitall, std::int64_t, i64)                                                               \
    /* the library's fatal error, if it ended the process: the pieces the misused call printed */   \
    /* (its head, if it printed one, and "error: ..."), or the message it wrote on stderr */        \
    ARRAY(error, std::uint8_t, u8)                                                                  \
    /* the program's path, as the kernel knows it, and the path of the libvelkthread it loaded, */  \
    /* which say whether its data races are checked */                                              \
    ARRAY(program, std::uint8_t, u8)                                                                \
    ARRAY(library, std::uint8_t, u8)

namespace run_record {

// True while this process writes a record; never set without one.
extern bool on;

// Set by forks.cpp around the forks of the explorer's own: the child keeps
// its record (and is given one of its own at once). A process the program
// forks writes nothing to the record of the process it was forked from.
extern bool explorers_fork;

// The kinds of choice, as choice_kinds holds them.
constexpr std::uint8_t pick = 'p';
constexpr std::uint8_t set_aside_point = 's';

// thread_libinit, before anything is printed: opens VELKTHREAD_RECORD's
// file unless this process has a record already (start_in), and takes the
// variable out of the environment. A value that is no absolute path, or a
// file that cannot be written, ends the process with a message on stderr,
// status 1.
void open();

// A record of this process's own: the file `name` in the folder `folder`
// (a descriptor), made afresh, holding what the record of the process it
// was forked from held so far, if it had one. A file that cannot be made
// ends the process (status 1, a message on stderr).
void start_in(int folder, const char *name);

// The piece of the trace about to be printed (trace_watchers.h).
void record_piece(const char *piece);

// A choice made (schedule.cpp, through forks.h).
void record_choice(std::uint8_t kind, std::uint32_t width, std::uint32_t position);

// What else the record holds: a thread made, a thread_waitall's result,
// the step limit reached.
void record_thread_made();
void record_waitall(int result);
void record_step_limit();

// The library's fatal errors, as the process ends: misuse, whose error
// text (fatal.h) is the trace's last piece, and a message on standard
// error.
void record_misuse();
void record_fatal_message(const char *message);

inline void waitall_returns(int result) {
    if (on) [[unlikely]] {
        record_waitall(result);
    }
}

inline void misuse() {
    if (on) [[unlikely]] {
        record_misuse();
    }
}

inline void fatal_message(const char *message) {
    if (on) [[unlikely]] {
        record_fatal_message(message);
    }
}

}  // namespace run_record

#endif  // VELKTHREAD_RUN_RECORD_H
