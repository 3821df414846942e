/*
 * race_programs SCENARIO: the data races students write, each beside its
 * locked version, one scenario per run. Every one works under first-in
 * first-out order and prints what it computed; the race detector reports
 * each unlocked one with its two lines and both threads, and nothing of
 * the locked ones.
 *
 * The lines the reports must name carry a marker, a comment "line:NAME",
 * which the test finds in this file.
 */
#include <stdio.h>
#include <string.h>
#include <velkthread.h>

static lock_t guard;
static cond_t changed;
static int counter;
static int done;
static int data;

static void *arg_of(int id) {
    return (void *)(long)id;
}

/* An increment split by a yield: a thread that reads the counter in
 * between writes back the same value plus 1 as the first. The second adder
 * starts late (its yield), so under first-in first-out order the first one
 * writes before the second reads. */
static void add_split(void) {
    int seen = counter; /* line:split_read */
    thread_yield();
    counter = seen + 1; /* line:split_write */
}

static void split_adder(void *arg) {
    (void)arg;
    add_split();
}

static void late_split_adder(void *arg) {
    (void)arg;
    thread_yield();
    add_split();
}

static void add_split_locked(void) {
    thread_lock(&guard);
    int seen = counter;
    thread_yield();
    counter = seen + 1;
    thread_unlock(&guard);
}

static void split_adder_locked(void *arg) {
    (void)arg;
    add_split_locked();
}

static void late_split_adder_locked(void *arg) {
    (void)arg;
    thread_yield();
    add_split_locked();
}

/* The same increment with no yield at all: under every schedule each
 * thread runs its increment whole, so only the race detector sees it. */
static void adder(void *arg) {
    (void)arg;
    counter++; /* line:increment */
}

static void adder_locked(void *arg) {
    (void)arg;
    thread_lock(&guard);
    counter++;
    thread_unlock(&guard);
}

/* A flag that one thread sets and another polls, without a lock. */
static void flag_waiter(void *arg) {
    (void)arg;
    while (done == 0) { /* line:flag_read */
        thread_yield();
    }
    printf("the flag is set\n");
}

static void flag_setter(void *arg) {
    (void)arg;
    done = 1; /* line:flag_write */
}

static void flag_waiter_locked(void *arg) {
    (void)arg;
    thread_lock(&guard);
    while (done == 0) {
        thread_unlock(&guard);
        thread_yield();
        thread_lock(&guard);
    }
    thread_unlock(&guard);
    printf("the flag is set\n");
}

static void flag_setter_locked(void *arg) {
    (void)arg;
    thread_lock(&guard);
    done = 1;
    thread_unlock(&guard);
}

/* A counter that one thread protects and the other does not: a lock
 * orders only the threads that take it. */
static void careful_adder(void *arg) {
    (void)arg;
    thread_lock(&guard);
    counter++; /* line:careful_increment */
    thread_unlock(&guard);
}

static void careless_adder(void *arg) {
    (void)arg;
    counter++; /* line:careless_increment */
}

/* A "lock-free" handshake: the producer writes the data, then raises a
 * plain flag; the consumer polls the flag, then reads the data. Nothing
 * orders the data's write before its read. */
static void consumer(void *arg) {
    (void)arg;
    while (done == 0) { /* line:handshake_poll */
        thread_yield();
    }
    printf("received %d\n", data); /* line:handshake_read */
}

static void producer(void *arg) {
    (void)arg;
    data = 42; /* line:handshake_write */
    done = 1;  /* line:handshake_raise */
}

static void consumer_locked(void *arg) {
    (void)arg;
    thread_lock(&guard);
    while (done == 0) {
        thread_wait(&guard, &changed);
    }
    printf("received %d\n", data);
    thread_unlock(&guard);
}

static void producer_locked(void *arg) {
    (void)arg;
    thread_lock(&guard);
    data = 42;
    done = 1;
    thread_signal(&changed);
    thread_unlock(&guard);
}

/* Data the main thread writes before it creates the threads, which only
 * read it, each into a slot of its own: thread_create orders the write
 * before each thread's first step, and their ends come before
 * thread_waitall returns, after which the main thread reads the slots. No
 * race, in any order. */
