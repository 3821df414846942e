// Scenarios for threads that use their stacks up to the limit and past it,
// each in a process of its own. Built twice, optimised and not, since the
// frames that an overflow writes differ.
//
// Each scenario first lets the allocator free one stack: until then every
// stack is a mapping of its own, with nothing mapped below it; afterwards
// stacks come from the heap, each above the ones made before it, so that a
// thread that goes past the bottom of its stack writes into its own record
// and then into the top of the stack of the thread created before it.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "scenario.h"
#include "velkthread.h"

namespace {

// The lowest bytes of each stack hold the library's mark.
constexpr std::uintptr_t mark_bytes = 16;
constexpr std::uintptr_t kib = 1024;

std::uintptr_t stack_bottom() {
    return reinterpret_cast<std::uintptr_t>(running->uc_stack.ss_sp);
}

void nothing(void * /*unused*/) {}

void settle_allocator() {
    thread_libinit();
    thread_create(nothing, nullptr);
    thread_waitall();
}

void do_nothing() {}

// Recurses until its frame lies at or below `floor`, every frame filling a
// buffer so that each byte on the way is written, then calls at_bottom.
// The buffer is read after the call, so no call becomes a jump.
[[gnu::noinline]] unsigned fill_down_to(std::uintptr_t floor, void (*at_bottom)()) {
    volatile unsigned char buffer[256];
    for (volatile unsigned char &byte : buffer) {
        byte = 0xa5;
    }
    unsigned depth = 0;
    if (reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)) > floor) {
        depth = fill_down_to(floor, at_bottom) + 1;
    } else {
        at_bottom();
    }
    return depth + buffer[0];
}

// The same with nothing but the calls themselves on the stack. (The empty
// asm keeps the compiler from turning the recursion into a loop.)
[[gnu::noinline]] unsigned plain_down_to(std::uintptr_t floor, void (*at_bottom)()) {
    unsigned depth = 0;
    if (reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)) > floor) {
        depth = plain_down_to(floor, at_bottom);
        asm volatile("" : "+r"(depth));
        return depth + 1;
    }
    at_bottom();
    return depth;
}

// Fills a 2 KiB buffer of its own and yields; when it runs again it says how
// much of the buffer another thread changed meanwhile.
void parked_victim(void *arg) {
    volatile unsigned char buffer[2048];
    for (volatile unsigned char &byte : buffer) {
        byte = 0x5a;
    }
    std::printf("%s filled its buffer\n", arg_name(arg));
    thread_yield();
    int changed = 0;
    for (const volatile unsigned char &byte : buffer) {
        changed += byte != 0x5a ? 1 : 0;
    }
    std::printf("%s: %d of 2048 bytes of its buffer changed\n", arg_name(arg), changed);
}

// Says it recurses, recurses down to `floor`, where it calls at_bottom, and
// says it came back.
void descend(void *arg, unsigned (*recursion)(std::uintptr_t, void (*)()), std::uintptr_t floor,
             void (*at_bottom)()) {
    std::printf("%s recurses\n", arg_name(arg));
    recursion(floor, at_bottom);
    std::printf("%s came back\n", arg_name(arg));
}

// Goes 270 KiB deep on its 256 KiB stack, and yields there.
void overflow_and_yield(void *arg) {
    descend(arg, fill_down_to, stack_bottom() - 14 * kib, thread_yield);
}

// Goes 270 KiB deep, comes back and ends.
void overflow_and_return(void *arg) {
    descend(arg, fill_down_to, stack_bottom() - 14 * kib, do_nothing);
}

// Goes 300 KiB deep in plain calls, and yields there.
void recurse_and_yield(void *arg) {
    descend(arg, plain_down_to, stack_bottom() - 44 * kib, thread_yield);
}

// Uses all of its stack but the mark and 4 KiB, and yields there.
void use_nearly_all(void *arg) {
    descend(arg, fill_down_to, stack_bottom() + mark_bytes + 4 * kib, thread_yield);
}

void say_name(void *arg) {
    std::printf("%s runs\n", arg_name(arg));
}

void beside_parked_victim(void (*entry)(void *)) {
    settle_allocator();
    thread_create(parked_victim, name_arg("V"));
    thread_create(entry, name_arg("O"));
    std::printf("waitall returned %d\n", thread_waitall());
}

void overflow_yields() {
    beside_parked_victim(overflow_and_yield);
}

void overflow_returns() {
    beside_parked_victim(overflow_and_return);
}

void deep_recursion() {
    beside_parked_victim(recurse_and_yield);
}

void nearly_full_stack() {
    settle_allocator();
    thread_create(use_nearly_all, name_arg("T"));
    thread_create(say_name, name_arg("U"));
    std::printf("waitall returned %d\n", thread_waitall());
}

const Scenario scenarios[] = {
    {"overflow_yields", overflow_yields},
    {"overflow_returns", overflow_returns},
    {"deep_recursion", deep_recursion},
    {"nearly_full_stack", nearly_full_stack},
};

}  // namespace

int main(int argc, char **argv) {
    return play_scenario(argc, argv, scenarios);
}
