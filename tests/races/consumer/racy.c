/*
 * racy: a program of a user's own, built against the installed library of
 * a build for the race detector. Two threads add 1 to a total each,
 * without a lock; they run one after the other, and the total is right,
 * but nothing orders the second's read after the first's write.
 */
#include <stdio.h>
#include <velkthread.h>

static int total;

static void add(void *arg) {
    (void)arg;
    total++; /* line:add */
}

int main(void) {
    thread_libinit();
    thread_create(add, (void *)0);
    thread_create(add, (void *)1);
    thread_waitall();
    printf("total is %d\n", total);
    return 0;
}
