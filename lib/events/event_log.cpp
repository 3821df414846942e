// The event log (event_log.h): how each event becomes records.
//
// Who is on the processor is followed in `current`: the context whose turn
// is open. Every change of a context's state is reported as it is made,
// before the switch it leads to, so the log needs to look at no record
// after the fact.
//
// Trace pieces are kept until the event they belong to is written: every
// call prints its pieces before the event it reports, so an event's record
// carries the pieces its call printed.
#include "event_log.h"

#include <dlfcn.h>
#include <pthread.h>
#include <stdio_ext.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include "fatal.h"
#include "log_file.h"
#include "log_modules.h"
#include "log_record.h"
#include "vocabulary.h"

namespace event_log {

bool on = false;

namespace {

using velkthread::context_info;
using velkthread::description_of;
using velkthread::event_kind;
using velkthread::info_of;
using velkthread::scheduler_info;
using velkthread::state_change;
namespace vocabulary = velkthread::vocabulary;

constexpr int format_version = 2;
constexpr const char *path_variable = "VELKTHREAD_EVENTS";
constexpr const char *limit_variable = "VELKTHREAD_EVENTS_LIMIT";

// Read, the variables leave the environment: a program this one starts
// (system(), exec) would otherwise find the file in use, or write a log of
// its own over a file it was never given.
void forget_variables() {
    unsetenv(path_variable);
    unsetenv(limit_variable);
}

// ---- Records ------------------------------------------------------------------

using log_record::decimal;
using log_record::end_record;
using log_record::flush_record;
using log_record::quoted;
using log_record::signed_decimal;
using log_record::start_record;
using log_record::text;

unsigned long step = 0;       // one per event
unsigned long next_flow = 1;  // flow ids

void address(const void *pointer) {
    char formatted[300];
    log_modules::format(formatted, sizeof formatted, pointer);
    quoted(formatted);
}

void slice(char phase, unsigned long tid) {
    start_record("running", phase, step, tid);
    end_record();
}

void name_track(unsigned long tid, const char *name, unsigned long sort_index) {
    start_record("thread_name", 'M', 0, tid);
    text(",\"args\":{\"name\":");
    quoted(name);
    text("}");
    end_record();
    start_record("thread_sort_index", 'M', 0, tid);
    text(",\"args\":{\"sort_index\":");
    decimal(sort_index);
    text("}");
    end_record();
}

// ---- Contexts -------------------------------------------------------------------

constexpr unsigned long main_number = 1;

// The context whose turn is open; null only before the main thread's record
// exists, when the main thread is the one running.
const context_info *current = nullptr;

unsigned long current_number() {
    return current != nullptr ? current->number : main_number;
}

unsigned long number_of(const ucontext_t *ctx) {
    return info_of(ctx)->number;
}

// ---- Events ---------------------------------------------------------------------

// The pieces printed since the last event, and the bytes of the program's
// own output that were waiting unflushed in stdout before the first of
// them: where the pieces begin in the output, counted from the end of the
// pieces before them.
char pieces[1024];
std::size_t pieces_used = 0;
std::size_t unflushed_before_pieces = 0;

// The value of one argument, read as the vocabulary's type says: a number
// (context, integer, flag, state), an address (lock, cond, code, address)
// or a string (text).
struct value {
    long number = 0;
    const void *pointer = nullptr;
    const char *string = nullptr;
};

value number(long n) {
    return {.number = n};
}

value pointer(const void *p) {
    return {.pointer = p};
}

value string(const char *s) {
    return {.string = s};
}

// One argument's value, written as its type says.
template <vocabulary::argument_type type>
void argument_value(const value &v) {
    using vocabulary::argument_type;
    if constexpr (type == argument_type::context || type == argument_type::integer) {
        signed_decimal(v.number);
    } else if constexpr (type == argument_type::flag) {
        text("true");
    } else if constexpr (type == argument_type::state) {
        quoted(vocabulary::state_names[static_cast<std::size_t>(v.number)]);
    } else if constexpr (type == argument_type::text) {
        quoted(v.string);
    } else {
        address(v.pointer);  // a lock, a condition, code or any address
    }
}

// "key": after a comma unless it is the first of the arguments. Inlined,
// so that the copy of a name the vocabulary gives is of a known length.
inline void key(std::string_view name, bool &first) {
    text(first ? "\"" : ",\"");
    first = false;
    text(name);
    text("\":");
}

// The pieces the event's call printed and what the program left
// unflushed (before the first piece, or now for an event that printed
// none), then the end of the record.
void end_instant(bool first) {
    std::size_t unflushed = unflushed_before_pieces;
    if (pieces_used > 0) {
        key(vocabulary::common_arguments[0].name, first);
        quoted(pieces, pieces_used);
        pieces_used = 0;
    } else {
        unflushed = __fpending(stdout);
    }
    if (unflushed > 0) {
        key(vocabulary::common_arguments[1].name, first);
        decimal(unflushed);
    }
    text("}}");
    flush_record();
}

// Inlined, so that the name's length is known where it is copied.
template <vocabulary::argument_type type>
inline void write_argument(std::string_view name, const value &v, bool &first) {
    if constexpr (type == vocabulary::argument_type::flag) {
        if (v.number == 0) {
            return;
        }
    }
    key(name, first);
    argument_value<type>(v);
}

template <event_kind kind, std::size_t... index, typename... Values>
void write_instant(std::index_sequence<index...> /*unused*/, Values... values) {
    constexpr const vocabulary::event_description &event = description_of(kind);
    step++;
    start_record(event.name, 'i', step, current_number());
    text(",\"s\":\"t\",\"args\":{");
    bool first = true;
    (write_argument<event.arguments[index].type>(event.arguments[index].name, values, first), ...);
    end_instant(first);
}

// An instant of the context whose turn is open, with exactly the arguments
// its kind carries, in the vocabulary's order (a flag only when true), then
// the pieces its call printed and what the program left unflushed.
template <event_kind kind, typename... Values>
void instant(Values... values) {
    static_assert(sizeof...(Values) == description_of(kind).arity(), "the vocabulary's arguments, in order");
    write_instant<kind>(std::index_sequence_for<Values...>{}, values...);
}

// ---- Flows ------------------------------------------------------------------------

// A hand-off or a wake whose arrow ends at its context's next turn. Both
// ends of the arrow are written then, together, the start with the time of
// its event: a reader that takes flows in the order of the file (DevTools'
// engine does) meets the start first even across the ring's wrap.
//
// A thread is made ready by at most one of them before it runs, and runs in
// the order the ready queue has it, which is the order they were made: so
// the threads' flows wait in a first-in first-out queue, and the one at its
// head belongs to the next of them to run, unless a schedule runs another
// ready thread first (the search in take_flow_of then goes on past the
// head). The main thread can be reached through several listings it left
// behind, and is kept apart.
struct pending_flow {
    unsigned long id;
    event_kind kind;
    unsigned long step;  // of its event
    unsigned long from;  // the context that released or signalled
    unsigned long to;    // the context it made ready
};

struct flow_list {
    pending_flow *flows = nullptr;
    std::size_t head = 0;  // the first still pending
    std::size_t count = 0;
    std::size_t capacity = 0;

