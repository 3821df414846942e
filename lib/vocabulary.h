// The library's vocabulary, defined once: the states a context can be in,
// the events the event log can record, and the arguments each event
// carries. Internal to the library.
//
// Everything that names a state or an event is made from the two tables
// below: the context_state enum (which debuggers read by its enumerators'
// names), the names the event log writes, and the opening record of every
// log, which states the whole vocabulary so that a tool reads it from there
// and never keeps a copy of its own.
#ifndef VELKTHREAD_VOCABULARY_H
#define VELKTHREAD_VOCABULARY_H

#include <array>
#include <cstddef>
#include <iterator>
#include <string_view>

// The states, in the order of the enum. What a context is doing, as the
// library last recorded it:
//   unstarted    the scheduler, before the first switch to it
//   ready        on the ready queue
//   running      executing: named by `running` (the scheduler: executing its
//                loop, `running` naming the context it is about to run or
//                the one it is reclaiming)
//   blocked      in thread_lock, on the waiting queue of the lock waits_for
//   sleeping     in thread_wait, on the waiting queue of the condition
//                waits_for
//   waiting_all  the main thread in thread_waitall, on no queue
//   scheduling   the scheduler, suspended in its switch to the context it runs
//   finished     a thread whose entry function has returned
// The main thread is the one exception to "exactly one state": the scheduler
// resumes it whenever nothing is ready, so it can run while still listed on
// a lock's or a condition's waiting queue, and a release or a signal can
// then make it ready again (it is then on the ready queue and running, or
// waiting elsewhere).
#define VELKTHREAD_STATES(STATE) \
    STATE(unstarted)             \
    STATE(ready)                 \
    STATE(running)               \
    STATE(blocked)               \
    STATE(sleeping)              \
    STATE(waiting_all)           \
    STATE(scheduling)            \
    STATE(finished)

// The kinds of argument an event carries, as the log writes them:
//   context  a context's number (0 the scheduler, 1 the main thread, 2, 3, ...
//            the threads in the order thread_create made them)
//   lock     the address of a lock_t; cond: of a cond_t; code: of a
//            function; address: any other address
//   integer  a number
//   flag     true, and written only when true
//   text     a string
#define VELKTHREAD_ARGUMENT_TYPES(TYPE) \
    TYPE(context)                       \
    TYPE(lock)                          \
    TYPE(cond)                          \
    TYPE(code)                          \
    TYPE(address)                       \
    TYPE(integer)                       \
    TYPE(flag)                          \
    TYPE(text)

// The events: EVENT(identifier, name in the log, arguments...), each
// argument {name, type}, in the order the log writes them. Every argument is
// written, a flag only when it is true. Any event also carries the two
// arguments of common_arguments below, when they are not empty. A row is
// logged by event_log::emit<event_kind::IDENTIFIER>(arguments) where it
// happens (events/event_log.h), or, for the event of a change of state, by
// the change (state_changes.h).
#define VELKTHREAD_EVENTS(EVENT)                                                     \
    /* thread_libinit: the library is set up, the main thread running */             \
    EVENT(init, "init")                                                              \
    EVENT(lock_init, "lock init", {"lock", lock})                                    \
    EVENT(cond_init, "cond init", {"cond", cond})                                    \
    /* thread_create: the new context is ready */                                    \
    EVENT(create, "create", {"context", context}, {"entry", code}, {"arg", address}) \
    /* the caller leaves the processor: onto the ready queue, a lock's or a */       \
    /* condition's waiting queue, into thread_waitall; or its function returned */   \
    EVENT(yield, "yield")                                                            \
    EVENT(block, "block", {"lock", lock}, {"holder", context})                       \
    EVENT(sleep, "sleep", {"cond", cond})                                            \
    EVENT(waitall, "waitall")                                                        \
    EVENT(entry_returns, "return")                                                   \
    /* under a schedule that sets contexts aside (schedule.h), the caller of a */    \
    /* call that did not give up the processor goes to the ready queue's tail */     \
    EVENT(set_aside, "set aside")                                                    \
    /* a yield that found nothing ready: the caller keeps the processor */           \
    EVENT(yield_alone, "yield alone")                                                \
    EVENT(waitall_returns, "waitall returns", {"result", integer})                   \
    /* under a schedule (schedule.h), the scheduler's pick among the contexts */     \
    /* ready: how many were, and the position of the one the run after it */         \
    /* names (0 the oldest); logged only under a schedule, without the trace */      \
    /* pieces, which the run carries */                                              \
    EVENT(pick, "pick", {"ready", integer}, {"position", integer})                   \
    /* under a schedule that sets contexts aside, the end of a call that did */      \
    /* not give up the processor while contexts were ready: how many (the */         \
    /* caller not counted), and the choice (0 the caller went on, 1 set aside) */    \
    EVENT(switch_point, "switch point", {"ready", integer}, {"position", integer})   \
    /* the scheduler switches to a context: the one it took off the ready queue */   \
    /* (the head, without a schedule), or the main thread because nothing is */      \
    /* ready */                                                                      \
    EVENT(run, "run", {"context", context}, {"nothing_ready", flag})                 \
    /* the scheduler frees a finished thread's stack, and its record unless */       \
    /* locks still name it their holder */                                           \
    EVENT(free, "free", {"context", context}, {"locks_held", integer})               \
    EVENT(take, "take", {"lock", lock})                                              \
    EVENT(release, "release", {"lock", lock})                                        \
    EVENT(unlock_free, "unlock free", {"lock", lock})                                \
    EVENT(hand_off, "hand-off", {"lock", lock}, {"to", context})                     \
    EVENT(signal, "signal", {"cond", cond}, {"wakes", context})                      \
    EVENT(lost_signal, "lost signal", {"cond", cond})                                \
    /* misuse (its error text is the last trace piece; stderr is empty), or a */     \
    /* fatal message on standard error; the process ends with status 1 */            \
    EVENT(error, "error", {"stderr", text})                                          \
    /* VELKTHREAD_STEP_LIMIT: the scheduler was about to take turn limit + 1; */     \
    /* the process ends with status 1 */                                             \
    EVENT(step_limit, "step limit", {"limit", integer})                              \
    EVENT(exit, "exit")                                                              \
    /* trace pieces that no event claimed */                                         \
    EVENT(print, "print")

