// The queue and the allocation routine. Nothing here gives up the processor,
// so a queue is never seen half-updated by another context.
#include "queue.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "fatal.h"

extern "C" {

void *Malloc(size_t size) {
    void *block = std::malloc(size);
    if (block == nullptr) {
        fatal::error("malloc: memory request failed\n");
    }
    return block;
}

void *queue_alloc(void) {
    auto *q = static_cast<queue_t *>(Malloc(sizeof(queue_t)));
    q->size = 0;
    q->head = nullptr;
    q->tail = nullptr;
    return q;
}

void queue_enqueue(queue_t *q, void *elem) {
    auto *node = static_cast<queue_node *>(Malloc(sizeof(queue_node)));
    node->next = nullptr;
    node->data = elem;
    if (q->tail != nullptr) {
        q->tail->next = node;
        q->tail = node;
    } else {
        q->tail = node;
        q->head = node;
    }
    q->size++;
}

void *queue_dequeue(queue_t *q) {
    if (q->head == nullptr) {
        fatal::error("queue: dequeue: queue empty\n");
    }
    queue_node *node = q->head;
    q->head = node->next;
    if (q->head == nullptr) {
        q->tail = nullptr;
    } else {
        // The new head node was written when its element joined the queue:
        // for a long ready queue, thousands of switches ago, so it is no
        // longer in any cache. Start loading it now, not at the next dequeue.
        __builtin_prefetch(q->head);
    }
    void *elem = node->data;
    std::free(node);
    q->size--;
    return elem;
}

int queue_empty(const queue_t *q) {
    return q->head == nullptr ? 1 : 0;
}

void queue_free(queue_t *q) {
    if (q == nullptr) {
        return;
    }
    while (q->head != nullptr) {
        queue_dequeue(q);
    }
    std::free(q);
}

void queue_print(const queue_t *q) {
    for (const queue_node *node = q->head; node != nullptr; node = node->next) {
        if (std::printf("entry: %p\n", node->data) < 0 || std::fflush(stdout) == EOF) {
            fatal::output_lost(errno);
        }
    }
}

}  // extern "C"
