/*
 * velkthread.h - cooperative user-level threads on one kernel thread.
 *
 * Every thread, the main thread and the scheduler (the "watcher") are
 * ucontext_t records with stacks from the heap. A thread runs until it calls
 * the library: it then gives up the processor by switching to the watcher,
 * which runs the ready queue in first-in first-out order, reclaims threads
 * whose entry function has returned, and resumes the main thread whenever
 * nothing is ready. There is no direct switch from one thread to another.
 *
 * A program calls thread_libinit once, sets up its locks and conditions,
 * creates threads, and finally calls thread_waitall from the main thread.
 *
 * Every operation prints trace lines on standard output and flushes it after
 * each piece, so a program's own (unflushed) printf output lands exactly
 * where it was made among them. Misuse is fatal: an "error: ..." line on
 * standard output and exit status 1. Nothing reports an error to its caller.
 *
 * This header is plain C so that C programs can include it.
 */
#ifndef VELKTHREAD_H
#define VELKTHREAD_H

#include <ucontext.h>

#include "queue.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Library state, defined by the library ---------------------------- */

/* Bytes of stack given to every context the library prepares. */
VELKTHREAD_API extern const int STACKSIZE;

/* Nonzero when the debug trace pieces are printed (fixed when the library
 * is built). */
VELKTHREAD_API extern const int DEBUG;

/* The watcher's context: runs thread_watcher on a stack of its own. */
VELKTHREAD_API extern ucontext_t bigbrother;

/* The main thread's record, into which its state is saved whenever it gives
 * up the processor (it keeps running on the process's own stack). */
VELKTHREAD_API extern ucontext_t *master;

/* The context executing now; null while a context is handing over to the
 * watcher. The caller of every operation is the context named here. */
VELKTHREAD_API extern ucontext_t *running;

/* The ready queue: contexts that may run, oldest first. */
VELKTHREAD_API extern queue_t *ready;

/* Threads created by thread_create whose entry function has not returned,
 * blocked ones included; the main thread is never counted. */
VELKTHREAD_API extern int thread_ctr;

/* ---- Threads ----------------------------------------------------------- */

/* Initialises the library: prints "THREAD_INIT\n", gives the watcher a
 * stack, allocates the main thread's record (printing "CONTEXT_ALLOC\n") and
 * the ready queue. Call it once, from main, before anything else. */
VELKTHREAD_API void thread_libinit(void);

/* Creates a thread that will run func(arg) and appends it to the tail of the
 * ready queue; prints "THREAD_CREATE\n" then "CONTEXT_ALLOC\n". Never gives up
 * the processor: the new thread runs when the caller next does. func receives
 * arg unchanged (a null arg arrives as null). */
VELKTHREAD_API void thread_create(void (*func)(void *), void *arg);

/* Prints "THREAD_YIELD\n". If another context is ready, goes to the tail of
 * the ready queue and gives up the processor; otherwise returns at once. */
VELKTHREAD_API void thread_yield(void);

/* Main thread only. Prints "THREAD_WAITALL\n", then lets the other threads
 * run until nothing is ready. Returns 0 when every created thread has
 * finished, -1 when some remain (all blocked: a deadlock). Called from any
 * other thread it prints "error: thread_waitall: waitall can only be called
 * by main thread\n" and ends the process with status 1. */
VELKTHREAD_API int thread_waitall(void);

/* The watcher's body: prints "THREAD_WASH\n" once, then loops for the life of
 * the process. Started only through bigbrother; never call it. */
VELKTHREAD_API void thread_watcher(void);

/* Fills ctx with getcontext and gives it a new stack of STACKSIZE bytes. */
VELKTHREAD_API void context_init(ucontext_t *ctx);

/* Prints "CONTEXT_ALLOC\n" and returns a new record set up by context_init. */
VELKTHREAD_API ucontext_t *context_alloc(void);

/* Appends ctx to the tail of q. */
VELKTHREAD_API void Enqueue(queue_t *q, ucontext_t *ctx);

/* Removes and returns the oldest context of q, which must not be empty. */
VELKTHREAD_API ucontext_t *Dequeue(queue_t *q);

/* ---- Locks ------------------------------------------------------------- */

/* A lock with direct hand-off: a release that finds waiters makes the oldest
 * one the holder, so waiters receive the lock in the order they blocked.
 * Invariants: owner is null and waiting is empty whenever locked is 0; the
 * holder is never in its own lock's waiting queue. */
typedef struct __lock_t_ {
    int locked;        /* 1 while a thread holds the lock, else 0 */
    ucontext_t *owner; /* the holder's record (master for the main thread);
                          null while free */
    queue_t *waiting;  /* records of the threads blocked in thread_lock,
                          the earliest at the head */
} lock_t;

/* Makes the lock free with a new empty waiting queue. Prints nothing. */
VELKTHREAD_API void thread_lock_init(lock_t *lock);

/* Returns holding the lock. Prints "THREAD_LOCK" then ": lock aquired\n" when
 * the lock is free. When another thread holds it, prints ": already held\n"
 * and blocks until a release hands the lock over. Locking a lock the caller
 * holds prints "error: thread_lock: lock is already held by caller\n" on the
 * same line and ends the process with status 1. (The main thread is also
 * resumed when nothing else is ready, and then returns without the lock.) */
VELKTHREAD_API void thread_lock(lock_t *lock);

/* Prints "THREAD_UNLOCK", then ": lock given\n" when threads wait (the oldest
 * becomes the holder and is appended to the ready queue) or ": lock freed\n",
 * then "end of unlock\n". Never gives up the processor. A free lock is left
 * as it is (only "THREAD_UNLOCK" and "end of unlock\n"). Releasing a lock
 * another thread holds prints "error: thread_unlock: caller not owner of
 * lock\n" on the same line and ends the process with status 1. */
VELKTHREAD_API void thread_unlock(lock_t *lock);

/* ---- Condition variables ----------------------------------------------- */

/* A condition variable: signal-and-continue, one sleeper per signal, no
 * memory of signals that found nobody asleep. Tied to no lock. */
typedef struct __cond_t_ {
    queue_t *waiting; /* records of the threads asleep in thread_wait,
                         the earliest at the head */
} cond_t;

/* Gives the condition a new empty waiting queue. Prints nothing. */
VELKTHREAD_API void thread_cond_init(cond_t *cond);

/* The caller must hold lock. Releases it with thread_unlock, sleeps on cond
 * until signalled (always giving up the processor), then retakes it with
 * thread_lock and returns holding it. Prints nothing of its own. With a free
 * lock it prints "error: thread_wait: must be called with lock held\n", with a
 * lock another thread holds "error: thread_wait: caller not owner of lock\n",
 * and ends the process with status 1. */
VELKTHREAD_API void thread_wait(lock_t *lock, cond_t *cond);

/* Moves the longest sleeper on cond, if any, to the tail of the ready queue.
 * Prints nothing, never gives up the processor, needs no lock; a signal that
 * finds nobody asleep is lost. */
VELKTHREAD_API void thread_signal(cond_t *cond);

#ifdef __cplusplus
}
#endif

#endif /* VELKTHREAD_H */
