// One overflow of a thread's stack, for the sweeps of stack_sweep.py: a
// thread O recurses DEPTH frames of exactly FRAME bytes each and ends in one
// of ten ways, beside parked threads whose stacks may lie below O's. Run
// once per case, in a process of its own.
//
//   stack_probe LAYOUT FRAME DEPTH ENDING
//
// Its standard output says what it saw (the sweep reads it):
//   "O is thread N"                                 O's context number
//   "V: N of 2048 bytes of its buffer changed"      the same for W and P
//   "probe: N bytes below O's stack changed"        see snapshot_below
//   "probe: O's deepest frame at N bytes above the bottom of its stack"
// The last line is printed at exit, so it is missing when the process ends
// some other way. A run that damaged a parked thread or what lies below O's
// stack, or in which O's frames went below its stack, and that still ends
// with status 0 and nothing on standard error (but the line of the
// stderr_print ending), is a silent overflow. O's stack is the STACKSIZE
// bytes at the top of what its uc_stack describes, wherever the library
// puts them.
//
// LAYOUT is where the stacks lie (glibc's malloc gives each block of a
// stack's size a mapping of its own until one such block is freed, and
// serves them from the heap after that; the library keeps the stacks of
// ended threads for the next ones, and the block of one that had no guard,
// or of one more than it keeps, is freed):
//   mapped     in a fresh process: V, then O; O's stack is the newest
//              mapping, with nothing mapped below it;
//   neighbour  in a fresh process: V, O, then W, whose mapping lies right
//              below O's;
//   heap       after the program has freed a block of a stack's size and a
//              thread has ended: V, then O, whose record lies between its
//              stack and V's;
//   reused     the same, after three threads have ended while P, created
//              after them, stays parked: V, O and W take the stacks they
//              left.
// ENDING is what O does at the bottom:
//   yield          calls thread_yield there;
//   return_yield   comes back up, then yields;
//   return_end     comes back up and ends;
//   print          calls printf there, then comes back up and ends;
//   exit           calls exit(0) there;
//   unbuffered_print  the same as print, with stdout unbuffered from the
//                  start (setvbuf _IONBF), so that printf formats into an
//                  8 KiB buffer in its frame;
//   stderr_print   calls fprintf(stderr) there, which does the same;
//   large_array    calls a function with a 48 KiB local array that writes
//                  only its lowest byte, then comes back up and ends;
//   alloca, vla    the same with an 8 KiB array from alloca, or of variable
//                  length (large_frames.h).
// O's deepest frame is, for the last three, the lowest byte the array wrote.
// The program is linked for lazy binding, and nothing calls thread_yield,
// printf, fprintf or exit before O's bottom, so an ending's call there goes
// through the dynamic linker's resolver first (unless LD_BIND_NOW is set).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "large_frames.h"
#include "velkthread.h"

extern "C" {
// The stack pointer at O's deepest frame, written by descend.
std::uintptr_t probe_deepest = 0;

// Recurses depth frames of 16 + below_frame_pointer bytes (a multiple of
// 16) each, every one writing only its return address, the saved frame
// pointer and one word, then calls at_bottom.
void descend(unsigned long depth, unsigned long below_frame_pointer, void (*at_bottom)());
}

// In assembly, so that the frames are exactly this size whatever the compiler.
asm(R"(
    .text
    .p2align 4
    .globl descend
    .type descend, @function
descend:
    push %rbp
    mov %rsp, %rbp
    sub %rsi, %rsp
    mov %rdi, (%rsp)
    test %rdi, %rdi
    jz 1f
    dec %rdi
    call descend
    jmp 2f
1:  mov %rsp, probe_deepest(%rip)
    call *%rdx
2:  leave
    ret
    .size descend, .-descend
)");

