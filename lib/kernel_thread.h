// The one kernel thread the library runs on. Internal to the library.
//
// Every context of a program runs on the kernel thread that called
// thread_libinit: the library's state, the stdout buffer it flushes and the
// stacks it switches between belong to that kernel thread. A call from any
// other (a thread of pthread_create, say) would run the library's state from
// two processors at once and switch onto a stack that another one is using.
// So each call checks first, with one test of a thread-local flag, that it
// runs on the library's kernel thread; a call from another, or before
// thread_libinit, ends the process with a message on standard error.
#ifndef VELKTHREAD_KERNEL_THREAD_H
#define VELKTHREAD_KERNEL_THREAD_H

namespace kernel_thread {

// True on the kernel thread that called thread_libinit. Initial-exec: read
// with one instruction, as the library is loaded with the program.
[[gnu::visibility("hidden"),
  gnu::tls_model("initial-exec")]] extern constinit thread_local bool is_library_thread;

inline bool on_library_thread() {
    return is_library_thread;
}

// thread_libinit: makes the calling kernel thread the library's, unless
// thread_libinit has run before (on any kernel thread): then false.
bool claim();

// Ends the process for `call` (a library call's name) made on a kernel
// thread that is not the library's: "error: CALL: ..." on standard error and
// status 1. From another kernel thread, with _exit: the library's kernel
// thread may be running, and exit's handlers and stdio's flush would run
// beside it over state that is its own.
[[noreturn, gnu::cold]] void refuse(const char *call);

// First thing in every library call.
inline void check(const char *call) {
    if (!is_library_thread) [[unlikely]] {
        refuse(call);
    }
}

}  // namespace kernel_thread

#endif  // VELKTHREAD_KERNEL_THREAD_H
