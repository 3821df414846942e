// The memory mappings a process may have (vm.max_map_count) used up, so that
// the kernel refuses the library the guard below every stack it makes from
// then on, as it does in a program with tens of thousands of threads at once.
#ifndef VELKTHREAD_TESTS_MAPPINGS_H
#define VELKTHREAD_TESTS_MAPPINGS_H

#include <sys/mman.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <fstream>

// More mappings than that would take too long to make; the tests skip the
// scenarios that use them up, saying why, on a system that allows more.
inline constexpr long most_mappings_used_up = 262144;

inline long mappings_allowed() {
    long allowed = 0;
    std::ifstream("/proc/sys/vm/max_map_count") >> allowed;
    return allowed;
}

inline bool mappings_can_be_used_up() {
    return mappings_allowed() > 0 && mappings_allowed() <= most_mappings_used_up;
}

// What the library says, once, on standard error, when the kernel refuses a
// guard.
inline const char guard_refused[] =
    "velkthread: the kernel refused a guard page below a thread's stack (mprotect: Cannot allocate "
    "memory), as it does once the process has all the memory mappings vm.max_map_count allows (each "
    "guard takes two): such stacks are checked only by a mark at their bottom, and an overflow that "
    "jumps over the mark may go unseen\n";

// Why a test plays no scenario that uses them up: on a system that allows
// too many, and in a sanitizer build.
inline const char too_many_mappings[] = "vm.max_map_count is above 262144: too many mappings to use up";
inline const char sanitizers_need_mappings[] =
    "the scenario uses up the memory mappings a process may have, and AddressSanitizer needs some of its own";

struct Mappings {
    char *region;
    std::size_t bytes;
};

// Ends the scenario, status 2, with the reason on standard error.
[[noreturn]] inline void cannot_use_up_mappings(const char *why) {
    std::fprintf(stderr, "cannot use up the memory mappings: %s\n", why);
    std::exit(2);
}

// Frees a block larger than a stack's, so that malloc serves the next
// stacks from the heap, each right above the last, rather than each from a
// mapping of its own. (Volatile, so that the compiler keeps the allocation.)
inline void serve_stacks_from_heap() {
    void *volatile large = std::malloc(1 << 20);
    std::free(large);
}

// Makes mappings until the kernel refuses one more: a region without access
// whose every other page is given read access, each such page a mapping of
// its own between two others. Stacks then come from the heap, which grows
// without a new mapping, where a mapping of a stack's own would be one more
// than the kernel allows, and malloc would fail.
inline Mappings use_up_mappings() {
    serve_stacks_from_heap();
    const long allowed = mappings_allowed();
    if (!mappings_can_be_used_up()) {
        cannot_use_up_mappings(too_many_mappings);
    }
    constexpr std::size_t page = 4096;
    const std::size_t pages = 2 * static_cast<std::size_t>(allowed) + 2;
    void *start = mmap(nullptr, pages * page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (start == MAP_FAILED) {
        cannot_use_up_mappings("mmap failed");
    }
    auto *region = static_cast<char *>(start);
    std::size_t next = 1;
    while (next < pages && mprotect(region + next * page, page, PROT_READ) == 0) {
        next += 2;
    }
    if (next >= pages) {
        cannot_use_up_mappings("the kernel allowed more mappings than vm.max_map_count");
    }
    return {region, pages * page};
}

// Gives the mappings back: the library's next stack has its guard again.
inline void give_back_mappings(const Mappings &mappings) {
    munmap(mappings.region, mappings.bytes);
}

#endif  // VELKTHREAD_TESTS_MAPPINGS_H
