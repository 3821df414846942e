/*
 * Programs for the tests of what a run leaves behind, one scenario per run,
 * named on the command line. Every process a scenario makes is a fork of
 * it, and so carries its command line: a test that puts a marker of its own
 * there finds each one still running by a scan of /proc.
 *
 *   child_prints          threads 0 and 1, created in that order, each fork
 *                         a child that prints "the child of N" and ends
 *                         with status 5, wait for it, yield, and print
 *                         "N again"; the program ends with status 0
 *   prints_itself         the same lines, each thread printing its child's
 *                         line itself
 *   leaves MARKER FIFO    leaves a child and a daemon (a double fork and
 *                         setsid, its standard streams on /dev/null) that
 *                         never end, then runs threads 0 and 1, which note
 *                         which ran first and yield once each. It ends when
 *                         thread 0 ran first; when thread 1 did, it writes
 *                         its pid on a line to FIFO and waits for good.
 *                         MARKER is the test's.
 *   leaves_late MARKER FIFO
 *                         runs threads 0 and 1, which yield once each;
 *                         the one that runs second, when it is thread 0,
 *                         leaves a child and a daemon, writes its pid on
 *                         a line to FIFO and waits for good: a run the
 *                         explorer forks where its schedule branches
 *   stays MARKER FIFO     sets up the library, leaves a child and a daemon
 *                         as leaves does, writes its pid on a line to FIFO
 *                         and waits for good
 *   stops MARKER FIFO     stays, but stopped (SIGSTOP) once it has written
 *                         its pid
 */
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <velkthread.h>

static intptr_t first_to_run = -1;

static void forks_a_child(void *arg) {
    intptr_t number = (intptr_t)arg;
    fflush(stdout); /* or the child would print again what waits in the buffer */
    pid_t child = fork();
    if (child == 0) {
        printf("the child of %ld\n", (long)number);
        fflush(stdout);
        _exit(5);
    }
    waitpid(child, NULL, 0);
    thread_yield();
    printf("%ld again\n", (long)number);
}

static void prints_itself(void *arg) {
    intptr_t number = (intptr_t)arg;
    printf("the child of %ld\n", (long)number);
    thread_yield();
    printf("%ld again\n", (long)number);
}

static void run_two(void (*body)(void *)) {
    thread_libinit();
    thread_create(body, (void *)(intptr_t)0);
    thread_create(body, (void *)(intptr_t)1);
    thread_waitall();
}

static _Noreturn void wait_for_good(void) {
    for (;;) {
        pause();
    }
}

/* A child that is left behind when the program ends, and a daemon: the
   child of a child that starts a session of its own and ends at once. */
static void leave_a_child_and_a_daemon(void) {
    if (fork() == 0) {
        wait_for_good();
    }
    pid_t starter = fork();
    if (starter == 0) {
        setsid();
        if (fork() == 0) {
            int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
            wait_for_good();
        }
        _exit(0);
    }
    waitpid(starter, NULL, 0);
}

static void yields_once(void *arg) {
    if (first_to_run < 0) {
        first_to_run = (intptr_t)arg;
    }
    thread_yield();
}

/* Writes this process's pid on a line to fifo, stops itself if asked to,
   and waits for good. */
static int announce_and_wait(const char *fifo, int stop) {
    FILE *told = fopen(fifo, "w");
    if (told == NULL) {
        perror(fifo);
        return 2;
    }
    fprintf(told, "%ld\n", (long)getpid());
    fclose(told);
    if (stop) {
        raise(SIGSTOP);
    }
    wait_for_good();
}

static int leaves(const char *fifo) {
    leave_a_child_and_a_daemon();
    run_two(yields_once);
    return first_to_run == 0 ? 0 : announce_and_wait(fifo, 0);
}

static const char *late_fifo;

static void leaves_when_second(void *arg) {
    if (first_to_run < 0) {
        first_to_run = (intptr_t)arg;
    } else if ((intptr_t)arg == 0) {
        leave_a_child_and_a_daemon();
        announce_and_wait(late_fifo, 0);
    }
    thread_yield();
}

static int leaves_late(const char *fifo) {
    late_fifo = fifo;
    run_two(leaves_when_second);
    return 0;
}

static int stays(const char *fifo, int stop) {
    thread_libinit();
    leave_a_child_and_a_daemon();
    return announce_and_wait(fifo, stop);
}

int main(int argc, char **argv) {
    if (argc == 2 && strcmp(argv[1], "child_prints") == 0) {
        run_two(forks_a_child);
    } else if (argc == 2 && strcmp(argv[1], "prints_itself") == 0) {
        run_two(prints_itself);
    } else if (argc == 4 && strcmp(argv[1], "leaves") == 0) {
        return leaves(argv[3]);
    } else if (argc == 4 && strcmp(argv[1], "leaves_late") == 0) {
        return leaves_late(argv[3]);
    } else if (argc == 4 && strcmp(argv[1], "stays") == 0) {
        return stays(argv[3], 0);
    } else if (argc == 4 && strcmp(argv[1], "stops") == 0) {
        return stays(argv[3], 1);
    } else {
        fprintf(
            stderr,
            "usage: contain_programs child_prints|prints_itself|leaves MARKER FIFO|leaves_late MARKER FIFO|"
            "stays MARKER FIFO|"
            "stops MARKER FIFO\n");
        return 2;
    }
    return 0;
}
