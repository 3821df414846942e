// Where a library call comes from (kernel_thread.h).
#include "kernel_thread.h"

#include <unistd.h>

#include <cstddef>
#include <cstdlib>

namespace kernel_thread {

constinit thread_local executing now = executing::not_the_librarys;

namespace {

// Set once, by the first thread_libinit; read from any kernel thread, so
// always atomically. (The compiler's atomics rather than std::atomic, whose
// operators an unoptimised build would export from the library.)
bool claimed = false;

// "error: CALL: REASON" and a newline, in one write, so that it stays one
// line beside what other kernel threads write. (Copied by hand: the
// standard library's algorithms, instantiated in an unoptimised build, would
// be exported from the library.)
void write_error(const char *call, const char *reason) {
    char line[256];
    std::size_t length = 0;
    const char *const parts[] = {"error: ", call, ": ", reason, "\n"};
    for (const char *part : parts) {
        for (; *part != '\0' && length < sizeof line; part++) {
            line[length++] = *part;
        }
    }
    [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, line, length);  // nothing to do if not
}

}  // namespace

bool claim() {
    if (__atomic_exchange_n(&claimed, true, __ATOMIC_SEQ_CST)) {
        return false;
    }
    now = executing::program;
    return true;
}

void refuse(const char *call) {
    if (now == executing::library) {
        write_error(call, "called while the library was running, as from a signal handler");
        _exit(1);
    }
    if (!__atomic_load_n(&claimed, __ATOMIC_SEQ_CST)) {
        write_error(call, "called before thread_libinit");
        std::exit(1);
    }
    write_error(call, "called on a kernel thread other than the one that called thread_libinit");
    _exit(1);
}

}  // namespace kernel_thread
