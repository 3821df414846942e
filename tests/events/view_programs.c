/* Programs for velkthread-view's tests, one per run, named on the command
 * line:
 *   before_init    ends with status 3 before thread_libinit: no log
 *   own_output     prints text of its own that is not ASCII, not UTF-8, holds
 *                  a terminal's escape sequence, and looks like the library's
 *                  trace ("THREAD_YIELD"), around calls of the library
 *   never_ends     two threads that yield to each other for ever
 *   lost_signals   two signals that find nobody asleep, then one that wakes
 *                  the thread asleep on another condition
 *   three_cycle    three threads, each holding one of three locks and
 *                  blocking on the next: a deadlock of three
 *   markup         prints what a page would read as markup and script
 *   schedule       prints the VELKTHREAD_SCHEDULE it was given
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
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

static lock_t guard;
static cond_t nobodyWaits;
static cond_t wakeUp;

static void signals_in_vain(void *arg) {
    (void)arg;
    thread_signal(&nobodyWaits);
    thread_signal(&nobodyWaits);
    thread_yield();
    thread_signal(&wakeUp);
}

static void sleeps(void *arg) {
    (void)arg;
    thread_lock(&guard);
    thread_wait(&guard, &wakeUp);
    printf("woken\n");
    thread_unlock(&guard);
}

static lock_t forks[3];

static void takes_two_forks(void *arg) {
    const int id = (int)(intptr_t)arg;
    thread_lock(&forks[id]);
    thread_yield();
    thread_lock(&forks[(id + 1) % 3]);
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
    if (strcmp(name, "lost_signals") == 0) {
        thread_libinit();
        thread_lock_init(&guard);
        thread_cond_init(&nobodyWaits);
        thread_cond_init(&wakeUp);
        thread_create(signals_in_vain, NULL);
        thread_create(sleeps, NULL);
        printf("waitall returned %d\n", thread_waitall());
        return 0;
    }
    if (strcmp(name, "three_cycle") == 0) {
        thread_libinit();
        for (int i = 0; i < 3; i++) {
            thread_lock_init(&forks[i]);
        }
        for (intptr_t i = 0; i < 3; i++) {
            thread_create(takes_two_forks, (void *)i);
        }
        printf("waitall returned %d\n", thread_waitall());
        return 0;
    }
    if (strcmp(name, "markup") == 0) {
        thread_libinit();
        printf("</script><script>document.title='owned'</script><img src=x onerror=alert(1)>&amp;\n");
        return thread_waitall();
    }
    if (strcmp(name, "schedule") == 0) {
        thread_libinit();
        const char *schedule = getenv("VELKTHREAD_SCHEDULE");
        printf("schedule: %s\n", schedule != NULL ? schedule : "(none)");
        return thread_waitall();
    }
    fprintf(
        stderr,
        "usage: view_programs before_init|own_output|never_ends|lost_signals|three_cycle|markup|schedule\n");
    return 2;
}
