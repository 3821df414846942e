/* Programs for velkthread-view's tests, one per run, named on the command
 * line:
 *   before_init    ends with status 3 before thread_libinit: no log
 *   own_output     prints text of its own that is not ASCII, not UTF-8, holds
 *                  a terminal's escape sequence, and looks like the library's
 *                  trace ("THREAD_YIELD"), around calls of the library
 *   look_alikes    prints, right before each call of the library, what the
 *                  call is about to print, whole or without its last line
 *                  end: every piece of the trace
 *   outgrows_buffer  prints more between two calls than stdout's buffer
 *                  holds, then flushes stdout itself before a call
 *   never_ends     two threads that yield to each other for ever
 *   lost_signals   two signals that find nobody asleep, then one that wakes
 *                  the thread asleep on another condition
 *   three_cycle    three threads, each holding one of three locks and
 *                  blocking on the next: a deadlock of three
 *   markup         prints what a page would read as markup and script
 *   alice_and_bob  alice and bob each add one to a tally under a lock, then
 *                  say what it is; the main thread says it at the end (a run
 *                  for a schedule to leave first-in first-out order in)
 *   schedule       prints the VELKTHREAD_SCHEDULE it was given (as it was
 *                  before thread_libinit, which takes it out of the
 *                  environment)
 *   ends_holding   a thread takes a lock and returns without unlocking it,
 *                  so the scheduler keeps the record the lock still names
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

/* Prints text whole, or without its last line end. */
static void look_alike(const char *text, int whole) {
    printf("%.*s", (int)strlen(text) - (whole ? 0 : 1), text);
}

static lock_t spare;

/* Runs first: takes guard, and is handed it back after mimics_cut's turn
   with it. */
static void mimics_whole(void *arg) {
    (void)arg;
    look_alike("THREAD_LOCK: lock aquired\n", 1);
    thread_lock(&guard);
    look_alike("THREAD_YIELD\nback in wash\n", 1);
    thread_yield();
    look_alike("THREAD_UNLOCK: lock given\nend of unlock\n", 1);
    thread_unlock(&guard);
    look_alike("THREAD_LOCK: already held\n", 1);
    thread_lock(&guard);
    look_alike("THREAD_UNLOCK: lock freed\nend of unlock\n", 1);
    thread_unlock(&guard);
    look_alike("THREAD_UNLOCKend of unlock\n", 1);
    thread_unlock(&guard);
    look_alike("back in wash\nkilling peasent\n", 1);
}

/* Blocks on guard, which mimics_whole holds, and hands it back. */
static void mimics_cut(void *arg) {
    (void)arg;
    look_alike("THREAD_LOCK: already held\n", 0);
    thread_lock(&guard);
    look_alike("THREAD_UNLOCK: lock given\nend of unlock\n", 0);
    thread_unlock(&guard);
    look_alike("THREAD_LOCK: lock aquired\n", 0);
    thread_lock(&spare);
    look_alike("THREAD_UNLOCK: lock freed\nend of unlock\n", 0);
    thread_unlock(&spare);
    look_alike("THREAD_UNLOCKend of unlock\n", 0);
    thread_unlock(&spare);
    look_alike("THREAD_YIELD\nback in wash\n", 0);
    thread_yield();
    look_alike("THREAD_YIELD\n", 0);
    thread_yield();
    look_alike("back in wash\nkilling peasent\n", 0);
}

/* 3,000 lines of 36 bytes: more than any stdout buffer holds. */
static void outgrows_buffer(void *arg) {
    (void)arg;
    for (int i = 0; i < 3000; i++) {
        printf("line %04d, one of many between calls\n", i);
    }
    thread_yield();
    printf("flushed by the program\n");
    fflush(stdout);
    thread_yield();
}

/* Ends with a misuse: the main thread locks guard twice. */
static void look_alikes(void) {
    look_alike("THREAD_INIT\nCONTEXT_ALLOC\n", 1);
    thread_libinit();
    thread_lock_init(&guard);
    thread_lock_init(&spare);
    look_alike("THREAD_CREATE\nCONTEXT_ALLOC\n", 0);
    thread_create(mimics_whole, NULL);
    look_alike("THREAD_CREATE\nCONTEXT_ALLOC\n", 1);
    thread_create(mimics_cut, NULL);
    look_alike("THREAD_WAITALL\nTHREAD_WASH\n", 0);
    const int first = thread_waitall();
    look_alike("THREAD_WAITALL\n", 1);
    const int second = thread_waitall();
    printf("waitall returned %d, then %d\n", first, second);
    thread_lock(&guard);
    look_alike("THREAD_LOCKerror: thread_lock: lock is already held by caller\n", 1);
    thread_lock(&guard);
}

static lock_t tally_lock;
static int tally;

static void add_one(const char *who) {
    thread_lock(&tally_lock);
    tally++;
    thread_unlock(&tally_lock);
    printf("%s made it %d\n", who, tally);
}

static void alice(void *arg) {
    (void)arg;
    add_one("alice");
}

static void bob(void *arg) {
    (void)arg;
    add_one("bob");
}

static lock_t kept;

static void keeps_the_lock(void *arg) {
    (void)arg;
    thread_lock(&kept);
}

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
    if (strcmp(name, "look_alikes") == 0) {
        look_alikes();
        return 0;
    }
    if (strcmp(name, "outgrows_buffer") == 0) {
        thread_libinit();
        thread_create(outgrows_buffer, NULL);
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
    if (strcmp(name, "alice_and_bob") == 0) {
        thread_libinit();
        thread_lock_init(&tally_lock);
        thread_create(alice, NULL);
        thread_create(bob, NULL);
        thread_waitall();
        printf("tally %d\n", tally);
        return 0;
    }
    if (strcmp(name, "schedule") == 0) {
        const char *schedule = getenv("VELKTHREAD_SCHEDULE"); /* thread_libinit takes it away */
        thread_libinit();
        printf("schedule: %s\n", schedule != NULL ? schedule : "(none)");
        return thread_waitall();
    }
    if (strcmp(name, "ends_holding") == 0) {
        thread_libinit();
        thread_lock_init(&kept);
        thread_create(keeps_the_lock, NULL);
        printf("waitall returned %d\n", thread_waitall());
        return 0;
    }
    fprintf(stderr,
            "usage: view_programs before_init|own_output|look_alikes|outgrows_buffer|never_ends|lost_signals|"
            "three_cycle|markup|alice_and_bob|schedule|ends_holding\n");
    return 2;
}
