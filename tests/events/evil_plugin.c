/*
 * A shared object that, once loaded, creates the file named by the variable
 * VELKTHREAD_TEST_MARKER: the proof that something loaded it. The viewer's
 * safety test plants it where a crafted log would have nm load it as a
 * plugin, and checks that no marker appears.
 */
#include <stdio.h>
#include <stdlib.h>

__attribute__((constructor)) static void leave_a_mark(void) {
    const char *path = getenv("VELKTHREAD_TEST_MARKER");
    if (path != NULL) {
        FILE *marker = fopen(path, "w");
        if (marker != NULL) {
            fclose(marker);
        }
    }
}
