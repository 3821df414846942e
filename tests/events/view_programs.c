/* Programs for velkthread-view's tests, one per run, named on the command
 * line:
 *   before_init    ends with status 3 before thread_libinit: no log
 *   own_output     prints text of its own that is not ASCII, not UTF-8, holds
 *                  a terminal's escape sequence, and looks like the library's
 *                  trace ("THREAD_YIELD"), around calls of the library
 *   never_ends     two threads that yield to each other for ever
 */
#include <stdio.h>
#include <string.h>
#include <velkthread.h>

static void prints_like_the_library(void *arg) {
    (void)arg;
    printf("THREAD_YIELD\n");
    printf("caf\xc3\xa9 \xe9\xff\n");
    printf("\x1b[31mred\x1b[0m");
    thread_yield();
    printf("A again\n");
}

static void prints_and_ends(void *arg) {
    (void)arg;
    printf("\tB runs\n");
}

static void yields_for_ever(void *arg) {
    (void)arg;
    for (;;) {
        thread_yield();
    }
}

int main(int argc, char **argv) {
    const char *name = argc > 1 ? argv[1] : "";
    if (strcmp(name, "before_init") == 0) {
        return 3;
    }
    if (strcmp(name, "own_output") == 0) {
        thread_libinit();
        thread_create(prints_like_the_library, NULL);
        thread_create(prints_and_ends, NULL);
        printf("waitall returned %d\n", thread_waitall());
        return 0;
    }
    if (strcmp(name, "never_ends") == 0) {
        thread_libinit();
        thread_create(yields_for_ever, NULL);
        thread_create(yields_for_ever, NULL);
        return thread_waitall();
    }
    fprintf(stderr, "usage: view_programs before_init|own_output|never_ends\n");
    return 2;
}
