// A stand-in for a shared library that no program may load: the tests plant
// copies of it, under the name of each library a program needs, in the
// program's working directory. Were the loader to take one, its constructor
// would say so on standard error, or the program would fail for want of the
// real library's symbols: either way the run's transcript would change.
#include <unistd.h>

__attribute__((constructor)) static void announce(void) {
    static const char message[] = "decoy loaded from the working directory\n";
    (void)!write(STDERR_FILENO, message, sizeof message - 1);
}
