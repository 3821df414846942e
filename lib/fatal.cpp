// The ends of the process on an error (fatal.h).
#include "fatal.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "escaped.h"
#include "events/event_log.h"
#include "run_record.h"
#include "vocabulary.h"

namespace fatal {

namespace {

using velkthread::event_kind;

// Said first, so that the error is on standard error even when the log
// fails to take it.
void say_and_log(const char *message) {
    std::fputs(message, stderr);
    event_log::emit<event_kind::error>(message);
    run_record::fatal_message(message);
}

}  // namespace

void misuse() {
    event_log::emit<event_kind::error>("");
    run_record::misuse();
    std::exit(1);
}

void error(const char *message) {
    say_and_log(message);
    std::exit(1);
}

void logged_error(const char *message) {
    std::fputs(message, stderr);
    std::exit(1);
}

void say_value(const char *variable, const char *value) {
    std::fprintf(stderr, "velkthread: %s=", variable);
    escaped::put(stderr, value);
    std::fputs(": ", stderr);
}

void refused_value(const char *variable, const char *value, const char *problem) {
    say_value(variable, value);
    std::fprintf(stderr, "%s\n", problem);
    std::exit(1);
}

void output_lost(int error) {
    char message[160];
    std::snprintf(message, sizeof message, "velkthread: standard output: %s\n",
                  error != 0 ? std::strerror(error) : "write error");
    say_and_log(message);
    std::_Exit(1);
}

}  // namespace fatal
