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

#include <array>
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

using velkthread::description_of;
using velkthread::rules::argument_index;
namespace vocabulary = velkthread::vocabulary;

constexpr int format_version = 3;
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

// ---- Arguments ------------------------------------------------------------------

// One argument on its way to the log: a number (a context's, an integer, a
// flag's 1) or an address (a lock's, a condition's, a function's, any other,
// or a text's first character).
struct value {
    long number = 0;
    const void *address = nullptr;
};

template <velkthread::vocabulary::argument_type type>
inline value value_of(typename passed<type>::type given) {
    using enum velkthread::vocabulary::argument_type;
    if constexpr (type == context) {
        return {.number = given.number};
    } else if constexpr (type == integer) {
        return {.number = given};
    } else if constexpr (type == flag) {
        return {.number = given ? 1 : 0};
    } else if constexpr (type == code) {
        return {.address = reinterpret_cast<const void *>(given)};
    } else {
        return {.address = given};
    }
}

// An event's arguments, in the vocabulary's order.
template <event_kind kind>
using values = std::array<value, arity<kind>>;

// ---- Contexts -------------------------------------------------------------------

constexpr unsigned long main_number = 1;

// The number of the context whose turn is open: the main thread's until the
// scheduler first runs.
unsigned long current = main_number;

// ---- Events ---------------------------------------------------------------------

// The pieces printed since the last event, and the bytes of the program's
// own output that were waiting unflushed in stdout before the first of
// them: where the pieces begin in the output, counted from the end of the
// pieces before them.
char pieces[1024];
std::size_t pieces_used = 0;
std::size_t unflushed_before_pieces = 0;

