/* Frames that take much of a thread's stack and write almost none of it, as
 * a program's large local array does that it never writes, or writes from
 * its start only: each writes the lowest byte of its array (the one furthest
 * down the stack), notes where in large_frame_lowest, and returns. In C, as a
 * learner writes them, and since C++ has no variable-length arrays. */
#ifndef VELKTHREAD_TESTS_LARGE_FRAMES_H
#define VELKTHREAD_TESTS_LARGE_FRAMES_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The address of the lowest byte the last of these frames wrote. */
extern uintptr_t large_frame_lowest;

/* Bytes of large_array_frame's array. */
#define LARGE_ARRAY_BYTES (48 * 1024)

/* A local array of LARGE_ARRAY_BYTES, a frame of fixed size. */
void large_array_frame(void);

/* An array of `bytes` from alloca. */
void alloca_frame(size_t bytes);

/* A variable-length array of `bytes`. */
void vla_frame(size_t bytes);

#ifdef __cplusplus
}
#endif

#endif /* VELKTHREAD_TESTS_LARGE_FRAMES_H */