namespace velkthread {

enum class context_state : unsigned char {
#define VELKTHREAD_ENUMERATOR(name) name,
    VELKTHREAD_STATES(VELKTHREAD_ENUMERATOR)
#undef VELKTHREAD_ENUMERATOR
};

enum class event_kind : unsigned char {
#define VELKTHREAD_ENUMERATOR(identifier, ...) identifier,
    VELKTHREAD_EVENTS(VELKTHREAD_ENUMERATOR)
#undef VELKTHREAD_ENUMERATOR
};

namespace vocabulary {

enum class argument_type : unsigned char {
#define VELKTHREAD_ENUMERATOR(name) name,
    VELKTHREAD_ARGUMENT_TYPES(VELKTHREAD_ENUMERATOR)
#undef VELKTHREAD_ENUMERATOR
};

constexpr std::string_view state_names[] = {
#define VELKTHREAD_NAME(name) #name,
    VELKTHREAD_STATES(VELKTHREAD_NAME)
#undef VELKTHREAD_NAME
};

constexpr std::string_view argument_type_names[] = {
#define VELKTHREAD_NAME(name) #name,
    VELKTHREAD_ARGUMENT_TYPES(VELKTHREAD_NAME)
#undef VELKTHREAD_NAME
};

struct argument {
    std::string_view name;  // empty: no argument
    argument_type type;
};

constexpr std::size_t max_arguments = 3;

struct event_description {
    std::string_view name;
    std::array<argument, max_arguments> arguments;  // the first arity() are used

    [[nodiscard]] constexpr std::size_t arity() const {
        std::size_t count = 0;
        while (count < max_arguments && !arguments[count].name.empty()) {
            count++;
        }
        return count;
    }
};

// The arguments any event may carry besides its own, each written only when
// not empty: the trace pieces the event's call printed, in order, and how
// many bytes of the program's own output were waiting unflushed in stdout
// before the first of them (for an event that printed none: when it
// happened). Every piece is flushed as it is printed, so an event's pieces
// stand that many bytes after the end of the pieces before them in the
// output, as long as the program's text stays in stdout's buffer from one
// call to the next.
constexpr std::array<argument, 2> common_arguments = {{
    {"trace", argument_type::text},
    {"unflushed", argument_type::integer},
}};

using enum argument_type;

constexpr event_description events[] = {
#define VELKTHREAD_DESCRIPTION(identifier, name, ...) {name, {{__VA_ARGS__}}},
    VELKTHREAD_EVENTS(VELKTHREAD_DESCRIPTION)
#undef VELKTHREAD_DESCRIPTION
};

constexpr std::size_t state_count = std::size(state_names);
constexpr std::size_t event_count = std::size(events);

}  // namespace vocabulary

constexpr std::string_view name_of(context_state state) {
    return vocabulary::state_names[static_cast<std::size_t>(state)];
}

constexpr const vocabulary::event_description &description_of(event_kind kind) {
    return vocabulary::events[static_cast<std::size_t>(kind)];
}

}  // namespace velkthread

#endif  // VELKTHREAD_VOCABULARY_H
