// The schedule (schedule.h): VELKTHREAD_SCHEDULE read and checked, and the
// pick it makes among the ready contexts.
#include "schedule.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "event_log.h"

namespace schedule {

bool chosen = false;

namespace {

constexpr const char *variable = "VELKTHREAD_SCHEDULE";

enum class form : unsigned char { random, replay };
form order = form::replay;

// random:SEED: splitmix64's state, which its every draw advances.
std::uint64_t random_state = 0;

// replay:P,P,...: the positions, in the order of the picks they are for,
// and how many picks among more than one ready context have been made.
std::uint64_t *positions = nullptr;
std::size_t position_count = 0;
std::size_t choices_made = 0;

// ---- Reading the variable -------------------------------------------------------

// A value that is no schedule: nothing has run yet.
[[noreturn]] void refuse(const char *value, const char *problem) {
    std::fprintf(stderr, "velkthread: %s=%s: %s\n", variable, value, problem);
    std::exit(1);
}

// The decimal number `text` starts with, and `text` moved past it; false
// when it starts with no digit or the number is beyond 2^64 - 1.
bool read_number(const char *&text, std::uint64_t &value) {
    if (*text < '0' || *text > '9') {
        return false;
    }
    value = 0;
    for (; *text >= '0' && *text <= '9'; text++) {
        const auto digit = static_cast<unsigned>(*text - '0');
        if (value > (UINT64_MAX - digit) / 10) {
            return false;
        }
        value = value * 10 + digit;
    }
    return true;
}

// The text after "random:".
void read_seed(const char *value, const char *seed) {
    const char *end = seed;
    if (!read_number(end, random_state) || *end != '\0') {
        refuse(value, "the seed is not a number from 0 to 18446744073709551615");
    }
    order = form::random;
}

// The text after "replay:": no position, or positions separated by commas.
void read_positions(const char *value, const char *list) {
    order = form::replay;
    if (*list == '\0') {
        return;
    }
    std::size_t count = 1;
    for (const char *at = list; *at != '\0'; at++) {
        count += *at == ',' ? 1 : 0;
    }
    positions = static_cast<std::uint64_t *>(Malloc(count * sizeof *positions));  // for the process's life
    const char *at = list;
    for (std::size_t item = 0; item < count; item++) {
        if (!read_number(at, positions[item]) || (*at != ',' && *at != '\0')) {
            char problem[160];
            std::snprintf(problem, sizeof problem,
                          "item %zu of the list is not a position (a number: 0 the oldest ready context, "
                          "1 the next, ...)",
                          item + 1);
            refuse(value, problem);
        }
        at += *at == ',' ? 1 : 0;
    }
    position_count = count;
}

// ---- Picking ------------------------------------------------------------------

std::uint64_t next_random() {
    random_state += 0x9e37'79b9'7f4a'7c15;
    std::uint64_t z = random_state;
    z = (z ^ (z >> 30)) * 0xbf58'476d'1ce4'e5b9;
    z = (z ^ (z >> 27)) * 0x94d0'49bb'1331'11eb;
    return z ^ (z >> 31);
}

// Uniform in [0, n): a draw below 2^64 mod n is drawn again, so that every
// remainder stands for as many draws as every other.
std::size_t random_below(std::size_t n) {
    const std::uint64_t rejected = (0 - static_cast<std::uint64_t>(n)) % n;
    std::uint64_t draw = next_random();
    while (draw < rejected) {
        draw = next_random();
    }
    return static_cast<std::size_t>(draw % n);
}

// The next position of the list, checked against the ready queue.
std::size_t replayed(std::size_t ready_count) {
    if (choices_made >= position_count) {
        return 0;  // past the list: first-in first-out
    }
    const std::uint64_t position = positions[choices_made++];
    if (position >= ready_count) {
        char message[200];
        std::snprintf(message, sizeof message,
                      "velkthread: %s: item %zu of the list, position %llu, is beyond the ready queue: %zu "
                      "contexts are ready (positions 0 to %zu)\n",
                      variable, choices_made, static_cast<unsigned long long>(position), ready_count,
                      ready_count - 1);
        event_log::fatal_message(message);
        std::fputs(message, stderr);
        std::exit(1);
    }
    return static_cast<std::size_t>(position);
}

// Takes the context at `position` (0 the head) off the queue, the others
// keeping their order. The queue's own operations take only its head.
ucontext_t *take_at(queue_t *queue, std::size_t position) {
    if (position == 0) {
        return Dequeue(queue);
    }
    queue_node *before = queue->head;
    for (std::size_t i = 1; i < position; i++) {
        before = before->next;
    }
    queue_node *taken = before->next;
    before->next = taken->next;
    if (queue->tail == taken) {
        queue->tail = before;
    }
    queue->size--;
    auto *ctx = static_cast<ucontext_t *>(taken->data);
    std::free(taken);
    return ctx;
}

}  // namespace

void choose() {
    const char *value = secure_getenv(variable);
    if (value == nullptr || *value == '\0') {
        return;
    }
    constexpr std::string_view random_prefix = "random:";
    constexpr std::string_view replay_prefix = "replay:";
    if (std::strncmp(value, random_prefix.data(), random_prefix.size()) == 0) {
        read_seed(value, value + random_prefix.size());
    } else if (std::strncmp(value, replay_prefix.data(), replay_prefix.size()) == 0) {
        read_positions(value, value + replay_prefix.size());
    } else {
        refuse(value, "not a schedule: random:SEED, or replay: and the positions to pick (replay:0,2,1)");
    }
    chosen = true;
}

ucontext_t *take_chosen(queue_t *ready) {
    const auto ready_count = static_cast<std::size_t>(ready->size);
    std::size_t position = 0;
    if (ready_count > 1) {
        position = order == form::random ? random_below(ready_count) : replayed(ready_count);
    }
    event_log::picked(ready_count, position);
    return take_at(ready, position);
}

}  // namespace schedule
