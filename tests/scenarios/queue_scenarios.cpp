// Scenarios for the queue and Malloc, each in a process of its own.
#include "queue.h"

#include <cstdint>
#include <cstdio>

#include "scenario.h"

namespace {

void *item(std::intptr_t value) {
    return reinterpret_cast<void *>(value);
}
std::intptr_t value(void *item) {
    return reinterpret_cast<std::intptr_t>(item);
}
queue_t *new_queue() {
    return static_cast<queue_t *>(queue_alloc());
}

void show(const char *when, const queue_t *q) {
    std::printf("%s: size %d, empty %d, head %s, tail %s, head is tail %d\n", when, q->size, queue_empty(q),
                q->head != nullptr ? "set" : "null", q->tail != nullptr ? "set" : "null",
                q->head == q->tail ? 1 : 0);
}

void fifo_order() {
    queue_t *q = new_queue();
    show("new", q);
    queue_enqueue(q, item(1));
    show("one element", q);
    queue_enqueue(q, item(2));
    queue_enqueue(q, item(3));
    show("three elements", q);
    std::printf("dequeued %ld\n", static_cast<long>(value(queue_dequeue(q))));
    queue_enqueue(q, item(4));
    while (queue_empty(q) == 0) {
        const long got = static_cast<long>(value(queue_dequeue(q)));
        std::printf("dequeued %ld\n", got);
        if (got == 3) {
            show("one left", q);
        }
    }
    show("drained", q);
    queue_free(q);
}

void null_element() {
    queue_t *q = new_queue();
    queue_enqueue(q, nullptr);
    show("holding null", q);
    queue_enqueue(q, item(7));
    std::printf("dequeued %p\n", queue_dequeue(q));
    std::printf("dequeued %ld\n", static_cast<long>(value(queue_dequeue(q))));
    show("drained", q);
    queue_free(q);
}

void print_entries() {
    queue_t *q = new_queue();
    std::printf("empty queue:\n");
    queue_print(q);
    queue_enqueue(q, item(0x10));
    queue_enqueue(q, nullptr);
    queue_enqueue(q, item(0x7f0000001000));
    std::printf("three entries:\n");
    queue_print(q);
    show("after print", q);
    queue_free(q);
}

void dequeue_empty() {
    queue_t *q = new_queue();
    queue_enqueue(q, item(1));
    queue_dequeue(q);
    std::printf("about to dequeue from an empty queue\n");
    queue_dequeue(q);
    std::printf("not reached\n");
}

void free_queue() {
    queue_free(nullptr);
    std::printf("freed a null queue\n");
    int elements[3] = {10, 20, 30};
    queue_t *q = new_queue();
    for (int &element : elements) {
        queue_enqueue(q, &element);
    }
    queue_free(q);
    std::printf("freed a queue of three; elements %d %d %d\n", elements[0], elements[1], elements[2]);
}

const Scenario scenarios[] = {
    {"fifo_order", fifo_order},       {"null_element", null_element}, {"print_entries", print_entries},
    {"dequeue_empty", dequeue_empty}, {"free_queue", free_queue},
};

}  // namespace

int main(int argc, char **argv) {
    return play_scenario(argc, argv, scenarios);
}
