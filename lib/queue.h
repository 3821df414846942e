/*
 * queue.h - the first-in first-out queue of untyped pointers that holds every
 * set of waiting contexts in velkthread, and Malloc, through which all of the
 * library's memory is allocated.
 *
 * A queue owns its nodes (one per element, allocated by the enqueue that adds
 * the element and freed by the dequeue that removes it) but never its
 * elements: no operation reads through or frees a data pointer. None of these
 * operations gives up the processor, and only queue_print prints on standard
 * output. Only queue_free accepts a null queue.
 *
 * This header is plain C so that C programs can include it.
 */
#ifndef VELKTHREAD_QUEUE_H
#define VELKTHREAD_QUEUE_H

#include <stddef.h>

/* Marks what the shared library exports; everything else in it is hidden. */
#if defined(__GNUC__)
#define VELKTHREAD_API __attribute__((visibility("default")))
#else
#define VELKTHREAD_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* One element of a queue. */
typedef struct __queue_node {
    void *data;                /* the element; any pointer, null included */
    struct __queue_node *next; /* the next newer element's node; null in the newest */
} queue_node;

/*
 * A queue. Invariants: head and tail are both null (empty) or both set;
 * following next from head reaches tail, whose next is null; size is the
 * number of nodes. Emptiness is decided by head alone.
 */
typedef struct __queue_t {
    int size;         /* number of elements; kept current for programs that
                         read it (the tests do); the library reads it only
                         to pick among the ready contexts under a chosen
                         schedule */
    queue_node *head; /* the oldest element's node; null when empty */
    queue_node *tail; /* the newest element's node; null when empty */
} queue_t;

/*
 * Returns a block of size bytes from malloc, never null: when malloc fails it
 * prints "malloc: memory request failed\n" on standard error and ends the
 * process with exit status 1.
 */
VELKTHREAD_API void *Malloc(size_t size);

/* Returns a new, empty queue_t (untyped; store it in a queue_t *), from
 * Malloc. */
VELKTHREAD_API void *queue_alloc(void);

/* Appends elem, which may be null, at the tail of q; one node from
 * Malloc. */
VELKTHREAD_API void queue_enqueue(queue_t *q, void *elem);

/*
 * Removes and returns the oldest element of q, freeing its node. On an empty
 * queue it prints "queue: dequeue: queue empty\n" on standard error and ends
 * the process with exit status 1.
 */
VELKTHREAD_API void *queue_dequeue(queue_t *q);

/* 1 when q holds no element, else 0. */
VELKTHREAD_API int queue_empty(const queue_t *q);

/*
 * Frees every node of q and then q itself, leaving the elements untouched.
 * A null q is accepted and does nothing.
 */
VELKTHREAD_API void queue_free(queue_t *q);

/*
 * Prints one line "entry: %p\n" per element on standard output, oldest first,
 * flushing after each line. An empty queue prints nothing.
 */
VELKTHREAD_API void queue_print(const queue_t *q);

#ifdef __cplusplus
}
#endif

#endif /* VELKTHREAD_QUEUE_H */
