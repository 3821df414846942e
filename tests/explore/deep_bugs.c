/*
 * Bugs that first-in first-out order hides, for the explorer's tests, each
 * a scenario named on the command line: a barrier that loses a wake-up, a
 * reader-writer lock that lets a reader slip past a waiting writer, three
 * tellers whose transfers lock accounts in a cycle, and a flag that one
 * thread reads before another, slower, has set it. Each works under
 * first-in first-out order and checks its own result: its last line says
 * whether the bug showed, and so does its exit status (0 or 1); a
 * deadlock shows as thread_waitall's -1.
 */
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <velkthread.h>

#include "scenario_table.h"

static lock_t guard;
static cond_t changed, readable, writable;
/* A thread's argument is its number, carried in the pointer, so that the
   tools name it teller(1). */
static void *number(intptr_t which) {
    return (void *)which;
}

static int argument(void *arg) {
    return (int)(intptr_t)arg;
}

static void yields(int count) {
    for (int i = 0; i < count; i++) {
        thread_yield();
    }
}

/* ---- A barrier for three that loses a wake-up ---------------------------
 * Each arrival counts itself under the lock, lets the lock go, and takes it
 * again to wait (or, the last, to wake the others). Between the release and
 * the wait there is no yield, so under first-in first-out order nothing
 * runs in between; a thread set aside at its release lets the last arrive
 * and signal before it waits, and that signal is lost. */

#define PARTIES 3
static int arrived, passed;

static void arrive(void *arg) {
    (void)arg;
    thread_lock(&guard);
    int here = ++arrived;
    thread_unlock(&guard);
    thread_lock(&guard); /* the bug: the count was looked at under another hold of the lock */
    if (here < PARTIES) {
        thread_wait(&guard, &changed);
    } else {
        for (int other = 1; other < PARTIES; other++) {
            thread_signal(&changed);
        }
    }
    thread_unlock(&guard);
    passed++;
}

static int lost_wakeup(void) {
    thread_libinit();
    thread_lock_init(&guard);
    thread_cond_init(&changed);
    for (int party = 0; party < PARTIES; party++) {
        thread_create(arrive, number(party));
    }
    int result = thread_waitall();
    printf("%d of %d passed the barrier\n", passed, PARTIES);
    return result == 0 && passed == PARTIES ? 0 : 1;
}

/* ---- A reader that slips past a waiting writer --------------------------
 * A reader-writer lock that lets writers go first: a reader waits while a
 * writer writes or waits, and the last reader out, or a writer that ends,
 * wakes a waiting writer before any reader. A reader woken to read tests
 * with `if`, not `while`: by the time it runs, a writer may have come to
 * wait, and the reader reads ahead of it. The second writer comes late,
 * and under first-in first-out order every reader has read before it
 * waits. */

static int readers, readers_waiting, writing, writers_waiting, slipped;

static void start_read(void) {
    thread_lock(&guard);
    if (writing || writers_waiting > 0) { /* the bug: woken, it does not look again */
        readers_waiting++;
        thread_wait(&guard, &readable);
        readers_waiting--;
    }
    if (writing || writers_waiting > 0) {
        slipped++;
    }
    readers++;
    thread_unlock(&guard);
}

static void end_read(void) {
    thread_lock(&guard);
    if (--readers == 0) {
        thread_signal(&writable);
    }
    thread_unlock(&guard);
}

static void start_write(void) {
    thread_lock(&guard);
    writers_waiting++;
    while (writing || readers > 0) {
        thread_wait(&guard, &writable);
    }
    writers_waiting--;
    writing = 1;
    thread_unlock(&guard);
}

static void end_write(void) {
    thread_lock(&guard);
    writing = 0;
    if (writers_waiting > 0) {
        thread_signal(&writable);
    } else {
        for (int woken = 0; woken < readers_waiting; woken++) {
            thread_signal(&readable);
        }
    }
    thread_unlock(&guard);
}

/* How many yields each comes late by, and what it does: the first writer,
   two readers, the second writer. */
static const int late[] = {0, 1, 1, 5};

static void writer(void *arg) {
    yields(late[argument(arg)]);
    start_write();
    thread_yield(); /* writes */
    end_write();
}

static void reader(void *arg) {
    yields(late[argument(arg)]);
    start_read();
    thread_yield(); /* reads */
    end_read();
}

static int reader_writer(void) {
    thread_libinit();
    thread_lock_init(&guard);
    thread_cond_init(&readable);
    thread_cond_init(&writable);
    thread_create(writer, number(0));
    thread_create(reader, number(1));
    thread_create(reader, number(2));
    thread_create(writer, number(3));
    int result = thread_waitall();
    printf(slipped ? "a reader read while a writer wrote or waited\n"
                   : "no reader read while a writer wrote or "
                     "waited\n");
    return result == 0 && slipped == 0 ? 0 : 1;
}

/* ---- Three tellers in a cycle ----------------------------------------------
 * Each teller moves money from one account to the next, round the three:
 * it locks the account it takes from, counts the notes (a yield), locks
 * the one it pays into, moves the money, and lets both go. If all three
 * hold the account they take from at once, each waits for the next:
 * a cycle, a deadlock. The tellers start one after another, each a few
 * yields after the one before, and under first-in first-out order each is
 * done before the next begins. */

#define TELLERS 3
static lock_t accounts[TELLERS];
static int balances[TELLERS] = {100, 100, 100};
static const int starts[TELLERS] = {0, 2, 5};

static void teller(void *arg) {
    int from = argument(arg);
    int to = (from + 1) % TELLERS;
    yields(starts[from]);
    thread_lock(&accounts[from]);
    thread_yield(); /* counts the notes */
    thread_lock(&accounts[to]);
    balances[from] -= 10;
    balances[to] += 10;
    thread_unlock(&accounts[to]);
    thread_unlock(&accounts[from]);
}

static int tellers(void) {
    thread_libinit();
    for (int account = 0; account < TELLERS; account++) {
        thread_lock_init(&accounts[account]);
    }
    for (int which = 0; which < TELLERS; which++) {
        thread_create(teller, number(which));
    }
    int result = thread_waitall();
    int total = balances[0] + balances[1] + balances[2];
    printf("the accounts hold %d (300 expected)\n", total);
    return result == 0 && total == 300 ? 0 : 1;
}

/* ---- A flag set after twenty yields ------------------------------------
 * The setter yields twenty times, then sets the flag; the checker yields
 * once and expects the flag still clear. Under first-in first-out order
 * they alternate and the checker looks long before the setter is done; it
 * sees the flag set only if the setter runs its twenty turns before the
 * checker's second: twenty choices in a row that go the setter's way. */

#define SETTER_YIELDS 20
static volatile int flag, flag_seen;

static void setter(void *arg) {
    (void)arg;
    yields(SETTER_YIELDS);
    flag = 1;
}

static void checker(void *arg) {
    (void)arg;
    thread_yield();
    flag_seen = flag;
}

static int flag_race(void) {
    thread_libinit();
    thread_create(setter, number(0));
    thread_create(checker, number(1));
    thread_waitall();
    printf(flag_seen ? "the checker saw the flag set\n" : "the checker saw the flag clear\n");
    return flag_seen ? 1 : 0;
}

int main(int argc, char **argv) {
    static const struct scenario scenarios[] = {
        {"lost_wakeup", lost_wakeup},
        {"reader_writer", reader_writer},
        {"tellers", tellers},
        {"flag_race", flag_race},
    };
    return play_named(argc, argv, scenarios, sizeof scenarios / sizeof scenarios[0]);
}
