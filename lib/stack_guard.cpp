// The stack mark and its checks (stack_guard.h).
#include "stack_guard.h"

#include <unistd.h>

#include <cstdint>
#include <cstring>

namespace stack_guard {

const unsigned char *running_stack_mark = nullptr;
unsigned long running_number = 0;

namespace {

// Below the stack pointer of the step that gives up the processor, the
// switch itself (switch_context, swapcontext and the sanitizer hooks) needs
// this much stack: a thread whose frames come closer to the mark would write
// into it while switching away.
constexpr std::uintptr_t switch_headroom = 512;

bool stack_mark_intact(const unsigned char *mark) {
    std::uint64_t words[2];
    std::memcpy(words, mark, sizeof words);
    return words[0] == stack_mark_word && words[1] == stack_mark_word;
}

// Reports the running thread's overflow and ends the process with as little
// as possible: memory may be damaged, even the stdout buffer, and the
// thread's stack is not to be trusted, so a plain write and _exit.
[[noreturn]] void stack_overflow() {
    char message[64] = "error: thread stack overflow in thread ";
    std::size_t length = std::strlen(message);
    // Threads are numbered 1, 2, ... in the order thread_create made them.
    char digits[24];
    std::size_t count = 0;
    for (unsigned long n = running_number - 1; count == 0 || n != 0; n /= 10) {
        digits[count++] = static_cast<char>('0' + n % 10);
    }
    while (count > 0) {
        message[length++] = digits[--count];
    }
    message[length++] = '\n';
    [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, message, length);  // nothing to do if not
    _exit(1);
}

// Where the executing context's stack is now. (A frame address would make
// every caller keep a frame pointer, and the address of a local variable
// lies elsewhere under AddressSanitizer, which moves locals to a stack of
// its own.)
inline std::uintptr_t stack_pointer() {
    std::uintptr_t sp = 0;
    asm volatile("mov %%rsp, %0" : "=r"(sp));
    return sp;
}

}  // namespace

void check_stack() {
    if (running_stack_mark == nullptr) {
        return;  // the main thread
    }
    const auto limit =
        reinterpret_cast<std::uintptr_t>(running_stack_mark) + stack_mark_size + switch_headroom;
    if (stack_pointer() < limit || !stack_mark_intact(running_stack_mark)) {
        stack_overflow();
    }
}

void check_ended_stack() {
    if (!stack_mark_intact(running_stack_mark)) {
        stack_overflow();
    }
}

}  // namespace stack_guard
