// The queue: first-in first-out order, a null element, queue_print,
// queue_free, and the fatal dequeue from an empty queue.
// Each row plays one scenario in a process of its own.
#include "transcript.h"

namespace {

constexpr ScenarioProgram scenario{"queue_scenarios"};

const Transcript cases[] = {
    scenario("fifo_order", R"(
new: size 0, empty 1, head null, tail null, head is tail 1
one element: size 1, empty 0, head set, tail set, head is tail 1
three elements: size 3, empty 0, head set, tail set, head is tail 0
dequeued 1
dequeued 2
dequeued 3
one left: size 1, empty 0, head set, tail set, head is tail 1
dequeued 4
drained: size 0, empty 1, head null, tail null, head is tail 1
)"),
    scenario("null_element", R"(
holding null: size 1, empty 0, head set, tail set, head is tail 1
dequeued (nil)
dequeued 7
drained: size 0, empty 1, head null, tail null, head is tail 1
)"),
    scenario("print_entries", R"(
empty queue:
three entries:
entry: 0x10
entry: (nil)
entry: 0x7f0000001000
after print: size 3, empty 0, head set, tail set, head is tail 0
)"),
    scenario("dequeue_empty", R"(
about to dequeue from an empty queue
)",
             "queue: dequeue: queue empty\n", 1),
    scenario("free_queue", R"(
freed a null queue
freed a queue of three; elements 10 20 30
)"),
};

TRANSCRIPT_SUITE(QueueScenarios, cases);

}  // namespace
