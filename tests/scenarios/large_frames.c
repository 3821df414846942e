/* The large frames of large_frames.h. Each is a function of its own, never
 * inlined, so that its frame is the array's. */
#include "large_frames.h"

#include <alloca.h>

uintptr_t large_frame_lowest = 0;

__attribute__((noinline)) void large_array_frame(void) {
    volatile char array[LARGE_ARRAY_BYTES];
    array[0] = 1;
    /* cppcheck-suppress danglingLifetime ; an address, never read through */
    large_frame_lowest = (uintptr_t)&array[0];
}

__attribute__((noinline)) void alloca_frame(size_t bytes) {
    /* cppcheck-suppress allocaCalled ; the frame alloca makes is the point */
    volatile char *array = alloca(bytes);
    array[0] = 1;
    /* cppcheck-suppress danglingLifetime ; an address, never read through */
    large_frame_lowest = (uintptr_t)&array[0];
}

__attribute__((noinline)) void vla_frame(size_t bytes) {
    volatile char array[bytes];
    array[0] = 1;
    /* cppcheck-suppress danglingLifetime ; an address, never read through */
    large_frame_lowest = (uintptr_t)&array[0];
}