    void push(const pending_flow &flow) {
        if (count == capacity) {
            if (head > 0) {
                std::memmove(flows, flows + head, (count - head) * sizeof *flows);
                count -= head;
                head = 0;
            } else {
                capacity = capacity == 0 ? 64 : capacity * 2;
                auto *grown = static_cast<pending_flow *>(std::realloc(flows, capacity * sizeof *flows));
                if (grown == nullptr) {
                    fatal::error("malloc: memory request failed\n");  // between two records: logged too
                }
                flows = grown;
            }
        }
        flows[count++] = flow;
    }
};

flow_list thread_flows;
flow_list main_flows;

// At a hand-off's or a wake's event.
void flow_starts(event_kind kind, unsigned long to) {
    const pending_flow flow = {next_flow++, kind, step, current_number(), to};
    (to == main_number ? main_flows : thread_flows).push(flow);
}

// The two records of an arrow, written as one.
void write_flow(const pending_flow &flow) {
    const std::string_view name = description_of(flow.kind).name;
    start_record(name, 's', flow.step, flow.from);
    text(",\"id\":");
    decimal(flow.id);
    text("}");
    start_record(name, 'f', step, flow.to);
    text(",\"bp\":\"e\",\"id\":");
    decimal(flow.id);
    end_record();
}

// The pending flow of thread `context`, taken out of the list, or false.
// Without a schedule it is the head, or there is none.
bool take_flow_of(unsigned long context, pending_flow &flow) {
    flow_list &list = thread_flows;
    std::size_t at = list.head;
    while (at < list.count && list.flows[at].to != context) {
        at++;
    }
    if (at == list.count) {
        return false;
    }
    flow = list.flows[at];
    if (at == list.head) {
        list.head++;
    } else {
        std::memmove(list.flows + at, list.flows + at + 1, (list.count - at - 1) * sizeof *list.flows);
        list.count--;
    }
    if (list.head == list.count) {
        list.head = 0;
        list.count = 0;
    }
    return true;
}

// Just after the start of `context`'s turn.
void end_flows(unsigned long context) {
    pending_flow flow{};
    if (context == main_number) {
        for (std::size_t i = 0; i < main_flows.count; i++) {
            write_flow(main_flows.flows[i]);
        }
        main_flows.count = 0;
    } else if (take_flow_of(context, flow)) {
        write_flow(flow);
    }
}

// ---- Turns ----------------------------------------------------------------------

// The context on the processor gives it up: the scheduler's turn begins.
void turn_to_scheduler() {
    slice('E', current_number());
    slice('B', scheduler_info.number);
    current = &scheduler_info;
}

// The scheduler switches to `next`.
void turn_to(const context_info *next) {
    slice('E', scheduler_info.number);
    slice('B', next->number);
    end_flows(next->number);
    current = next;
}

// ---- Opening and closing -----------------------------------------------------------

void close_log() {
    if (!on || log_file::failed()) {
        return;
    }
    log_file::closing();
    instant<event_kind::exit>();
    slice('E', current_number());
    on = false;
    log_file::close();
}

// A child made by fork shares the parent's file: it writes nothing to it.
void forget_in_child() {
    on = false;
}

// The bound: VELKTHREAD_EVENTS_LIMIT, bytes with an optional K, M or G
// (KiB, MiB, GiB); the default when it is unset or empty.
std::size_t chosen_limit() {
    const char *chosen = secure_getenv(limit_variable);
    if (chosen == nullptr || *chosen == '\0') {
        return log_file::default_limit;
    }
    constexpr unsigned long long largest = 1ULL << 40;  // 1 TiB: more than a ring needs
    unsigned long long value = 0;
    const char *at = chosen;
    const bool has_digits = *at >= '0' && *at <= '9';
    for (; *at >= '0' && *at <= '9'; at++) {
        if (value <= largest) {  // past it, the digits only make it larger still (and cannot overflow)
            value = value * 10 + static_cast<unsigned>(*at - '0');
        }
    }
    unsigned shift = 0;
    if (*at == 'K' || *at == 'M' || *at == 'G') {
        shift = *at == 'K' ? 10 : *at == 'M' ? 20 : 30;
        at++;
    }
    if (!has_digits || *at != '\0') {
        std::fprintf(stderr, "velkthread: %s=%s: not a size (bytes, or a number followed by K, M or G)\n",
                     limit_variable, chosen);
        std::exit(1);
    }
    if (value > largest >> shift) {
        std::fprintf(stderr, "velkthread: %s=%s: too large (the most is %lluG)\n", limit_variable, chosen,
                     largest >> 30);
        std::exit(1);
    }
    value <<= shift;
    if (value < log_file::min_limit) {
        std::fprintf(stderr, "velkthread: %s=%s: too small (the least is %zuM)\n", limit_variable, chosen,
                     log_file::min_limit >> 20);
        std::exit(1);
    }
    return static_cast<std::size_t>(value);
}

// The symbol of a function of the library itself, to find its file.
void library_marker() {}

// The opening record that states the vocabulary.
void write_vocabulary(std::size_t stack_mark_size, std::size_t limit, const char *schedule) {
    Dl_info library{};
    dladdr(reinterpret_cast<void *>(&library_marker), &library);
    start_record("velkthread", 'M', 0, main_number);
    text(",\"args\":{\"format\":");
    decimal(format_version);
    text(",\"program\":");
    quoted(log_modules::program_path());
    text(",\"library\":");
    quoted(library.dli_fname != nullptr ? library.dli_fname : "");
    text(",\"debug\":");
    decimal(static_cast<unsigned long>(DEBUG));
    text(",\"schedule\":");
    quoted(schedule);
    text(",\"sizes\":{\"lock_t\":");
    decimal(sizeof(lock_t));
    text(",\"cond_t\":");
    decimal(sizeof(cond_t));
    text(",\"stack\":");
    decimal(static_cast<unsigned long>(STACKSIZE));
    text(",\"stack_mark\":");
    decimal(stack_mark_size);
    text("},\"states\":[");
    for (std::size_t i = 0; i < vocabulary::state_count; i++) {
        if (i > 0) {
            text(",");
        }
        quoted(vocabulary::state_names[i]);
    }
    text("],\"events\":{\"*\":{");
    bool first = true;
    for (const vocabulary::argument &argument : vocabulary::common_arguments) {
        key(argument.name, first);
        quoted(vocabulary::argument_type_names[static_cast<std::size_t>(argument.type)]);
    }
    text("}");
    for (const vocabulary::event_description &event : vocabulary::events) {
        text(",");
        quoted(event.name);
        text(":{");
        first = true;
        for (std::size_t i = 0; i < event.arity(); i++) {
            key(event.arguments[i].name, first);
            quoted(vocabulary::argument_type_names[static_cast<std::size_t>(event.arguments[i].type)]);
        }
        text("}");
    }
    text("},\"limit\":");
    decimal(limit);
    text("}");
    end_record();
}

void write_modules() {
    for (int m = 0; m < log_modules::count(); m++) {
        const log_modules::module module = log_modules::at(m);
        start_record("velkthread_module", 'M', 0, main_number);
        text(",\"args\":{\"module\":");
        quoted(module.name);
        text(",\"path\":");
        quoted(module.path);
        text("}");
        end_record();
    }
}

}  // namespace

// ---- The calls ---------------------------------------------------------------

void open(std::size_t stack_mark_size, const char *schedule) {
    // Not for a set-user-ID program: its user did not choose what it writes.
    const char *found = secure_getenv(path_variable);
    if (found == nullptr || *found == '\0') {
        forget_variables();
        return;
    }
    const std::size_t limit = chosen_limit();
    // The path outlives the environment's copy, which goes.
    const std::size_t length = std::strlen(found);
    auto *path = static_cast<char *>(Malloc(length + 1));
    std::memcpy(path, found, length + 1);
    forget_variables();
    if (!log_file::open(path, limit)) {
        return;
    }
    log_modules::find();
    on = true;
    log_file::append_opening("[", 1);
    write_vocabulary(stack_mark_size, limit, schedule);
    write_modules();
    log_record::write_to(log_record::destination::after_ring_record);
    const char *program = log_modules::program_path();
    const char *slash = std::strrchr(program, '/');
    start_record("process_name", 'M', 0, main_number);
    text(",\"args\":{\"name\":");
    quoted(slash != nullptr ? slash + 1 : program);
    text("}");
    end_record();
    name_track(main_number, "main", 0);
    name_track(scheduler_info.number, "scheduler", 1);
    log_record::start_ring();
    slice('B', main_number);
    std::atexit(close_log);
    pthread_atfork(nullptr, nullptr, forget_in_child);
}

void record_piece(const char *piece) {
    const std::size_t length = std::strlen(piece);
    if (pieces_used + length > sizeof pieces) {
        instant<event_kind::print>();  // pieces no event claimed; not expected
    }
    if (pieces_used == 0) {
        unflushed_before_pieces = __fpending(stdout);
    }
    const std::size_t n = length < sizeof pieces ? length : sizeof pieces;
    std::memcpy(pieces + pieces_used, piece, n);
    pieces_used += n;
}

void record_change(state_change change, const context_info *context, const void *object) {
    switch (change) {
        case state_change::starts:
            current = context;
            instant<event_kind::init>();
            break;
        case state_change::yields:
            instant<event_kind::yield>();
            turn_to_scheduler();
            break;
        case state_change::set_aside:
            instant<event_kind::set_aside>();
            turn_to_scheduler();
            break;
        case state_change::blocks: {
            const auto *lock = static_cast<const lock_t *>(object);
            instant<event_kind::block>(pointer(lock), number(static_cast<long>(number_of(lock->owner))));
            turn_to_scheduler();
            break;
        }
        case state_change::sleeps:
            instant<event_kind::sleep>(pointer(object));
            turn_to_scheduler();
            break;
        case state_change::waits_for_all:
            instant<event_kind::waitall>();
            turn_to_scheduler();
            break;
        case state_change::returns:
            instant<event_kind::entry_returns>();
            turn_to_scheduler();
            break;
        case state_change::runs:
        case state_change::resumed:
            instant<event_kind::run>(number(context->number),
                                     number(change == state_change::resumed ? 1 : 0));
            turn_to(context);
            break;
        case state_change::handed_lock:
            instant<event_kind::hand_off>(pointer(object), number(context->number));
            flow_starts(event_kind::hand_off, context->number);
            break;
        case state_change::woken:
            instant<event_kind::signal>(pointer(object), number(context->number));
            flow_starts(event_kind::signal, context->number);
            break;
        case state_change::scheduler_starts:
        case state_change::scheduler_resumes:
        case state_change::scheduler_switches:
            break;  // the slices written around the others' changes
    }
}

void record_lock_ready(const lock_t *lock) {
    instant<event_kind::lock_init>(pointer(lock));
}

void record_cond_ready(const cond_t *cond) {
    instant<event_kind::cond_init>(pointer(cond));
}

void record_created(ucontext_t *ctx) {
    const context_info *info = info_of(ctx);
    const auto *entry = reinterpret_cast<const void *>(info->entry);
    // The track's name: "MODULE+0xOFFSET(ARG)", the entry function and the
    // argument, which a tool turns into "threadLockAB(0)".
    char entry_text[300];
    char arg_text[300];
    log_modules::format(entry_text, sizeof entry_text, entry);
    log_modules::format(arg_text, sizeof arg_text, info->arg);
    char name[sizeof entry_text + sizeof arg_text + 2];
    std::snprintf(name, sizeof name, "%s(%s)", entry_text, arg_text);
    name_track(info->number, name, info->number);
    instant<event_kind::create>(number(info->number), pointer(entry), pointer(info->arg));
}

void record_yield_alone() {
    instant<event_kind::yield_alone>();
}

void record_waitall_returns(int result) {
    instant<event_kind::waitall_returns>(number(result));
}

void record_reclaims(ucontext_t *ctx) {
    const context_info *info = info_of(ctx);
    instant<event_kind::free>(number(info->number), number(info->locks_held));
}

void record_lock_taken(const lock_t *lock) {
    instant<event_kind::take>(pointer(lock));
}

void record_unlocked(const lock_t *lock, bool was_held) {
    if (was_held) {
        instant<event_kind::release>(pointer(lock));
    } else {
        instant<event_kind::unlock_free>(pointer(lock));
    }
}

void record_signal_lost(const cond_t *cond) {
    instant<event_kind::lost_signal>(pointer(cond));
}

void record_pick(std::size_t ready_count, std::size_t position) {
    // The pieces printed since the last event are the scheduler's answer to
    // the context that gave it control (THREAD_WASH, back in wash): the run
    // that follows carries them, as without a schedule.
    const std::size_t kept = pieces_used;
    pieces_used = 0;
    instant<event_kind::pick>(number(static_cast<long>(ready_count)), number(static_cast<long>(position)));
    pieces_used = kept;
}

void record_switch_point(std::size_t ready_count, std::size_t position) {
    instant<event_kind::switch_point>(number(static_cast<long>(ready_count)),
                                      number(static_cast<long>(position)));
}

void record_step_limit(unsigned long long limit) {
    instant<event_kind::step_limit>(number(static_cast<long>(limit)));
}

void record_fatal() {
    instant<event_kind::error>(string(""));
}

void record_fatal_message(const char *message) {
    instant<event_kind::error>(string(message));
}

}  // namespace event_log
