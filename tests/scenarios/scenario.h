// The frame of a scenario program: one program holds a table of named
// scenarios, and each run of it plays the one named on its command line, so
// that every scenario gets a fresh process (the library's state cannot be
// reset).
//
// Scenarios report what they observe with plain printf, which the library's
// flushing keeps in order with the trace. The pieces several programs use
// are here.
#ifndef VELKTHREAD_TESTS_SCENARIO_H
#define VELKTHREAD_TESTS_SCENARIO_H

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "velkthread.h"

struct Scenario {
    const char *name;
    void (*play)();
};

// Plays the scenario named by the one argument. "--list" prints the names,
// one a line; anything else is a usage error that lists them.
template <std::size_t N>
int play_scenario(int argc, char **argv, const Scenario (&scenarios)[N]) {
    if (argc == 2 && std::strcmp(argv[1], "--list") == 0) {
        for (const Scenario &scenario : scenarios) {
            std::printf("%s\n", scenario.name);
        }
        return 0;
    }
    if (argc == 2) {
        for (const Scenario &scenario : scenarios) {
            if (std::strcmp(scenario.name, argv[1]) == 0) {
                scenario.play();
                return 0;
            }
        }
    }
    const char *slash = std::strrchr(argv[0], '/');
    const char *program = slash != nullptr ? slash + 1 : argv[0];
    if (argc == 2) {
        std::fprintf(stderr, "%s: no scenario \"%s\"\n", program, argv[1]);
    }
    std::fprintf(stderr, "usage: %s SCENARIO, one of:\n", program);
    for (const Scenario &scenario : scenarios) {
        std::fprintf(stderr, "  %s\n", scenario.name);
    }
    std::fprintf(stderr, "or %s --list: the names alone, one a line\n", program);
    return 2;
}

// Thread names travel as the thread argument.
inline void *name_arg(const char *name) {
    return const_cast<char *>(name);
}
inline const char *arg_name(void *arg) {
    return static_cast<const char *>(arg);
}

// The lock the scenarios' transcripts call L.
inline lock_t L;

inline void report_waitall() {
    std::printf("waitall returned %d\n", thread_waitall());
}

// Prints its name and ends at its first run.
inline void say_name(void *arg) {
    std::printf("%s runs\n", arg_name(arg));
}

// Takes L, says so, releases it.
inline void take_and_release(void *arg) {
    thread_lock(&L);
    std::printf("%s holds L\n", arg_name(arg));
    thread_unlock(&L);
}

#endif  // VELKTHREAD_TESTS_SCENARIO_H
