// Scenarios for threads that use their stacks up to the limit and past it,
// and for faults of a program's own, each in a process of its own. Built
// twice, optimised and not, since the frames that an overflow writes differ;
// both linked for lazy binding, as most programs are.
//
// Each overflow scenario is played as it is, where every stack has its
// guard, and most also with the memory mappings used up first (NAME_without
// _guard), where the kernel refuses every guard and each stack keeps the mark
// alone. Most first let one thread end: without guards its stack is freed,
// and then every stack comes from the heap, each above the ones made before
// it, so that a thread that goes past the bottom of its stack writes into its
// own record and then into the top of the stack of the thread created before
// it.
#include <alloca.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "large_frames.h"
#include "mappings.h"
#include "scenario.h"
#include "stack_guard.h"
#include "thread_stacks.h"
#include "velkthread.h"

namespace {

// The lowest bytes of a stack without a guard hold the library's mark, which
// no frame may reach.
constexpr std::uintptr_t mark_bytes = stack_guard::stack_mark_size;
constexpr std::uintptr_t kib = 1024;

std::uintptr_t stack_bottom() {
    return reinterpret_cast<std::uintptr_t>(thread_stacks::stack_bottom(running->uc_stack));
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

// Uses all of its stack but the mark and 4 KiB, for the frames of the yield
// it makes there (more than a thousand bytes under the sanitizers).
void use_nearly_all(void *arg) {
    descend(arg, fill_down_to, stack_bottom() + mark_bytes + 4 * kib, thread_yield);
}

// Reaches halfway into the mark, comes back and yields.
void touch_mark_and_yield(void *arg) {
    descend(arg, plain_down_to, stack_bottom() + mark_bytes / 2, do_nothing);
    thread_yield();
}

cond_t C;

// The process's first call of thread_signal, which the dynamic linker binds
// on the way: its resolver runs first, on this stack, with more than 1 KiB
// of it on any x86-64 processor (it saves the processor's vector registers).
void signal_for_the_first_time() {
    thread_signal(&C);
}

// Stops 512 bytes above the mark, calls a function of the library for the
// first time there, comes back and ends.
void first_call_above_mark(void *arg) {
    descend(arg, plain_down_to, stack_bottom() + mark_bytes + 512, signal_for_the_first_time);
}

// Goes 64 KiB past the bottom in plain calls.
void recurse_past_mapping(void *arg) {
    descend(arg, plain_down_to, stack_bottom() - 64 * kib, do_nothing);
}

// Goes 1 KiB past the bottom, and aborts there.
void overflow_and_abort(void *arg) {
    descend(arg, fill_down_to, stack_bottom() - kib, std::abort);
}

void beside_parked_victim(void (*entry)(void *)) {
    thread_create(parked_victim, name_arg("V"));
    thread_create(entry, name_arg("O"));
    report_waitall();
}

void overflow_yields() {
    settle_allocator();
    beside_parked_victim(overflow_and_yield);
}

void overflow_returns() {
    settle_allocator();
    beside_parked_victim(overflow_and_return);
}

void deep_recursion() {
    settle_allocator();
    beside_parked_victim(recurse_and_yield);
}

// The yield's call of thread_yield is bound before T gets deep (the main
// thread yields first, with nothing ready), so that only the yield's own
// frames lie below T's.
void nearly_full_stack() {
    settle_allocator();
    thread_yield();
    thread_create(use_nearly_all, name_arg("T"));
    thread_create(say_name, name_arg("U"));
    report_waitall();
}

// U is ready, so that T's yield gives up the processor.
void mark_touched_then_yields() {
    settle_allocator();
    thread_create(touch_mark_and_yield, name_arg("T"));
    thread_create(say_name, name_arg("U"));
    report_waitall();
}

// Between V's stack and O's record lies a block of 16 KiB, more than the
// resolver needs on any processor, so that what it writes below O's stack
// is O's own record and that block, which nobody reads. (Volatile, so that
// the compiler keeps the allocation.)
void *volatile between = nullptr;

void first_call_near_mark() {
    settle_allocator();
    thread_cond_init(&C);
    thread_create(parked_victim, name_arg("V"));
    between = std::malloc(16 * kib);
    thread_create(first_call_above_mark, name_arg("O"));
    report_waitall();
    std::free(between);
}

// In a fresh process: T's stack is the newest mapping, with nothing mapped
// below its block, so going 64 KiB past its bottom faults even where the
// block has no guard.
void overflow_faults() {
    thread_libinit();
    thread_create(recurse_past_mapping, name_arg("T"));
    report_waitall();
}

void overflow_then_abort() {
    settle_allocator();
    thread_create(overflow_and_abort, name_arg("T"));
    report_waitall();
}

// ---- Frames that leave most of their bytes unwritten -------------------------
//
// Each stops 2 KiB above the bottom, where its next frame takes far more
// than that and writes only the lowest of its bytes, well below the bottom,
// above which it leaves the mark unwritten.

void near_bottom(void *arg, void (*frame)()) {
    descend(arg, plain_down_to, stack_bottom() + 2 * kib, frame);
}

// A conversion, so that the compiler keeps the call: formatted into a buffer
// of 8 KiB in the frame of a call on an unbuffered stream.
void print_number() {
    std::printf("%d frames down\n", 2);
}

void print_number_to_stderr() {
    std::fprintf(stderr, "%d frames down\n", 2);
}

void large_array() {
    large_array_frame();
}

constexpr std::size_t small_array_bytes = 8 * kib;

void alloca_array() {
    alloca_frame(small_array_bytes);
}

void vla() {
    vla_frame(small_array_bytes);
}

void print_near_bottom(void *arg) {
    near_bottom(arg, print_number);
}

void print_to_stderr_near_bottom(void *arg) {
    near_bottom(arg, print_number_to_stderr);
}

void large_array_near_bottom(void *arg) {
    near_bottom(arg, large_array);
}

void alloca_near_bottom(void *arg) {
    near_bottom(arg, alloca_array);
}

void vla_near_bottom(void *arg) {
    near_bottom(arg, vla);
}

// Students make stdout unbuffered to see their lines in order: printf then
// formats into its frame, as fprintf to stderr always does.
void unbuffered_printf_near_bottom() {
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    settle_allocator();
    beside_parked_victim(print_near_bottom);
}

void stderr_fprintf_near_bottom() {
    settle_allocator();
    beside_parked_victim(print_to_stderr_near_bottom);
}

void large_array_below_bottom() {
    settle_allocator();
    beside_parked_victim(large_array_near_bottom);
}

void alloca_below_bottom() {
    settle_allocator();
    beside_parked_victim(alloca_near_bottom);
}

void vla_below_bottom() {
    settle_allocator();
    beside_parked_victim(vla_near_bottom);
}

// 96 KiB from alloca, more than the whole guard, left unwritten: the yield
// made from under it is the first the library sees of it. The stacks come
// from the heap, so that the yield's frames below the guard land in memory
// that can be written (what lies below O's block: its record, and the top of
// V's stack, below V's frames) and fault nowhere.
constexpr std::size_t beyond_guard_bytes = 96 * kib;

// The array's address is known to the world before the yield, so that no
// compiler makes the array after it.
void *volatile array_under_yield = nullptr;

void yield_from_under_array() {
    // cppcheck-suppress allocaCalled ; the frame alloca makes is the point
    array_under_yield = alloca(beyond_guard_bytes);
    thread_yield();
}

void yield_beyond_guard_near_bottom(void *arg) {
    near_bottom(arg, yield_from_under_array);
}

void yield_beyond_guard() {
    serve_stacks_from_heap();
    settle_allocator();
    beside_parked_victim(yield_beyond_guard_near_bottom);
}

// ---- Guards refused ------------------------------------------------------------

// Plays a scenario with every guard refused.
template <void (*scenario)()>
void without_guard() {
    use_up_mappings();
    scenario();
}

// The scheduler's and the main thread's stacks have no guard, nor has the
// thread that settles the allocator; once the mappings are given back, the
// next one has: O's array, which leaves the mark unwritten, faults in it.
void guard_once_mappings_are_back() {
    const Mappings mappings = use_up_mappings();
    settle_allocator();
    give_back_mappings(mappings);
    beside_parked_victim(large_array_near_bottom);
}

// ---- Faults of the program's own -------------------------------------------

// A store to a page the program mapped with no access: the fault a wild or
// null pointer makes, without undefined behaviour for the sanitizers to
// report first.
void store_to_inaccessible_page() {
    void *page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) {
        std::perror("mmap");
        std::exit(2);
    }
    *static_cast<volatile int *>(page) = 1;
}

void fault_in_thread(void * /*unused*/) {
    store_to_inaccessible_page();
}

void abort_in_thread(void * /*unused*/) {
    std::abort();
}

void fault_in_a_thread() {
    thread_libinit();
    thread_create(fault_in_thread, nullptr);
    report_waitall();
}

void abort_in_a_thread() {
    thread_libinit();
    thread_create(abort_in_thread, nullptr);
    report_waitall();
}

// The same faults in a program that never calls the library: what the
// system does with them.
void fault_without_library() {
    store_to_inaccessible_page();
}

void abort_without_library() {
    std::abort();
}

// A handler the program installed before thread_libinit, which the library
// leaves as it is.
void own_handler(int /*signal*/) {
    const char line[] = "the program's own handler\n";
    [[maybe_unused]] const ssize_t written = write(STDOUT_FILENO, line, sizeof line - 1);
    _exit(3);
}

void own_handler_catches_fault() {
    struct sigaction action {};
    action.sa_handler = own_handler;
    sigemptyset(&action.sa_mask);
    sigaction(SIGSEGV, &action, nullptr);
    fault_in_a_thread();
}

const Scenario scenarios[] = {
    {"overflow_yields", overflow_yields},
    {"overflow_returns", overflow_returns},
    {"deep_recursion", deep_recursion},
    {"nearly_full_stack", nearly_full_stack},
    {"mark_touched_then_yields", mark_touched_then_yields},
    {"first_call_near_mark", first_call_near_mark},
    {"overflow_faults", overflow_faults},
    {"overflow_then_abort", overflow_then_abort},
    {"unbuffered_printf_near_bottom", unbuffered_printf_near_bottom},
    {"stderr_fprintf_near_bottom", stderr_fprintf_near_bottom},
    {"large_array_below_bottom", large_array_below_bottom},
    {"alloca_below_bottom", alloca_below_bottom},
    {"vla_below_bottom", vla_below_bottom},
    {"yield_beyond_guard", yield_beyond_guard},
    {"overflow_yields_without_guard", without_guard<overflow_yields>},
    {"overflow_returns_without_guard", without_guard<overflow_returns>},
    {"deep_recursion_without_guard", without_guard<deep_recursion>},
    {"nearly_full_stack_without_guard", without_guard<nearly_full_stack>},
    {"mark_touched_then_yields_without_guard", without_guard<mark_touched_then_yields>},
    {"first_call_near_mark_without_guard", without_guard<first_call_near_mark>},
    {"overflow_then_abort_without_guard", without_guard<overflow_then_abort>},
    {"guard_once_mappings_are_back", guard_once_mappings_are_back},
    {"fault_in_a_thread", fault_in_a_thread},
    {"abort_in_a_thread", abort_in_a_thread},
    {"fault_without_library", fault_without_library},
    {"abort_without_library", abort_without_library},
    {"own_handler_catches_fault", own_handler_catches_fault},
};

}  // namespace

int main(int argc, char **argv) {
    return play_scenario(argc, argv, scenarios);
}
