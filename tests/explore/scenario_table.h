/*
 * What the explorer's test programs share: one scenario a run, named on the
 * command line, looked up in the program's table; without a name it knows,
 * the usage and status 2.
 */
#ifndef SCENARIO_TABLE_H
#define SCENARIO_TABLE_H

#include <stdio.h>
#include <string.h>

struct scenario {
    const char *name;
    int (*play)(void); /* returns the exit status */
};

static inline int play_named(int argc, char **argv, const struct scenario *scenarios, size_t count) {
    for (size_t i = 0; argc == 2 && i < count; i++) {
        if (strcmp(argv[1], scenarios[i].name) == 0) {
            return scenarios[i].play();
        }
    }
    fprintf(stderr, "usage: %s", argc > 0 ? argv[0] : "scenarios");
    for (size_t i = 0; i < count; i++) {
        fprintf(stderr, "%s%s", i == 0 ? " " : "|", scenarios[i].name);
    }
    fprintf(stderr, "\n");
    return 2;
}

#endif
