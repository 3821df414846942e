/*
 * names_program: locks and conditions kept inside structures, arrays of
 * structures and nested members, a function's static lock, and threads
 * whose arguments point into them, for the tests of the names the viewer
 * and gdb give (tests/events/names_test.py). One scenario per run, named
 * on the command line:
 *
 *   variables   every lock and condition in a variable: keeper takes
 *               bank.vault, locks[1] and bank.branches[1].accounts[2].lock,
 *               then sleeps on bank.branches[1].changed, which nobody
 *               signals; the others block on what keeper or the first
 *               tallier holds, or end at once; thread_waitall returns -1.
 *   heap        the same, keeper also holding a lock on the heap, on
 *               which one more thread blocks.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <velkthread.h>

struct account {
    long balance;
    lock_t lock;
};

struct branch {
    int opened;
    struct account accounts[3];
    cond_t changed;
};

struct bank {
    char name[8];
    struct branch branches[2];
    lock_t vault;
};

struct clerk {
    int id;
};

static struct bank bank;
static lock_t locks[2];
static struct clerk clerks[2];
static lock_t *loose; /* on the heap: no variable holds the lock itself */

static void keeper(void *arg) {
    const struct clerk *self = arg;
    thread_lock(&bank.vault);
    thread_lock(&locks[1]);
    if (loose != NULL) {
        thread_lock(loose);
    }
    thread_lock(&bank.branches[1].accounts[2].lock);
    bank.branches[1].accounts[2].balance += self->id;
    thread_wait(&bank.branches[1].accounts[2].lock, &bank.branches[1].changed);
}

/* Blocks on the lock its argument is. */
static void blocked(void *arg) {
    thread_lock(arg);
}

/* The first tallier sets up the tally, holds it and blocks on the vault;
 * the second blocks on the tally. */
static void tallier(void *arg) {
    static lock_t tally;
    static int talliers;
    (void)arg;
    if (talliers++ == 0) {
        thread_lock_init(&tally);
    }
    thread_lock(&tally);
    thread_lock(&bank.vault);
}

static void ends_at_once(void *arg) {
    (void)arg;
}

int main(int argc, char **argv) {
    if (argc != 2 || (strcmp(argv[1], "variables") != 0 && strcmp(argv[1], "heap") != 0)) {
        fprintf(stderr, "usage: names_program variables|heap\n");
        return 2;
    }
    thread_libinit();
    if (strcmp(argv[1], "heap") == 0) {
        loose = malloc(sizeof *loose);
        if (loose == NULL) {
            return 1;
        }
        thread_lock_init(loose);
    }
    thread_lock_init(&bank.vault);
    thread_lock_init(&locks[1]);
    thread_lock_init(&bank.branches[1].accounts[2].lock);
    thread_cond_init(&bank.branches[1].changed);
    thread_create(keeper, &clerks[0]);
    thread_create(blocked, &bank.vault);
    thread_create(blocked, &locks[1]);
    thread_create(tallier, &bank.branches[0].accounts[1]);
    thread_create(tallier, &bank.branches[1]);
    thread_create(ends_at_once, &bank.name[3]);
    thread_create(ends_at_once, (char *)&bank.branches[0].opened + 2);
    if (loose != NULL) {
        thread_create(blocked, loose);
    }
    printf("waitall returned %d\n", thread_waitall());
    return 0;
}
