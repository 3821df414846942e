// Programs for the event log's tests (event_logs_test.py) that no transcript
// table can hold: one that never ends, one that runs another velkthread
// program through system(), which inherits VELKTHREAD_EVENTS, and runs as
// long as the test needs, killed where it needs.
//
//   log_scenarios forever                       two threads yielding forever
//   log_scenarios runs_another PROGRAM [ARG...] a thread runs the program
//   log_scenarios hand_offs ROUNDS              two threads handing a lock
//                                               and waking each other
//   log_scenarios turns TURNS                   two threads yielding TURNS
//                                               times each
//   log_scenarios killed_after TURNS            the same, killed (SIGKILL) by
//                                               the first thread after its
//                                               last turn, before the end
//   log_scenarios killed_growing CALL           two threads yielding, killed
//                                               as soon as the CALL-th
//                                               pwritev returns
//   log_scenarios killed_inside_growing CALL    the same, halfway through it
//   log_scenarios truncated_growing CALL        two threads yielding, their
//                                               log emptied (as `: > log`
//                                               would) just before the
//                                               CALL-th pwritev
//   log_scenarios sizes                         sizeof(lock_t), sizeof(cond_t)
//                                               as a program sees them
#include <dlfcn.h>
#include <sys/uio.h>
#include <unistd.h>

#include <csignal>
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

long turns = 0;
long killed_after = 0;  // 0: not killed

void take_turns(void * /*unused*/) {
    for (long taken = 1; taken <= turns; taken++) {
        thread_yield();
        if (taken == killed_after) {
            std::raise(SIGKILL);
        }
    }
}

void take_turns_with(long count) {
    turns = count;
    thread_libinit();
    thread_create(take_turns, nullptr);
    thread_create(take_turns, nullptr);
    std::printf("waitall returned %d\n", thread_waitall());
}

// The pwritev calls still to let through before the one that kills the
// program (0: none kills it), and whether that one writes half of what it
// is given first, or all of it; or, with `truncate_instead`, empties the
// file first and then lets the call through.
long calls_before_kill = 0;
bool kill_halfway = false;
bool truncate_instead = false;

}  // namespace

// Seen before the C library's, by the library too: the file of its event
// log grows by pwritev, and no other call of these programs makes one.
// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name): the C library's names are reserved
extern "C" ssize_t pwritev(int descriptor, const iovec *vector, int count, off_t offset) {
    using call = ssize_t (*)(int, const iovec *, int, off_t);
    static const auto next = reinterpret_cast<call>(dlsym(RTLD_NEXT, "pwritev"));
    if (calls_before_kill == 0 || --calls_before_kill > 0) {
        return next(descriptor, vector, count, offset);
    }
    if (truncate_instead) {
        const bool emptied = ftruncate(descriptor, 0) == 0;
        return emptied ? next(descriptor, vector, count, offset) : -1;
    }
    next(descriptor, vector, kill_halfway ? count / 2 : count, offset);
    std::raise(SIGKILL);
    return -1;
}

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
    if (argc == 3 && std::strcmp(argv[1], "turns") == 0) {
        take_turns_with(std::atol(argv[2]));
        return 0;
    }
    if (argc == 3 && std::strcmp(argv[1], "killed_after") == 0) {
        killed_after = std::atol(argv[2]);
        take_turns_with(killed_after + 1);
        std::fprintf(stderr, "log_scenarios: not killed\n");
        return 3;
    }
    if (argc == 3 &&
        (std::strcmp(argv[1], "killed_growing") == 0 || std::strcmp(argv[1], "killed_inside_growing") == 0)) {
        calls_before_kill = std::atol(argv[2]);
        kill_halfway = std::strcmp(argv[1], "killed_inside_growing") == 0;
        take_turns_with(1000000);
        std::fprintf(stderr, "log_scenarios: not killed: the log grew fewer times than that\n");
        return 3;
    }
    if (argc == 3 && std::strcmp(argv[1], "truncated_growing") == 0) {
        calls_before_kill = std::atol(argv[2]);
        truncate_instead = true;
        take_turns_with(1000000);
        return 0;
    }
    std::fprintf(
        stderr,
        "usage: log_scenarios forever | runs_another PROGRAM [ARG...] | hand_offs ROUNDS | turns TURNS |\n"
        "       killed_after TURNS | killed_growing CALL | killed_inside_growing CALL | sizes\n");
    return 2;
}
