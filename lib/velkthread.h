/*
 * velkthread.h - cooperative user-level threads on one kernel thread.
 *
 * Every thread, the main thread and the scheduler (in the library's own
 * names, the context bigbrother running thread_watcher) are ucontext_t
 * records with stacks from the heap. A thread runs until it calls
 * the library: it then gives up the processor by switching to the scheduler,
 * which runs the ready queue in first-in first-out order, reclaims threads
 * whose entry function has returned, and resumes the main thread whenever
 * nothing is ready. There is no direct switch from one thread to another.
 *
 * A program calls thread_libinit once, sets up its locks and conditions,
 * creates threads, and finally calls thread_waitall from the main thread.
 *
 * The operations print trace lines on standard output and flush it after
 * each piece, so a program's own (unflushed) printf output lands exactly
 * where it was made among them; thread_signal, thread_lock_init and
 * thread_cond_init print nothing, and thread_wait nothing of its own.
 * Misuse is fatal: an "error: ..." line on standard output and exit
 * status 1. Nothing reports an error to its caller. When memory runs out,
 * any operation that allocates ends the process as Malloc does (queue.h).
 *
 * Only thread_yield, a thread_lock that finds the lock held, thread_wait and
 * thread_waitall give up the processor; every other operation returns
 * without letting another thread run.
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

/* Programs may read these (to print or check what the library is doing);
 * only the library changes them. */

/* Bytes of stack given to every context the library prepares: 262144. */
VELKTHREAD_API extern const int STACKSIZE;

/* Nonzero when the debug trace pieces are printed: the scheduler's
 * "back in wash\n" and "killing peasent\n", and the lock pieces
 * ": lock aquired\n", ": already held\n", ": lock given\n" and
 * ": lock freed\n". Fixed when the library is built: 1, or 0 with the CMake
 * option VELKTHREAD_DEBUG=OFF. */
VELKTHREAD_API extern const int DEBUG;

/* The scheduler's context: runs thread_watcher on a stack of its own. Every
 * context that gives up the processor switches to it. */
VELKTHREAD_API extern ucontext_t bigbrother;

/* The main thread's record, into which its state is saved whenever it gives
 * up the processor (it keeps running on the process's own stack). */
VELKTHREAD_API extern ucontext_t *master;

/* The context executing now; null while a context is handing over to the
 * scheduler. The caller of every operation is the context named here. */
VELKTHREAD_API extern ucontext_t *running;

/* The ready queue: contexts that may run, oldest first. Allocated by
 * thread_libinit and never freed. */
VELKTHREAD_API extern queue_t *ready;

/* Threads created by thread_create whose entry function has not returned,
 * blocked ones included; the main thread is never counted. */
VELKTHREAD_API extern int thread_ctr;

/* ---- Threads ----------------------------------------------------------- */

/* Initialises the library: prints "THREAD_INIT\n", gives the scheduler a
 * stack, allocates the main thread's record (printing "CONTEXT_ALLOC\n") and
 * the ready queue. Call it once, from main, before anything else: a second
 * call prints "THREAD_INIT\n" then "error: thread_libinit: thread_libinit can
 * only be called once\n" and ends the process with status 1, and a call of
 * the library before it, or from another kernel thread, ends the process
 * with a message on standard error and status 1. Does not switch: the
 * scheduler first runs when the main thread first gives up the processor. */
VELKTHREAD_API void thread_libinit(void);

/* Creates a thread that will run func(arg) and appends it to the tail of the
 * ready queue; prints "THREAD_CREATE\n" then "CONTEXT_ALLOC\n". Never gives up
 * the processor: the new thread runs when the caller next does. func receives
 * arg unchanged (a null arg arrives as null). */
VELKTHREAD_API void thread_create(void (*func)(void *), void *arg);

/* Prints "THREAD_YIELD\n". If another context is ready, goes to the tail of
 * the ready queue and gives up the processor, running again after every
 * context that was ready before it; otherwise returns at once, without a
 * switch. Any thread may yield, the main thread included. */
VELKTHREAD_API void thread_yield(void);

/* Main thread only. Prints "THREAD_WAITALL\n", then, if any context is
 * ready, gives up the processor until the scheduler resumes the main thread,
 * which it does when nothing is ready any more. Returns 0 when every created
 * thread has finished, -1 when some remain (all blocked: a deadlock); the
 * blocked threads are never resumed. The one exception: a main thread that
 * was resumed from thread_lock or thread_wait because nothing was ready is
 * still on that lock's or condition's waiting queue, and a release or a
 * signal later makes it ready like any waiter; taken off the ready queue
 * inside thread_waitall, it returns -1 although threads behind it are still
 * ready. It may be called again after more threads are created. Called from
 * any other thread it prints "error: thread_waitall: waitall can only be
 * called by main thread\n" and ends the process with status 1. */