static int read_by[2];

static void reader(void *arg) {
    read_by[(long)arg] = data;
}

/* A check made under the lock and acted on after it: the checker writes
 * the result itself unless the taker has taken the job (its flag, set
 * under the lock), but it writes after letting the lock go, as the taker
 * does. In first-in first-out order the taker runs first and the checker
 * leaves the result alone: no race in that run. Run the checker first and
 * its write, after its release, is ordered before nothing of the taker's,
 * which writes too: a race only another order shows. */
static int result;

static void job_taker(void *arg) {
    (void)arg;
    thread_lock(&guard);
    done = 1;
    thread_unlock(&guard);
    result = 1; /* line:taker_write */
}

static void checker(void *arg) {
    (void)arg;
    thread_lock(&guard);
    const int taken = done;
    thread_unlock(&guard);
    if (!taken) {
        result = 2; /* line:checker_write */
    }
}

/* Two threads, created in this order, then thread_waitall. */
static void run_pair(void (*first)(void *), void (*second)(void *)) {
    thread_libinit();
    thread_lock_init(&guard);
    thread_cond_init(&changed);
    thread_create(first, arg_of(0));
    thread_create(second, arg_of(first == second ? 1 : 0));
    thread_waitall();
}

static void increment_split(void) {
    run_pair(split_adder, late_split_adder);
    printf("counter is %d\n", counter);
}

static void increment_split_locked(void) {
    run_pair(split_adder_locked, late_split_adder_locked);
    printf("counter is %d\n", counter);
}

static void increment_without_yield(void) {
    run_pair(adder, adder);
    printf("counter is %d\n", counter);
}

static void increment_without_yield_locked(void) {
    run_pair(adder_locked, adder_locked);
    printf("counter is %d\n", counter);
}

static void flag(void) {
    run_pair(flag_waiter, flag_setter);
}

static void flag_locked(void) {
    run_pair(flag_waiter_locked, flag_setter_locked);
}

static void locked_in_one_thread(void) {
    run_pair(careful_adder, careless_adder);
    printf("counter is %d\n", counter);
}

static void locked_in_both_threads(void) {
    run_pair(careful_adder, careful_adder);
    printf("counter is %d\n", counter);
}

static void shared_before_create(void) {
    data = 42;
    run_pair(reader, reader);
    printf("seen %d and %d\n", read_by[0], read_by[1]);
}

static void acted_on_after_unlock(void) {
    run_pair(job_taker, checker);
    printf("result is %d\n", result);
}

static void handshake(void) {
    run_pair(consumer, producer);
}

static void handshake_locked(void) {
    run_pair(consumer_locked, producer_locked);
}

static const struct {
    const char *name;
    void (*play)(void);
} scenarios[] = {
    {"increment_split", increment_split},
    {"increment_split_locked", increment_split_locked},
    {"increment_without_yield", increment_without_yield},
    {"increment_without_yield_locked", increment_without_yield_locked},
    {"flag", flag},
    {"flag_locked", flag_locked},
    {"locked_in_one_thread", locked_in_one_thread},
    {"locked_in_both_threads", locked_in_both_threads},
    {"shared_before_create", shared_before_create},
    {"acted_on_after_unlock", acted_on_after_unlock},
    {"handshake", handshake},
    {"handshake_locked", handshake_locked},
};

int main(int argc, char **argv) {
    const size_t count = sizeof scenarios / sizeof scenarios[0];
    if (argc == 2) {
        for (size_t i = 0; i < count; i++) {
            if (strcmp(argv[1], scenarios[i].name) == 0) {
                scenarios[i].play();
                return 0;
            }
        }
    }
    if (argc == 1 || (argc == 2 && strcmp(argv[1], "--list") == 0)) {
        for (size_t i = 0; i < count; i++) {
            printf("%s\n", scenarios[i].name);
        }
        return 0;
    }
    fprintf(stderr, "usage: race_programs [--list | SCENARIO]\n");
    return 2;
}
