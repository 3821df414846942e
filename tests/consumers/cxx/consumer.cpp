// A C++ program built against the installed library through find_package:
// two workers take turns with one lock, holding it across a yield so that
// the second blocks and receives it by hand-off, while a collector sleeps on
// a condition until both are done. It also reads the library's exported
// state.
#include <velkthread.h>

#include <cstdio>

namespace {

lock_t turn;
cond_t done;
int finished = 0;  // workers that have finished their turn

void worker(void *arg) {
    const char *name = static_cast<const char *>(arg);
    thread_lock(&turn);
    std::printf("%s has the lock\n", name);
    thread_yield();
    finished++;
    thread_signal(&done);
    thread_unlock(&turn);
}

void collector(void * /*unused*/) {
    thread_lock(&turn);
    while (finished < 2) {
        thread_wait(&turn, &done);
    }
    std::printf("collector saw %d finished\n", finished);
    thread_unlock(&turn);
}

}  // namespace

int main() {
    thread_libinit();
    std::printf("stacks of %d bytes, debug %d, %d threads\n", STACKSIZE, DEBUG, thread_ctr);
    thread_lock_init(&turn);
    thread_cond_init(&done);
    thread_create(collector, nullptr);
    thread_create(worker, const_cast<char *>("first"));
    thread_create(worker, const_cast<char *>("second"));
    const int result = thread_waitall();
    std::printf("waitall returned %d, %d threads, running is main: %d\n", result, thread_ctr,
                running == master ? 1 : 0);
    return 0;
}
