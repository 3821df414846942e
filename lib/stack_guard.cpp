// The checks of the threads' stacks, and the mark of a stack without a guard
// (stack_guard.h).
#include "stack_guard.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "kernel_thread.h"
#include "tool_hooks.h"

namespace stack_guard {

std::uintptr_t running_stack_bottom = 0;
const unsigned char *running_stack_mark = nullptr;
unsigned long running_number = 0;

namespace {

// The mark is this word over and over: any value unlikely to be written by
// chance.
constexpr std::uint64_t stack_mark_word = 0x6b72'616d'6b63'6174;
constexpr std::size_t stack_mark_words = stack_mark_size / sizeof(std::uint64_t);
static_assert(stack_mark_size % 64 == 0, "the mark is checked in whole cache lines");

// Any bytes of the mark, overwritten by any type: read as words.
using mark_word [[gnu::may_alias]] = std::uint64_t;

// Below the stack pointer of the step that gives up the processor, the
// switch itself (switch_context, swapcontext and the sanitizer hooks) needs
// this much stack: a thread whose frames come closer to the mark would write
// into it while switching away.
constexpr std::uintptr_t switch_headroom = 512;

// Written and compared a word at a time, which the compiler does four words
// at a time where the processor has AVX2: the check runs at every switch of
// a thread that has a mark, so it must cost a few dozen instructions. The
// stack's bottom is aligned to a page. (Chosen once, at load, rather than with
// target_clones, whose resolver Clang exports from the library.)
[[gnu::always_inline]] inline void fill_words(unsigned char *bottom) {
    auto *words = static_cast<mark_word *>(__builtin_assume_aligned(bottom, 16));
#pragma GCC unroll 8
    for (std::size_t i = 0; i < stack_mark_words; i++) {
        words[i] = stack_mark_word;
    }
}

[[gnu::always_inline]] inline bool words_intact(const unsigned char *mark) {
    const auto *words = static_cast<const mark_word *>(__builtin_assume_aligned(mark, 16));
    std::uint64_t changed = 0;
#pragma GCC unroll 8
    for (std::size_t i = 0; i < stack_mark_words; i++) {
        changed |= words[i] ^ stack_mark_word;
    }
    return changed == 0;
}

[[gnu::target("avx2")]] void fill_avx2(unsigned char *bottom) {
    fill_words(bottom);
}

[[gnu::target("avx2")]] bool intact_avx2(const unsigned char *mark) {
    return words_intact(mark);
}

void fill_baseline(unsigned char *bottom) {
    fill_words(bottom);
}

bool intact_baseline(const unsigned char *mark) {
    return words_intact(mark);
}

bool has_avx2() {
    __builtin_cpu_init();
    // An int with GCC, a bool with Clang.
    return static_cast<bool>(__builtin_cpu_supports("avx2"));
}

const bool avx2 = has_avx2();

void fill_mark(unsigned char *bottom) {
    if (avx2) {
        fill_avx2(bottom);
    } else {
        fill_baseline(bottom);
    }
}

bool mark_intact(const unsigned char *mark) {
    return avx2 ? intact_avx2(mark) : intact_baseline(mark);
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

// A thread that calls exit: the exit handlers and stdio's final flush would
// run over whatever its overflow damaged. Registered last by thread_libinit,
// so it runs before the library's other exit handlers.
void check_at_exit() {
    if (overflowed(stack_pointer(), 0)) {
        report_overflow();
    }
}

#if !defined(VELKTHREAD_ASAN)

// Where the handler runs: a thread that overflowed faults with its stack
// pointer in memory that cannot take a signal frame. Enough for the
// processor's largest register state; in the library's data, so it costs
// nothing until a signal arrives.
alignas(64) unsigned char alternate_stack[64 * 1024];

// The fatal signals an overflow causes: a fault on what lies below the stack,
// or on what the damage left (a wild return address, a pointer); and
// malloc's abort when it finds its heap damaged. Each is a signal whose
// default action ends the process with a core dump.
constexpr int watched_signals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

// Installed with SA_RESETHAND: the default action is back by the time it
// runs, so a signal that is not an overflow ends the process exactly as it
// would have without the library. A fault recurs when the faulting
// instruction runs again on return; a signal that was sent (kill, raise,
// abort) is sent again, and arrives once the handler returns.
void on_fatal_signal(int signal, siginfo_t *info, void *context) {
    const auto *interrupted = static_cast<const ucontext_t *>(context);
    // Only a fault the processor raised names an address (si_addr); a signal
    // that was sent names its sender in the same bytes.
    const bool fault = (signal == SIGSEGV || signal == SIGBUS) && info->si_code > 0;
    const auto fault_address = fault ? reinterpret_cast<std::uintptr_t>(info->si_addr) : 0;
    if (kernel_thread::on_library_thread() &&
        overflowed(static_cast<std::uintptr_t>(interrupted->uc_mcontext.gregs[REG_RSP]), fault_address)) {
        report_overflow();
    }
    if (info->si_code <= 0) {
        raise(signal);
    }
}

// Only where the program left the default action: a handler of its own, or
// an ignored signal, stays as it is.
void watch(int signal) {
    struct sigaction current {};
    if (sigaction(signal, nullptr, &current) != 0 || (current.sa_flags & SA_SIGINFO) != 0 ||
        current.sa_handler != SIG_DFL) {
        return;
    }
    struct sigaction ours {};
    ours.sa_sigaction = on_fatal_signal;
    sigemptyset(&ours.sa_mask);
    ours.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    sigaction(signal, &ours, nullptr);
}

#endif

}  // namespace

void write_stack_mark(void *bottom) {
    fill_mark(static_cast<unsigned char *>(bottom));
}

// A thread with a guard below its stack whose stack pointer is below the
// stack has frames that jumped over the guard (the main thread's bottom is
// 0). One without must keep its frames above its mark, with room to switch.
void check_stack() {
    const unsigned char *mark = running_stack_mark;
    if (mark == nullptr) {
        if (stack_pointer() < running_stack_bottom) {
            report_overflow();
        }
        return;
    }
    if (stack_pointer() < reinterpret_cast<std::uintptr_t>(mark) + stack_mark_size + switch_headroom ||
        !mark_intact(mark)) {
        report_overflow();
    }
}

void check_ended_stack() {
    if (running_stack_mark != nullptr && !mark_intact(running_stack_mark)) {
        report_overflow();
    }
    running_stack_bottom = 0;
    running_stack_mark = nullptr;
}

bool overflowed(std::uintptr_t sp, std::uintptr_t fault_address) {
    if (running_stack_bottom == 0) {
        return false;  // the main thread runs, or the scheduler after a thread ended
    }
    const unsigned char *mark = running_stack_mark;
    if (mark != nullptr && !mark_intact(mark)) {
        return true;
    }
    if (mark == nullptr &&
        fault_address - (running_stack_bottom - thread_stacks::guard_size) < thread_stacks::guard_size) {
        return true;  // a fault in the guard: some frame reached below the stack
    }
    // The scheduler runs on a stack of its own, which may lie anywhere below.
    const auto scheduler_bottom = reinterpret_cast<std::uintptr_t>(bigbrother.uc_stack.ss_sp);
    const bool scheduler_executes = sp - scheduler_bottom < bigbrother.uc_stack.ss_size;
    const std::uintptr_t usable =
        mark != nullptr ? running_stack_bottom + stack_mark_size : running_stack_bottom;
    return !scheduler_executes && sp < usable;
}

void report_overflow() {
    char message[64] = "error: thread stack overflow in thread ";
    std::size_t length = std::strlen(message);
    // The context's number, as the event log and the gdb extension give it:
    // 2 for the first thread created.
    char digits[24];
    std::size_t count = 0;
    for (unsigned long n = running_number; count == 0 || n != 0; n /= 10) {
        digits[count++] = static_cast<char>('0' + n % 10);
    }
    while (count > 0) {
        message[length++] = digits[--count];
    }
    message[length++] = '\n';
    [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, message, length);  // nothing to do if not
    _exit(1);
}

void watch_for_overflow() {
    std::atexit(check_at_exit);
#if !defined(VELKTHREAD_ASAN)
    // An alternate stack for the handler, unless the program gave this
    // kernel thread one of its own.
    stack_t current{};
    if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) != 0) {
        stack_t ours{};
        ours.ss_sp = alternate_stack;
        ours.ss_size = sizeof alternate_stack;
        sigaltstack(&ours, nullptr);
    }
    for (const int signal : watched_signals) {
        watch(signal);
    }
#endif
}

}  // namespace stack_guard