VELKTHREAD_API int thread_waitall(void);

/* The scheduler's body: prints "THREAD_WASH\n" once, then loops for the life of
 * the process: runs the head of the ready queue, printing "back in wash\n"
 * when control comes back and "killing peasent\n" before it frees a thread
 * whose entry function returned (both debug output), and resumes the main
 * thread whenever nothing is ready. Started only through bigbrother; never
 * call it. */
VELKTHREAD_API void thread_watcher(void);

/* Fills ctx with getcontext and gives it a stack of STACKSIZE bytes, with
 * guard pages below it; ctx->uc_stack describes the block that holds both,
 * which belongs to the library. Prints nothing. */
VELKTHREAD_API void context_init(ucontext_t *ctx);

/* Prints "CONTEXT_ALLOC\n" and returns a new record set up by context_init. */
VELKTHREAD_API ucontext_t *context_alloc(void);

/* Appends ctx to the tail of q (queue_enqueue). Prints nothing. */
VELKTHREAD_API void Enqueue(queue_t *q, ucontext_t *ctx);

/* Removes and returns the oldest context of q (queue_dequeue), which must
 * not be empty: on an empty queue it prints "queue: dequeue: queue empty\n"
 * on standard error and ends the process with status 1. */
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

/* Makes the lock free with a new empty waiting queue. Prints nothing. Call
 * it once per lock, before any other operation on it; on a lock in use it
 * forgets the holder, and the old waiters are never resumed through it. */
VELKTHREAD_API void thread_lock_init(lock_t *lock);

/* Returns holding the lock. Prints "THREAD_LOCK" then ": lock aquired\n" when
 * the lock is free. When another thread holds it, prints ": already held\n"
 * and blocks (gives up the processor) until a release hands the lock over.
 * Locking a lock the caller holds prints "error: thread_lock: lock is already
 * held by caller\n" on the same line and ends the process with status 1.
 * With DEBUG 0 only the head "THREAD_LOCK" is printed, and whatever is
 * printed next continues its line. (The main thread is also resumed when
 * nothing else is ready, and then returns without the lock.) */
VELKTHREAD_API void thread_lock(lock_t *lock);

/* Prints "THREAD_UNLOCK", then ": lock given\n" when threads wait (the oldest
 * becomes the holder and is appended to the ready queue) or ": lock freed\n",
 * then "end of unlock\n". Never gives up the processor. A free lock is left
 * as it is (only "THREAD_UNLOCK" and "end of unlock\n"). Releasing a lock
 * another thread holds prints "error: thread_unlock: caller not owner of
 * lock\n" on the same line and ends the process with status 1. With DEBUG 0
 * the ": lock given\n" and ": lock freed\n" pieces are left out. */
VELKTHREAD_API void thread_unlock(lock_t *lock);

/* ---- Condition variables ----------------------------------------------- */

/* A condition variable: signal-and-continue, one sleeper per signal, no
 * memory of signals that found nobody asleep. Tied to no lock. */
typedef struct __cond_t_ {
    queue_t *waiting; /* records of the threads asleep in thread_wait,
                         the earliest at the head */
} cond_t;

/* Gives the condition a new empty waiting queue. Prints nothing. Call it once
 * per condition, before any other operation on it; on a condition in use
 * the old sleepers are never woken through it. */
VELKTHREAD_API void thread_cond_init(cond_t *cond);

/* The caller must hold lock. Releases it with thread_unlock, sleeps on cond
 * until signalled (always giving up the processor), then retakes it with
 * thread_lock and returns holding it. Prints nothing of its own: the lines
 * are those of the release and of the retaking. No signal can come between
 * the release and the sleep. With a free lock it prints "error: thread_wait:
 * must be called with lock held\n", with a lock another thread holds
 * "error: thread_wait: caller not owner of lock\n", and ends the process with
 * status 1; these errors have no head and start wherever the output stands.
 * (The main thread is also resumed when nothing else is ready, signalled or
 * not.) */
VELKTHREAD_API void thread_wait(lock_t *lock, cond_t *cond);

/* Moves the longest sleeper on cond, if any, to the tail of the ready queue.
 * Prints nothing, never gives up the processor, needs no lock; a signal that
 * finds nobody asleep is lost. */
VELKTHREAD_API void thread_signal(cond_t *cond);

#ifdef __cplusplus
}
#endif

#endif /* VELKTHREAD_H */