namespace {

lock_t parked;              // held by main until O is done: V and W wait for it
lock_t pinned;              // held by main until the end: P waits for it
std::uintptr_t bottom = 0;  // O's stack
std::uintptr_t block = 0;   // where O's uc_stack begins, at or below its stack
// Where memory that nobody may touch ends below O's stack (the library's
// guard, if it has one), or its bottom.
std::uintptr_t inaccessible_below = 0;
unsigned long frame = 0;
unsigned long depth = 0;
std::string_view layout;
std::string_view ending;

void say(const char *text) {
    std::fputs(text, stdout);
}

void say_number(const char *before, long number, const char *after) {
    char line[160];
    std::snprintf(line, sizeof line, "%s%ld%s", before, number, after);
    say(line);
}

void nothing(void * /*unused*/) {}

// Larger than the block of a stack and its guard: freed, it makes malloc
// serve such blocks from the heap. (Volatile, so that the compiler keeps the
// allocation.)
constexpr std::size_t stack_block_bytes = std::size_t{512} * 1024;
void *volatile freed_block = nullptr;

// Fills a buffer near the top of its stack, waits for `parked`, and says how
// much of the buffer changed meanwhile.
void parked_thread(void *arg) {
    const char *name = static_cast<const char *>(arg);
    volatile unsigned char buffer[2048];
    for (volatile unsigned char &byte : buffer) {
        byte = 0x5a;
    }
    thread_lock(&parked);
    long changed = 0;
    for (const volatile unsigned char &byte : buffer) {
        changed += byte != 0x5a ? 1 : 0;
    }
    char before[16];
    std::snprintf(before, sizeof before, "%s: ", name);
    say_number(before, changed, " of 2048 bytes of its buffer changed\n");
    thread_unlock(&parked);
}

void pinned_thread(void *arg) {
    thread_lock(&pinned);
    parked_thread(arg);
    thread_unlock(&pinned);
}

void yield_at_bottom() {
    thread_yield();
}

// A conversion, so that the compiler keeps the call (a plain string would
// become puts) and printf formats with its large frame.
void print_at_bottom() {
    std::printf("O prints %lu frames down\n", depth);
}

void print_to_stderr_at_bottom() {
    std::fprintf(stderr, "O prints %lu frames down\n", depth);
}

constexpr std::size_t small_array_bytes = std::size_t{8} * 1024;

void large_array_at_bottom() {
    large_array_frame();
    probe_deepest = large_frame_lowest;
}

void alloca_at_bottom() {
    alloca_frame(small_array_bytes);
    probe_deepest = large_frame_lowest;
}

void vla_at_bottom() {
    vla_frame(small_array_bytes);
    probe_deepest = large_frame_lowest;
}

void exit_at_bottom() {
    std::exit(0);
}

void stay_at_bottom() {}

// What lies right below O's stack, which nothing but an overflow writes
// while O recurses: what lies in O's block below the stack and what nobody
// may touch (nothing, where the stack is at the start of its block), then
// malloc's header of the block, and below it (unless O's stack is a mapping
// with nothing below it) what is there, O's own record in the heap layout.
// Read before O recurses and again once it is back, or at exit if it never
// comes back; below the block only the header's size when O yields at the
// bottom, since the library then writes O's record and other threads run.
std::vector<unsigned char> below_before;

std::size_t watched_below_block() {
    constexpr std::size_t size_field = 8;
    return layout == "mapped" || ending == "yield" ? size_field : 2048;
}

const unsigned char *below_start() {
    // The size field is the header's upper half.
    return reinterpret_cast<const unsigned char *>(block) - watched_below_block();
}

std::size_t watched_below() {
    return inaccessible_below - reinterpret_cast<std::uintptr_t>(below_start());
}

// The start of the mapping that ends at O's stack's bottom, if nobody may
// read it ("---p" in /proc/self/maps); else the bottom.
std::uintptr_t find_inaccessible_below() {
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        unsigned long start = 0;
        unsigned long end = 0;
        char permissions[5] = {};
        if (std::sscanf(line.c_str(), "%lx-%lx %4s", &start, &end, permissions) == 3 && end == bottom &&
            std::string_view(permissions, 3) == "---") {
            return start;
        }
    }
    return bottom;
}

void snapshot_below() {
    below_before.assign(below_start(), below_start() + watched_below());
}

void note_damage_below() {
    if (below_before.empty()) {
        return;
    }
    long changed = 0;
    for (std::size_t i = 0; i < below_before.size(); i++) {
        changed += below_start()[i] != below_before[i] ? 1 : 0;
    }
    if (changed != 0) {
        say_number("probe: ", changed, " bytes below O's stack changed\n");
    }
    below_before.clear();
}

