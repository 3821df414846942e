// Programs for the event log's tests (event_logs_test.py) that no transcript
// table can hold: one that never ends, and one that runs another velkthread
// program through system(), which inherits VELKTHREAD_EVENTS.
//
//   log_scenarios forever                       two threads yielding forever
//   log_scenarios runs_another PROGRAM [ARG...] a thread runs the program
//   log_scenarios hand_offs ROUNDS              two threads handing a lock
//                                               and waking each other
//   log_scenarios sizes                         sizeof(lock_t), sizeof(cond_t)
//                                               as a program sees them
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "velkthread.h"

namespace {

void yield_forever(void * /*unused*/) {
    for (;;) {
        thread_yield();
    }
}

void forever() {
    thread_libinit();
    thread_create(yield_forever, nullptr);
    thread_create(yield_forever, nullptr);
    thread_waitall();
}

// The command line for the shell, each word quoted.
std::string command;

void run_command(void * /*unused*/) {
    std::printf("the thread runs the program\n");
    std::fflush(stdout);  // before the program's own output
    const int status = std::system(command.c_str());
    std::printf("system returned %d\n", status);
}

void runs_another(int count, char **words) {
    for (int i = 0; i < count; i++) {
        command += i == 0 ? "exec '" : " '";
        for (const char *c = words[i]; *c != '\0'; c++) {
            command += *c == '\'' ? std::string("'\\''") : std::string(1, *c);
        }
        command += "'";
    }
    thread_libinit();
    thread_create(run_command, nullptr);
    std::printf("waitall returned %d\n", thread_waitall());
}

lock_t baton;
cond_t turn;
int rounds = 0;

// Each round: wake the other, let it block on the lock, then hand the lock
// to it while going to sleep, until the other wakes this one.
void pass_the_baton(void * /*unused*/) {
    for (int i = 0; i < rounds; i++) {
        thread_lock(&baton);
        thread_signal(&turn);
        thread_yield();
        thread_wait(&baton, &turn);
        thread_unlock(&baton);
    }
    thread_signal(&turn);  // the other's last wait
}

void hand_offs(const char *count) {
    rounds = std::atoi(count);
    thread_libinit();
    thread_lock_init(&baton);
    thread_cond_init(&turn);
    thread_create(pass_the_baton, nullptr);
    thread_create(pass_the_baton, nullptr);
    std::printf("waitall returned %d\n", thread_waitall());
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 2 && std::strcmp(argv[1], "forever") == 0) {
        forever();
        return 0;
    }
    if (argc >= 3 && std::strcmp(argv[1], "runs_another") == 0) {
        runs_another(argc - 2, argv + 2);
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "sizes") == 0) {
        std::printf("%zu %zu\n", sizeof(lock_t), sizeof(cond_t));
        return 0;
    }
    if (argc == 3 && std::strcmp(argv[1], "hand_offs") == 0) {
        hand_offs(argv[2]);
        return 0;
    }
    std::fprintf(stderr,
                 "usage: log_scenarios forever | runs_another PROGRAM [ARG...] | hand_offs ROUNDS | sizes\n");
    return 2;
}
