// What the library needs of the machine it runs on. Internal to the library.
//
// velkthread runs on x86-64 Linux with glibc and nowhere else: the stack
// check reads the stack pointer, the prefetches read glibc's x86-64 layout
// of ucontext_t (its saved registers, its floating-point area), and the gdb
// extension reads the same layout. Elsewhere the build stops here, with this
// reason. (A static check rather than #error, so that cppcheck, which knows
// no compiler's predefined macros, still reads the files that include it.)
#ifndef VELKTHREAD_PLATFORM_H
#define VELKTHREAD_PLATFORM_H

#include <features.h>  // defines __GLIBC__

namespace velkthread {

#if defined(__x86_64__) && defined(__GLIBC__) && defined(__linux__)
inline constexpr bool built_for_x86_64_glibc = true;
#else
inline constexpr bool built_for_x86_64_glibc = false;
#endif
static_assert(built_for_x86_64_glibc, "velkthread builds only for x86-64 Linux with glibc");

}  // namespace velkthread

#endif  // VELKTHREAD_PLATFORM_H