// What O does at the bottom, for each ending that does anything there.
struct Ending {
    std::string_view name;
    void (*at_bottom)();
};
constexpr Ending endings[] = {
    {"yield", yield_at_bottom},
    {"return_yield", stay_at_bottom},
    {"return_end", stay_at_bottom},
    {"print", print_at_bottom},
    {"exit", exit_at_bottom},
    {"unbuffered_print", print_at_bottom},
    {"stderr_print", print_to_stderr_at_bottom},
    {"large_array", large_array_at_bottom},
    {"alloca", alloca_at_bottom},
    {"vla", vla_at_bottom},
};

void overflower(void * /*unused*/) {
    block = reinterpret_cast<std::uintptr_t>(running->uc_stack.ss_sp);
    bottom = block + running->uc_stack.ss_size - static_cast<std::uintptr_t>(STACKSIZE);
    inaccessible_below = find_inaccessible_below();
    snapshot_below();
    void (*at_bottom)() = stay_at_bottom;
    for (const Ending &known : endings) {
        if (known.name == ending) {
            at_bottom = known.at_bottom;
        }
    }
    descend(depth, frame - 16, at_bottom);
    note_damage_below();
    if (ending == "return_yield") {
        thread_yield();
    }
}

void report_deepest() {
    if (probe_deepest != 0) {
        note_damage_below();  // if O never came back
        say_number("probe: O's deepest frame at ",
                   static_cast<long>(probe_deepest) - static_cast<long>(bottom),
                   " bytes above the bottom of its stack\n");
    }
}

[[noreturn]] void usage(const char *problem) {
    std::fprintf(
        stderr,
        "stack_probe: %s\n"
        "usage: stack_probe mapped|neighbour|heap|reused 64|80 DEPTH "
        "yield|return_yield|return_end|print|exit|unbuffered_print|stderr_print|large_array|alloca|vla\n",
        problem);
    std::exit(2);
}

unsigned long count(const char *text) {
    char *end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 10);
    if (*text == '\0' || *end != '\0' || value > 100000) {
        usage("DEPTH must be a number of frames, at most 100000");
    }
    return value;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 5) {
        usage("four arguments expected");
    }
    layout = argv[1];
    const std::string_view frame_text = argv[2];
    depth = count(argv[3]);
    ending = argv[4];
    if (layout != "mapped" && layout != "neighbour" && layout != "heap" && layout != "reused") {
        usage("no such layout");
    }
    if (frame_text != "64" && frame_text != "80") {
        usage("FRAME must be 64 or 80");
    }
    frame = frame_text == "64" ? 64 : 80;
    bool known_ending = false;
    for (const Ending &known : endings) {
        known_ending = known_ending || known.name == ending;
    }
    if (!known_ending) {
        usage("no such ending");
    }
    if (ending == "unbuffered_print") {
        std::setvbuf(stdout, nullptr, _IONBF, 0);
    }
    // Registered before the library's own exit handlers, so it runs after
    // them: only if they let the process end normally.
    std::atexit(report_deepest);
    thread_libinit();
    thread_lock_init(&parked);
    thread_lock_init(&pinned);
    thread_lock(&parked);
    thread_lock(&pinned);
    long created = 0;  // threads so far; O's number is 2 + those before it
    if (layout == "heap" || layout == "reused") {
        freed_block = std::malloc(stack_block_bytes);
        std::free(freed_block);
        thread_create(nothing, nullptr);
        created++;
        if (layout == "reused") {
            for (int i = 0; i < 3; i++) {
                thread_create(nothing, nullptr);
            }
            thread_create(pinned_thread, const_cast<char *>("P"));
            created += 4;
        }
        thread_waitall();
    }
    thread_create(parked_thread, const_cast<char *>("V"));
    say_number("O is thread ", 2 + created + 1, "\n");
    thread_create(overflower, nullptr);
    if (layout != "mapped" && layout != "heap") {
        thread_create(parked_thread, const_cast<char *>("W"));
    }
    thread_waitall();
    thread_unlock(&parked);
    thread_waitall();
    thread_unlock(&pinned);
    thread_waitall();
    return 0;
}