// One argument's value, written as its type says.
template <vocabulary::argument_type type>
void argument_value(const value &v) {
    using vocabulary::argument_type;
    if constexpr (type == argument_type::context || type == argument_type::integer) {
        signed_decimal(v.number);
    } else if constexpr (type == argument_type::flag) {
        text("true");
    } else if constexpr (type == argument_type::text) {
        quoted(static_cast<const char *>(v.address));
    } else {
        address(v.address);  // a lock, a condition, code or any address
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

// An instant of the context whose turn is open, with exactly the arguments
// its kind carries, in the vocabulary's order (a flag only when true), then
// the pieces its call printed and what the program left unflushed.
template <event_kind kind, std::size_t... index>
void instant(const values<kind> &given, std::index_sequence<index...> /*arguments*/) {
    constexpr const vocabulary::event_description &event = description_of(kind);
    step++;
    start_record(event.name, 'i', step, current);
    text(",\"s\":\"t\",\"args\":{");
    bool first = true;
    (write_argument<event.arguments[index].type>(event.arguments[index].name, given[index], first), ...);
    end_instant(first);
}

template <event_kind kind>
void instant(const values<kind> &given) {
    instant<kind>(given, std::make_index_sequence<arity<kind>>{});
}

// An event of no arguments, written by the log itself.
template <event_kind kind>
void instant() {
    instant<kind>(values<kind>{});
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
    const pending_flow flow = {next_flow++, kind, step, current, to};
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

constexpr unsigned long scheduler_number = 0;

// The context on the processor gives it up: the scheduler's turn begins.
void turn_to_scheduler() {
    slice('E', current);
    slice('B', scheduler_number);
    current = scheduler_number;
}

// The scheduler switches to context `next`.
void turn_to(unsigned long next) {
    slice('E', scheduler_number);
    slice('B', next);
    end_flows(next);
    current = next;
}

// What an event that logs a change of a context's state (state_changes.h)
// does to the turns: the context that did it leaves the processor, unless
// the change keeps it running; another it makes run gets its turn; a
// waiting one it makes ready (a hand-off, a wake) gets an arrow, from the
// event to that turn. (A thread made ready by its creation gets none.)
template <event_kind kind>
void after_change(const values<kind> &given) {
    using enum velkthread::context_state;
    constexpr const velkthread::rules::change_rule *change = velkthread::rules::change_logged_as(kind);
    if constexpr (change != nullptr) {
        if constexpr (change->event.moved.empty()) {
            if constexpr (change->to != running) {
                turn_to_scheduler();
            }
        } else {
            constexpr std::size_t moved = argument_index(kind, change->event.moved);
            const auto context = static_cast<unsigned long>(given[moved].number);
            static_assert(change->to == running || change->to == ready,
                          "a change of another context makes it run or ready");
            constexpr bool wakes =
                (change->from_thread & velkthread::rules::states({blocked, sleeping})) != 0;
            if constexpr (change->to == running) {
                turn_to(context);
            } else if constexpr (wakes) {
                flow_starts(kind, context);
            }
        }
    }
}

// ---- Opening and closing -----------------------------------------------------------

void close_log() {
    if (!on || log_file::failed()) {
        return;
    }
    log_file::closing();
    instant<event_kind::exit>();
    slice('E', current);
    on = false;
    log_file::close();
}

// A child made by fork shares the parent's file: it writes nothing to it.
void forget_in_child() {
    on = false;
}

// A bound that is none: nothing has been printed yet. The value is shown
// escaped, as the environment can hold any byte.
[[noreturn]] void refuse_limit(const char *value, const char *problem) {
    fatal::refused_value(limit_variable, value, problem);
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
        refuse_limit(chosen, "not a size (bytes, or a number followed by K, M or G)");
    }
    if (value > largest >> shift) {
        char problem[64];
        std::snprintf(problem, sizeof problem, "too large (the most is %lluG)", largest >> 30);
        refuse_limit(chosen, problem);
    }
    value <<= shift;
    if (value < log_file::min_limit) {
        char problem[64];
        std::snprintf(problem, sizeof problem, "too small (the least is %zuM)", log_file::min_limit >> 20);
        refuse_limit(chosen, problem);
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
    text("},\"changes\":{");
    first = true;
    for (const velkthread::rules::change_rule &change : velkthread::rules::change_rules) {
        if (!change.event.logged || velkthread::rules::change_logged_as(change.event.kind) != &change) {
            continue;  // the scheduler's own, or an event stated already
        }
        key(description_of(change.event.kind).name, first);
        text("{");
        if (!change.event.moved.empty()) {
            text("\"of\":");
            quoted(change.event.moved);
            text(",");
        }
        text("\"to\":");
        quoted(velkthread::name_of(change.to));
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

// Every event is its instant and what it does to the turns, but for the two
// that write more: the creation of a thread names its track first, and a
// pick leaves the pieces printed since the last event to the run that
// follows it.
template <event_kind kind>
void write_records(const values<kind> &arguments) {
    if constexpr (kind == event_kind::create) {
        // The track's name: "MODULE+0xOFFSET(ARG)", the entry function and
        // the argument, which a tool turns into "threadLockAB(0)".
        constexpr std::size_t entry = argument_index(kind, "entry");
        constexpr std::size_t arg = argument_index(kind, "arg");
        constexpr std::size_t context = argument_index(kind, "context");
        char entry_text[300];
        char arg_text[300];
        log_modules::format(entry_text, sizeof entry_text, arguments[entry].address);
        log_modules::format(arg_text, sizeof arg_text, arguments[arg].address);
        char name[sizeof entry_text + sizeof arg_text + 2];
        std::snprintf(name, sizeof name, "%s(%s)", entry_text, arg_text);
        const auto number = static_cast<unsigned long>(arguments[context].number);
        name_track(number, name, number);
    }
    if constexpr (kind == event_kind::pick) {
        // Those pieces are the scheduler's answer to the context that gave
        // it control (THREAD_WASH, back in wash): the run that follows
        // carries them, as without a schedule.
        const std::size_t kept = pieces_used;
        pieces_used = 0;
        instant<kind>(arguments);
        pieces_used = kept;
    } else {
        instant<kind>(arguments);
    }
    after_change<kind>(arguments);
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
    name_track(scheduler_number, "scheduler", 1);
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

template <event_kind kind, std::size_t... index>
void event<kind, std::index_sequence<index...>>::write(argument_t<kind, index>... given) {
    write_records<kind>({value_of<description_of(kind).arguments[index].type>(given)...});
}

#define VELKTHREAD_EVENT(identifier, ...) template struct event<event_kind::identifier>;
VELKTHREAD_EVENTS(VELKTHREAD_EVENT)
#undef VELKTHREAD_EVENT

}  // namespace event_log
