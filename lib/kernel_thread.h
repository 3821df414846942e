// Where a library call comes from. Internal to the library.
//
// Every context of a program runs on the kernel thread that called
// thread_libinit: the library's state, the stdout buffer it flushes and the
// stacks it switches between belong to that kernel thread. A call from any
// other (a thread of pthread_create, say) would run the library's state from
// two processors at once and switch onto a stack that another one is using.
//
// On that kernel thread, the library's code and the program's take turns:
// a call runs the library until it returns, and in between the scheduler
// runs, on the way from one context to the next. Of the program's code, the
// library calls only the threads' entry functions, which run as the
// program's, and stdio's and malloc's, which do not call the library; so a
// call that comes while the library's code is executing was made by code
// that interrupted it: a signal handler (a student's "preemption" on
// SIGALRM, say). It would run over state that the interrupted code had half
// changed, a queue half linked, a stdout buffer half written.
//
// So each call checks first, with one test of a thread-local byte, that it
// comes from the program's code on the library's kernel thread, and marks
// the library's code as executing until it returns; a call from anywhere
// else ends the process with a message on standard error. That costs each
// call two stores beside the test it made before. A signal handler that
// interrupts the program's own code is not told apart: the call it makes
// comes, as far as the library can tell, from the program.
#ifndef VELKTHREAD_KERNEL_THREAD_H
#define VELKTHREAD_KERNEL_THREAD_H

#include "tool_hooks.h"

namespace kernel_thread {

// What the kernel thread that reads it executes, for the library.
enum class executing : unsigned char {
    not_the_librarys,  // a kernel thread the library does not run on (any, before thread_libinit)
    program,           // the library's kernel thread, in the program's code
    library,           // the library's kernel thread, in a call or the scheduler
};

// Initial-exec: read and written with one instruction each, as the library
// is loaded with the program.
[[gnu::visibility("hidden"), gnu::tls_model("initial-exec")]] extern constinit thread_local executing now;

VELKTHREAD_NO_TSAN_FRAME inline bool on_library_thread() {
    return now != executing::not_the_librarys;
}

// thread_libinit: makes the calling kernel thread the library's, unless
// thread_libinit has run before (on any kernel thread): then false.
bool claim();

// Ends the process for `call` (a library call's name) made from anywhere but
// the program's code on the library's kernel thread: "error: CALL: ..." on
// standard error and status 1. With _exit but for a call before
// thread_libinit: exit's handlers and stdio's flush would run over state the
// interrupted library call, or another kernel thread, is using.
[[noreturn, gnu::cold]] void refuse(const char *call);

// The signal fences keep the compiler from moving the library's reads and
// writes of its state across the marks: a signal handler may read the mark
// between any two instructions. (They emit no instruction. The compiler's
// rather than std::atomic_signal_fence, which an unoptimised build would
// export from the library.) The marks are the library's own memory, written
// outside its sections: unseen by ThreadSanitizer.

// First thing in every library call.
VELKTHREAD_NO_TSAN_FRAME inline void enter(const char *call) {
    if (now != executing::program) [[unlikely]] {
        refuse(call);
    }
    now = executing::library;
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
}

// Last thing in every library call, and where a thread's entry function is
// called: the program's code executes from here.
VELKTHREAD_NO_TSAN_FRAME inline void leave() {
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
    now = executing::program;
}

// Where a thread's entry function has returned: the library's code executes
// again, on the way to the scheduler.
VELKTHREAD_NO_TSAN_FRAME inline void back_in_library() {
    now = executing::library;
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
}

}  // namespace kernel_thread

#endif  // VELKTHREAD_KERNEL_THREAD_H
