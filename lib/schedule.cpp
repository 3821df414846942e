// The schedule (schedule.h): VELKTHREAD_SCHEDULE read and checked, and the
// choices each form makes: at a pick among the ready contexts, and at a
// set-aside point.
#include "schedule.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "context_record.h"
#include "decimal.h"
#include "events/event_log.h"
#include "fatal.h"
#include "forks.h"
#include "run_record.h"
#include "step_limit.h"

namespace schedule {

bool chosen = false;
bool sets_aside = false;

namespace {

constexpr const char *variable = "VELKTHREAD_SCHEDULE";

// The value read, kept for the event log's opening record.
const char *read_value = "";

// ---- Messages ------------------------------------------------------------------

// A value that is no schedule: nothing has run yet.
[[noreturn]] void refuse(const char *value, const char *problem) {
    fatal::refused_value(variable, value, problem);
}

// ---- The generator: random, preempt-random, pct ---------------------------------------

// splitmix64's state, which its every draw advances.
std::uint64_t random_state = 0;

std::uint64_t next_random() {
    random_state += 0x9e37'79b9'7f4a'7c15;
    std::uint64_t z = random_state;
    z = (z ^ (z >> 30)) * 0xbf58'476d'1ce4'e5b9;
    z = (z ^ (z >> 27)) * 0x94d0'49bb'1331'11eb;
    return z ^ (z >> 31);
}

// Uniform in [0, n): a draw below 2^64 mod n is drawn again, so that every
// remainder stands for as many draws as every other.
std::uint64_t random_below(std::uint64_t n) {
    const std::uint64_t rejected = (0 - n) % n;
    std::uint64_t draw = next_random();
    while (draw < rejected) {
        draw = next_random();
    }
    return draw % n;
}

// The text after "random:" or "preempt-random:".
void read_seed(const char *value, const char *seed) {
    const char *end = seed + std::strlen(seed);
    if (!decimal::read(seed, end, random_state) || seed != end) {
        refuse(value, "the seed is not a number from 0 to 18446744073709551615");
    }
}

// ---- Position lists: replay and preempt -------------------------------------------

// The list as runs: `count` choices in a row take `position`. An item P is
// a run of one.
struct run_of_positions {
    std::uint64_t position;
    std::uint64_t count;
};

run_of_positions *runs = nullptr;  // for the process's life
std::size_t run_count = 0;
std::size_t current_run = 0;     // the run the next choice takes from
std::uint64_t taken_of_run = 0;  // choices the current run has given
std::uint64_t choices_made = 0;  // every choice the list has been asked for

// A list read from a file ("@/PATH"): its text, without one final newline.
// The path must be absolute: the working directory is never read.
char *read_list_file(const char *value, const char *path, std::size_t &length) {
    if (*path != '/') {
        refuse(value, "the file of positions must be named by an absolute path (one that starts with /)");
    }
    const int file = ::open(path, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    struct stat facts = {};
    if (file < 0 || ::fstat(file, &facts) != 0) {
        char problem[200];
        std::snprintf(problem, sizeof problem, "cannot read the file of positions: %s", std::strerror(errno));
        refuse(value, problem);
    }
    if (!S_ISREG(facts.st_mode)) {
        refuse(value, "the file of positions is not a regular file");
    }
    const auto size = static_cast<std::size_t>(facts.st_size);
    auto *text = static_cast<char *>(Malloc(size + 1));  // read once; freed once its runs are
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::read(file, text + got, size - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            char problem[200];
            std::snprintf(problem, sizeof problem, "cannot read the file of positions: %s",
                          n < 0 ? std::strerror(errno) : "it became shorter while it was read");
            refuse(value, problem);
        }
        got += static_cast<std::size_t>(n);
    }
    ::close(file);
    text[size] = '\0';
    length = size > 0 && text[size - 1] == '\n' ? size - 1 : size;
    return text;
}

// The items of a list, `length` bytes at `list`, into the runs.
void read_runs(const char *value, const char *list, std::size_t length) {
    if (length == 0) {
        return;
    }
    const char *end = list + length;
    std::size_t count = 1;
    for (const char *at = list; at != end; at++) {
        count += *at == ',' ? 1 : 0;
    }
    runs = static_cast<run_of_positions *>(Malloc(count * sizeof *runs));
    const char *at = list;
    for (std::size_t item = 0; item < count; item++) {
        run_of_positions &run = runs[item];
        run.count = 1;
        bool read = decimal::read(at, end, run.position);
        if (read && at != end && *at == '*') {
            at++;
            read = decimal::read(at, end, run.count) && run.count > 0;
        }
        if (!read || (at != end && *at != ',')) {
            char problem[200];
            std::snprintf(problem, sizeof problem,
                          "item %zu of the list is not a position (a number: 0 the oldest ready context, "
                          "1 the next, ...), nor P*N (P for N choices, N from 1)",
                          item + 1);
            refuse(value, problem);
        }
        at += at != end ? 1 : 0;
    }
    run_count = count;
}

// The text after "replay:" or "preempt:": no item, or items separated by
// commas, each P or P*N; or "@" and the path of a file that holds them.
void read_positions(const char *value, const char *list) {
    std::size_t length = std::strlen(list);
    char *from_file = nullptr;
    if (*list == '@') {
        list = from_file = read_list_file(value, list + 1, length);
    }
    read_runs(value, list, length);
    std::free(from_file);
}

// The next position of the list: 0 (first-in first-out) past its end.
// `item` is set to the list's item it came from (from 1), 0 past the end.
std::uint64_t next_position(std::size_t &item) {
    choices_made++;
    if (current_run == run_count) {
        item = 0;
        return 0;
    }
    item = current_run + 1;
    const std::uint64_t position = runs[current_run].position;
    if (++taken_of_run == runs[current_run].count) {
        current_run++;
        taken_of_run = 0;
    }
    return position;
}

// Which choice an item gave, for a message: said where the item is a run.
const char *which_choice(std::size_t item) {
    static char said[40];
    said[0] = '\0';
    if (item != choices_made) {
        std::snprintf(said, sizeof said, " (choice %llu)", static_cast<unsigned long long>(choices_made));
    }
    return said;
}

// At a pick among more than one ready context: the list's position,
// checked against the ready queue.
std::size_t listed_pick(const queue_t *ready) {
    const auto ready_count = static_cast<std::size_t>(ready->size);
    std::size_t item = 0;
    const std::uint64_t position = next_position(item);
    if (position >= ready_count) {
        char message[300];
        std::snprintf(message, sizeof message,
                      "velkthread: %s: item %zu of the list%s, position %llu, is beyond the ready queue: %zu "
                      "contexts are ready (positions 0 to %zu)\n",
                      variable, item, which_choice(item), static_cast<unsigned long long>(position),
                      ready_count, ready_count - 1);
        fatal::error(message);  // a choice the run cannot make: it ends there, its output so far written
    }
    return static_cast<std::size_t>(position);
}

// At a set-aside point: the list's position, 0 or 1.
bool listed_set_aside(const queue_t * /*ready*/) {
    std::size_t item = 0;
    const std::uint64_t position = next_position(item);
    if (position > 1) {
        char message[300];
        std::snprintf(
            message, sizeof message,
            "velkthread: %s: item %zu of the list%s, position %llu, is beyond the choice at a set-aside "
            "point: 0 the caller goes on, 1 it is set aside\n",
            variable, item, which_choice(item), static_cast<unsigned long long>(position));
        fatal::error(message);  // a choice the run cannot make: it ends there, its output so far written
    }
    return position == 1;
}

// ---- random and preempt-random -----------------------------------------------------

std::size_t random_pick(const queue_t *ready) {
    return static_cast<std::size_t>(random_below(static_cast<std::uint64_t>(ready->size)));
}

bool random_set_aside(const queue_t * /*ready*/) {
    return random_below(2) == 1;
}

// ---- pct ------------------------------------------------------------------------------

constexpr std::uint64_t most_depth = 1000;

std::uint64_t depth = 1;
std::uint64_t *change_points = nullptr;  // the steps, ascending; depth - 1 of them
std::uint64_t changes_made = 0;          // change points passed
std::uint64_t steps_taken = 0;           // choice points so far

// Each context's priority, by its number (0, the scheduler's, unused):
// drawn ones have the top bit set, so that every priority a change point
// gives (depth - i, below 2^63) is lower than all of them.
std::uint64_t *priorities = nullptr;
std::size_t priorities_held = 0;

constexpr std::uint64_t drawn_bit = std::uint64_t{1} << 63;

void draw_priority(unsigned number) {
    if (number >= priorities_held) {
        std::size_t held = 64;
        while (held <= number) {
            held *= 2;
        }
        auto *grown = static_cast<std::uint64_t *>(Malloc(held * sizeof *priorities));
        if (priorities_held > 0) {
            std::memcpy(grown, priorities, priorities_held * sizeof *grown);
        }
        std::free(priorities);
        priorities = grown;
        priorities_held = held;
    }
    priorities[number] = next_random() | drawn_bit;
}

unsigned number_of(const ucontext_t *ctx) {
    return velkthread::info_of(ctx)->number;
}

// Whether context a comes before context b: a higher priority, and between
// equal drawn ones (a chance of about one in 2^63 per pair) the older.
bool before(unsigned a, unsigned b) {
    const std::uint64_t of_a = priorities[a];
    const std::uint64_t of_b = priorities[b];
    return of_a > of_b || (of_a == of_b && a < b);
}

// The position in the ready queue (not empty) of its highest-priority
// context.
std::size_t highest(const queue_t *ready, unsigned &number) {
    const queue_node *node = ready->head;
    number = number_of(static_cast<const ucontext_t *>(node->data));
    std::size_t position = 0;
    std::size_t at = 0;
    for (node = node->next, at = 1; node != nullptr; node = node->next, at++) {
        const unsigned candidate = number_of(static_cast<const ucontext_t *>(node->data));
        if (before(candidate, number)) {
            number = candidate;
            position = at;
        }
    }
    return position;
}

// A step: one choice point among the ready contexts and, at a set-aside
// point, the caller. At a change point the one of them that would run
// drops below every priority drawn and every change point's before it.
void step(const queue_t *ready, const unsigned *caller) {
    steps_taken++;
    if (changes_made == depth - 1 || change_points[changes_made] != steps_taken) {
        return;
    }
    changes_made++;
    unsigned first = 0;
    highest(ready, first);
    if (caller != nullptr && before(*caller, first)) {
        first = *caller;
    }
    priorities[first] = depth - changes_made;
}

std::size_t pct_pick(const queue_t *ready) {
    step(ready, nullptr);
    unsigned number = 0;
    return highest(ready, number);
}

bool pct_set_aside(const queue_t *ready) {
    const unsigned caller = number_of(running);
    step(ready, &caller);
    unsigned first = 0;
    highest(ready, first);
    return before(first, caller);
}

void pct_made(const ucontext_t *ctx) {
    draw_priority(number_of(ctx));
}

// The DEPTH - 1 change points: distinct steps of 1..STEPS, each set of them
// as likely as any other (Floyd's sampling), then sorted.
void draw_change_points(std::uint64_t steps) {
    const std::uint64_t count = depth - 1;
    change_points = static_cast<std::uint64_t *>(Malloc((count > 0 ? count : 1) * sizeof *change_points));
    std::uint64_t drawn = 0;
    for (std::uint64_t top = steps - count + 1; drawn < count; top++) {
        std::uint64_t point = 1 + random_below(top);
        for (std::uint64_t i = 0; i < drawn; i++) {
            if (change_points[i] == point) {
                point = top;  // taken: then top, which no earlier draw could reach
                break;
            }
        }
        change_points[drawn++] = point;
    }
    for (std::uint64_t i = 1; i < count; i++) {  // few: an insertion sort
        const std::uint64_t point = change_points[i];
        std::uint64_t j = i;
        for (; j > 0 && change_points[j - 1] > point; j--) {
            change_points[j] = change_points[j - 1];
        }
        change_points[j] = point;
    }
}

// The text after "pct:": SEED,DEPTH,STEPS.
void read_pct(const char *value, const char *text) {
    const char *end = text + std::strlen(text);
    std::uint64_t steps = 0;
    const bool read = decimal::read(text, end, random_state) && text != end && *text++ == ',' &&
                      decimal::read(text, end, depth) && text != end && *text++ == ',' &&
                      decimal::read(text, end, steps) && text == end;
    if (!read) {
        refuse(value, "not SEED,DEPTH,STEPS: three numbers separated by commas");
    }
    if (depth == 0 || depth > most_depth) {
        refuse(value, "the depth is not a number from 1 to 1000");
    }
    if (depth - 1 > steps) {
        refuse(value, "DEPTH - 1 change points cannot be drawn among fewer STEPS");
    }
    draw_change_points(steps);
    draw_priority(1);  // the main thread's, the first context after the scheduler
}

// ---- The forms --------------------------------------------------------------------------

struct form {
    std::string_view prefix;
    const char *syntax;                                 // for the message on a value that is no schedule
    void (*read)(const char *value, const char *text);  // the text after the prefix; refuses a bad one
    std::size_t (*pick)(const queue_t *ready);          // a position, at a pick among more than one
    bool (*set_aside)(const queue_t *ready);            // at a set-aside point with contexts ready; null:
                                                        // the form has none
    void (*made)(const ucontext_t *ctx);                // told of each context thread_create makes; null:
                                                        // the form needs not be
};

constexpr form forms[] = {
    {"replay:", "replay:LIST", read_positions, listed_pick, nullptr, nullptr},
    {"random:", "random:SEED", read_seed, random_pick, nullptr, nullptr},
    {"preempt:", "preempt:LIST", read_positions, listed_pick, listed_set_aside, nullptr},
    {"preempt-random:", "preempt-random:SEED", read_seed, random_pick, random_set_aside, nullptr},
    {"pct:", "pct:SEED,DEPTH,STEPS", read_pct, pct_pick, pct_set_aside, pct_made},
};

const form *order = nullptr;  // the form chosen; null without a schedule

// A value of no form the table has.
[[noreturn]] void refuse_form(const char *value) {
    fatal::say_value(variable, value);
    std::fputs("not a schedule: ", stderr);
    for (std::size_t i = 0; i < std::size(forms); i++) {
        std::fputs(i == 0 ? "" : i + 1 < std::size(forms) ? ", " : " or ", stderr);
        std::fputs(forms[i].syntax, stderr);
    }
    std::fputs(" (a LIST: positions such as 0,2,1 or 0*40,1, or @ and the absolute path of a file of them)\n",
               stderr);
    std::exit(1);
}

// Takes the context at `position` (0 the head) off the queue, the others
// keeping their order. The queue's own operations take only its head.
ucontext_t *take_at(queue_t *queue, std::size_t position) {
    if (position == 0) {
        return Dequeue(queue);
    }
    queue_node *before_taken = queue->head;
    for (std::size_t i = 1; i < position; i++) {
        before_taken = before_taken->next;
    }
    queue_node *taken = before_taken->next;
    before_taken->next = taken->next;
    if (queue->tail == taken) {
        queue->tail = before_taken;
    }
    queue->size--;
    auto *ctx = static_cast<ucontext_t *>(taken->data);
    std::free(taken);
    return ctx;
}

}  // namespace

void choose() {
    const char *found = secure_getenv(variable);
    if (found != nullptr && *found != '\0') {
        const std::size_t length = std::strlen(found);
        auto *value = static_cast<char *>(Malloc(length + 1));  // kept: the environment's copy goes
        std::memcpy(value, found, length + 1);
        for (const form &each : forms) {
            if (std::strncmp(value, each.prefix.data(), each.prefix.size()) == 0) {
                order = &each;
                break;
            }
        }
        if (order == nullptr) {
            refuse_form(value);
        }
        order->read(value, value + order->prefix.size());
        read_value = value;
        sets_aside = order->set_aside != nullptr;
    }
    unsetenv(variable);  // a program this one starts does not inherit it
    chosen = order != nullptr || step_limit::limited;
}

const char *variable_value() {
    return read_value;
}

ucontext_t *take_chosen(queue_t *ready) {
    step_limit::turn();
    if (order == nullptr) {
        return Dequeue(ready);  // a step limit alone
    }
    const auto ready_count = static_cast<std::size_t>(ready->size);
    std::size_t position = 0;
    if (ready_count > 1) {
        position = forks::choice(run_record::pick, static_cast<std::uint32_t>(ready_count),
                                 static_cast<std::uint32_t>(order->pick(ready)));
    }
    event_log::emit<velkthread::event_kind::pick>(static_cast<long>(ready_count),
                                                  static_cast<long>(position));
    return take_at(ready, position);
}

bool chosen_to_set_aside(const ucontext_t *made) {
    if (made != nullptr && order->made != nullptr) {
        order->made(made);
    }
    if (made != nullptr && run_record::on) {
        run_record::record_thread_made();
    }
    const auto ready_count = static_cast<std::size_t>(ready->size);
    if (ready_count == 0) {
        return false;  // no choice: nothing else could run
    }
    const bool aside = forks::choice(run_record::set_aside_point, 2, order->set_aside(ready) ? 1 : 0) == 1;
    event_log::emit<velkthread::event_kind::switch_point>(static_cast<long>(ready_count), aside ? 1L : 0L);
    return aside;
}

}  // namespace schedule
