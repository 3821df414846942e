/* A lock kept in a structure's member whose name holds a byte that is not
 * UTF-8, as a program's debug information may: no compiler takes such a
 * name from a source file, so once this program is built,
 * tests/gdb/not_utf8_member.py writes the byte 0xe9 over the X of guard_X
 * in its debug information. holds() ends holding the lock and blocks()
 * waits for it for ever: thread_waitall returns -1. */
#include <stdio.h>
#include <velkthread.h>

struct Vault {
    long coins;
    lock_t guard_X;
};

struct Vault vault;

static void holds(void *arg) {
    (void)arg;
    thread_lock(&vault.guard_X);
}

static void blocks(void *arg) {
    (void)arg;
    thread_lock(&vault.guard_X);
}

/* The session stops on the line after the call, once it has returned. */
static void wait_and_report(void) {
    const int result = thread_waitall();
    printf("waitall returned %d\n", result);
}

int main(void) {
    thread_libinit();
    thread_lock_init(&vault.guard_X);
    thread_create(holds, NULL);
    thread_create(blocks, NULL);
    wait_and_report();
    return 0;
}
