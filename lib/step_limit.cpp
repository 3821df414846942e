// The step limit (step_limit.h): VELKTHREAD_STEP_LIMIT read, and each turn
// counted against it.
#include "step_limit.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "decimal.h"
#include "events/event_log.h"
#include "fatal.h"
#include "run_record.h"

namespace step_limit {

bool limited = false;

namespace {

constexpr const char *variable = "VELKTHREAD_STEP_LIMIT";

// The largest limit: the log writes it as a signed 64-bit number.
constexpr std::uint64_t most = INT64_MAX;

std::uint64_t limit = 0;
std::uint64_t turns = 0;  // taken so far

}  // namespace

void read() {
    const char *value = secure_getenv(variable);
    if (value != nullptr && *value != '\0') {
        std::uint64_t number = 0;
        const char *at = value;
        const char *end = value + std::strlen(value);
        if (!decimal::read(at, end, number) || at != end || number > most) {
            fatal::refused_value(variable, value, "not a number of steps (0 to 9223372036854775807)");
        }
        limit = number;
        limited = true;
    }
    unsetenv(variable);  // a program this one starts does not inherit it
}

void count_turn() {
    if (turns == limit) {
        event_log::emit<velkthread::event_kind::step_limit>(static_cast<long>(limit));
        if (run_record::on) {
            run_record::record_step_limit();
        }
        char message[128];
        std::snprintf(message, sizeof message,
                      "velkthread: VELKTHREAD_STEP_LIMIT: the program did not end within %llu steps"
                      " (turns on the processor)\n",
                      static_cast<unsigned long long>(limit));
        fatal::logged_error(message);
    }
    turns++;
}

}  // namespace step_limit
