// The explorer's forks (forks.h): the fork server, the files each run is
// given, and the children a run makes at the choices its job lists.
#include "forks.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "fatal.h"
#include "run_record.h"
#include "tool_hooks.h"

namespace forks {

namespace {

constexpr const char *variable = "VELKTHREAD_FORK_SERVER";

// The explorer starts its server with LD_BIND_NOW at this value, unless the
// user set the variable: the dynamic linker binds the program's functions
// once, in the server, rather than in every run at its first call of each,
// which writes a page the fork shares. The program's run does not see it.
constexpr const char *bind_now = "LD_BIND_NOW";
constexpr const char *explorers_bind_now = "velkthread-fork-server";

// ---- The messages -----------------------------------------------------------------

// A job, as the explorer writes it: this head, then the schedule (not
// ended by a 0), then child_count children.
struct job_head {
    std::uint32_t magic;  // job_magic
    std::uint32_t schedule_length;
    std::uint64_t number;  // the job's, in its replies and its files' names
    std::uint64_t steps;   // VELKTHREAD_STEP_LIMIT's value, or no_step_limit
    std::uint32_t child_count;
    std::uint32_t unused;
};
constexpr std::uint32_t job_magic = 0x316a'6f62;  // "boj1", little endian
constexpr std::uint64_t no_step_limit = UINT64_MAX;
// Bounds on a job: more is no job the explorer sends.
constexpr std::uint32_t most_schedule = 1U << 20;
constexpr std::uint32_t most_children = 1U << 20;

// A choice to make in a child: at choice `index`, `position`. Listed by
// index, then in the order to make them.
struct child {
    std::uint32_t index;
    std::uint32_t position;
};

// A reply: what happened to process `leaf` (0 the job's run, 1, 2, ... its
// children in the order listed) of job `job`.
struct reply {
    std::uint32_t kind;
    std::uint32_t leaf;
    std::uint64_t job;
    std::int64_t value;
};
enum reply_kind : std::uint32_t {
    ready = 1,    // the server waits for jobs; value: its pid
    refused = 2,  // the server will not serve; value: why (refusal)
    started = 3,  // value: the process's pid
    ended = 4,    // value: its wait status
    skipped = 5,  // a child not made; value: why (refusal)
    became = 6,   // the job's run goes on as its last child; value: its pid
};
enum refusal : std::int64_t {
    beyond_the_choice = 1,     // the child's position is not one of the choice's
    processes_of_its_own = 2,  // the program has processes a fork would not carry
    kernel_threads = 3,        // the program runs on more than one kernel thread
    race_detector = 4,         // the library is the race detector's build
};

// The race detector's build is never served: what ThreadSanitizer knows of a
// process (the races it has reported, which it reports once) would pass to
// every fork, and a forked run would report less than a run of its own.
#if defined(VELKTHREAD_TSAN)
constexpr bool servable = false;
#else
constexpr bool servable = true;
#endif

// ---- This process's part ------------------------------------------------------------

int requests = -1;
int replies = -1;
int folder = -1;

std::uint64_t job = 0;
std::uint32_t leaf = 0;

// The children this process makes (none once it is one of them).
child *children = nullptr;
std::uint32_t child_count = 0;
std::uint32_t next_child = 0;
std::uint64_t choices_made = 0;

// The files this process's standard output and error are (1 and 2), which
// it gives its runs and children copies of: a file the program put there
// itself stays as it is. `reader` reads the file.
struct output_file {
    bool known;
    dev_t device;
    ino_t inode;
    int reader;
};
output_file outputs[3] = {};

// The program's signal mask, which a run and a child take back: the server,
// and a process making a child, block every signal, so that no handler of
// the program's runs in them while they wait.
sigset_t program_mask;

[[noreturn]] void cannot(const char *what) {
    std::fprintf(stderr, "velkthread: %s: cannot %s: %s\n", variable, what, std::strerror(errno));
    std::_Exit(1);
}

void send(reply_kind kind, std::uint32_t which, std::int64_t value) {
    const reply message = {kind, which, job, value};
    if (write(replies, &message, sizeof message) != static_cast<ssize_t>(sizeof message)) {
        std::_Exit(1);  // the explorer is gone: so is what this was for
    }
}

// Reads exactly `size` bytes; false at the end of the requests, before any.
bool read_exactly(int from, void *into, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = read(from, static_cast<char *>(into) + got, size - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (got == 0 && n == 0) {
                return false;
            }
            std::fputs("velkthread: VELKTHREAD_FORK_SERVER: a job cut short\n", stderr);
            std::_Exit(1);
        }
        got += static_cast<std::size_t>(n);
    }
    return true;
}

// ---- Processes --------------------------------------------------------------------

// Whether this process has a child of its own (ended or not), which a fork
// would not carry. Its status is left for the program to take.
bool has_children() {
    siginfo_t info = {};
    return waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

// The kernel threads of this process, from /proc (0 when it cannot be read).
long kernel_thread_count() {
    const int stat = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
    char text[1024];
    const ssize_t n = stat >= 0 ? read(stat, text, sizeof text - 1) : -1;
    if (stat >= 0) {
        close(stat);
    }
    if (n <= 0) {
        return 0;
    }
    text[n] = '\0';
    const char *at = std::strrchr(text, ')');
    // After the name: state, ppid, ... num_threads is the 18th field on.
    for (int field = 0; at != nullptr && field < 18; field++) {
        at = std::strchr(at + 1, ' ');
    }
    return at != nullptr ? std::strtol(at + 1, nullptr, 10) : 0;
}

// Kills every process whose parent this one is, found through /proc.
void kill_children() {
    DIR *listing = opendir("/proc");
    if (listing == nullptr) {
        return;
    }
    const pid_t self = getpid();
    while (const dirent *entry = readdir(listing)) {
        char *after = nullptr;
        const long pid = std::strtol(entry->d_name, &after, 10);
        if (pid <= 0 || *after != '\0') {
            continue;
        }
        char path[64];
        std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
        const int stat = ::open(path, O_RDONLY | O_CLOEXEC);
        char text[1024];
        const ssize_t n = stat >= 0 ? read(stat, text, sizeof text - 1) : -1;
        if (stat >= 0) {
            close(stat);
        }
        if (n <= 0) {
            continue;  // it ended while listed
        }
        text[n] = '\0';
        const char *name_end = std::strrchr(text, ')');
        if (name_end != nullptr && std::strtol(name_end + 4, nullptr, 10) == self) {  // ") S PPID"
            kill(static_cast<pid_t>(pid), SIGKILL);
        }
    }
    closedir(listing);
}

// Ends and reaps whatever a run left behind: a child subreaper, this process
// has as its children every process of the run's that outlived its parent.
// Most runs leave nothing: one waitid then says there is no child.
void end_leftovers() {
    for (;;) {
        siginfo_t info = {};
        if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG) != 0) {
            if (errno == EINTR) {
                continue;
            }
            return;  // no child left
        }
        if (info.si_pid == 0) {
            kill_children();
            waitpid(-1, nullptr, 0);
        }
    }
}

// Waits for `pid`, the run or child just made, then ends what it left:
// its wait status.
int wait_for(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    end_leftovers();
    return status;
}

// ---- A run's files ----------------------------------------------------------------

void name_file(char *name, std::size_t size, std::uint32_t which, const char *kind) {
    std::snprintf(name, size, "%llu.%u.%s", static_cast<unsigned long long>(job), which, kind);
}

void note_file(int descriptor, int reader) {
    struct stat facts = {};
    if (fstat(descriptor, &facts) == 0) {
        outputs[descriptor] = {true, facts.st_dev, facts.st_ino, reader};
    }
}

// Copies the file `from` reads, whole, to `to`.
void copy_file(int from, int to, off_t size) {
    loff_t in = 0;
    loff_t out = 0;
    while (in < size) {
        const ssize_t n = copy_file_range(from, &in, to, &out, static_cast<std::size_t>(size - in), 0);
        if (n > 0) {
            continue;
        }
        // A file system that cannot copy in the kernel: by hand.
        char buffer[65536];
        const ssize_t got = pread(from, buffer, sizeof buffer, in);
        if (got <= 0 || pwrite(to, buffer, static_cast<std::size_t>(got), out) != got) {
            cannot("copy its output");
        }
        in += got;
        out += got;
    }
}

// Standard output or error (`descriptor`, 1 or 2), if it is still the file
// this process was given, becomes a file of the run's own (`which`, in the
// job), a copy of it so far, written from where it was.
void give_own_file(int descriptor, std::uint32_t which, const char *kind) {
    struct stat facts = {};
    output_file &given = outputs[descriptor];
    if (!given.known || fstat(descriptor, &facts) != 0 || facts.st_dev != given.device ||
        facts.st_ino != given.inode) {
        return;
    }
    char name[64];
    name_file(name, sizeof name, which, kind);
    const int own = openat(folder, name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (own < 0) {
        cannot("make a file of a run's output");
    }
    const off_t position = lseek(descriptor, 0, SEEK_CUR);
    copy_file(given.reader, own, facts.st_size);
    if (position > 0) {
        lseek(own, position, SEEK_SET);
    }
    dup2(own, descriptor);
    close(given.reader);
    note_file(descriptor, own);  // kept open to read it, for the next copy
}

// Process `which` of the job: has files of its own.
void take_files(std::uint32_t which) {
    leaf = which;
    give_own_file(STDOUT_FILENO, which, "out");
    give_own_file(STDERR_FILENO, which, "err");
    char name[64];
    name_file(name, sizeof name, which, "rec");
    run_record::start_in(folder, name);
}

// The forked process, run `which` of the job, made by `parent`: ends with
// its parent; has files of its own.
void become(std::uint32_t which, pid_t parent) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) {
        std::_Exit(1);  // its parent ended before it could be told to
    }
    take_files(which);
}

// Forks, for the explorer: the child keeps the record, to copy it. The
// caller has blocked every signal, so that none is taken in the child
// before it is set up, nor in the parent while it waits.
pid_t explorers_fork() {
    run_record::explorers_fork = true;
    const pid_t pid = fork();
    run_record::explorers_fork = false;
    if (pid < 0) {
        cannot("fork");
    }
    return pid;
}

// A process that the program forks is none of the explorer's: it makes no
// child, and says nothing to the explorer.
void forget_in_child() {
    if (!run_record::explorers_fork) {
        child_count = 0;
        if (replies >= 0) {
            close(replies);
            replies = -1;
        }
    }
}

// ---- Children ---------------------------------------------------------------------

// Makes child `which` (from 1) of the job's list, at the choice under way:
// returns in the child, true; in this process once the child has ended.
bool make_child(std::uint32_t which) {
    sigset_t all;
    sigset_t mask;
    sigset_t pending;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &mask);
    sigpending(&pending);
    const pid_t parent = getpid();
    const pid_t pid = explorers_fork();
    if (pid == 0) {
        become(which, parent);
        child_count = 0;
        close(replies);
        replies = -1;
        sigprocmask(SIG_SETMASK, &mask, nullptr);
        return true;
    }
    send(started, which, pid);
    const int status = wait_for(pid);
    send(ended, which, status);
    // The child's end is no signal for the program's handler, unless one
    // was waiting already.
    if (sigismember(&pending, SIGCHLD) == 0) {
        sigset_t child_ended;
        sigemptyset(&child_ended);
        sigaddset(&child_ended, SIGCHLD);
        const timespec now = {};
        while (sigtimedwait(&child_ended, nullptr, &now) > 0) {
        }
    }
    sigprocmask(SIG_SETMASK, &mask, nullptr);
    return false;
}

// Goes on as child `which`, the job's last: its run would end here, so it
// takes the child's place rather than fork it and wait. What its children
// left has ended with each; it is a subreaper no longer, as a plain run is
// none.
void go_on_as(std::uint32_t which) {
    sigset_t all;
    sigset_t mask;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &mask);
    send(became, which, getpid());
    prctl(PR_SET_CHILD_SUBREAPER, 0);
    take_files(which);
    child_count = 0;
    close(replies);
    replies = -1;
    sigprocmask(SIG_SETMASK, &mask, nullptr);
}

// ---- The server ---------------------------------------------------------------------

// VELKTHREAD_FORK_SERVER's value: REQUESTS,REPLIES,/FOLDER.
void read_value(const char *value) {
    char *after = nullptr;
    const long asked = std::strtol(value, &after, 10);
    const bool comma = after != value && *after == ',';
    const char *next = comma ? after + 1 : after;
    const long answered = comma ? std::strtol(next, &after, 10) : -1;
    if (!comma || after == next || *after != ',' || after[1] != '/' || asked < 0 || answered < 0 ||
        fcntl(static_cast<int>(asked), F_SETFD, FD_CLOEXEC) != 0 ||
        fcntl(static_cast<int>(answered), F_SETFD, FD_CLOEXEC) != 0) {
        fatal::refused_value(variable, value,
                             "not REQUESTS,REPLIES,/FOLDER (two open descriptors and an absolute path)");
    }
    requests = static_cast<int>(asked);
    replies = static_cast<int>(answered);
    folder = ::open(after + 1, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) {
        char problem[128];
        std::snprintf(problem, sizeof problem, "cannot open its folder: %s", std::strerror(errno));
        fatal::refused_value(variable, value, problem);
    }
}

// The server's own standard output and error, which each run copies.
void note_outputs() {
    for (const int descriptor : {STDOUT_FILENO, STDERR_FILENO}) {
        char path[64];
        std::snprintf(path, sizeof path, "/proc/self/fd/%d", descriptor);
        const int reader = ::open(path, O_RDONLY | O_CLOEXEC);
        struct stat facts = {};
        if (reader >= 0 && fstat(reader, &facts) == 0 && S_ISREG(facts.st_mode)) {
            note_file(descriptor, reader);
        } else if (reader >= 0) {
            close(reader);
        }
    }
}

// The next job, into job, its schedule and children; false at the end of
// the requests.
bool next_job(char *&schedule, std::uint64_t &steps) {
    job_head head = {};
    if (!read_exactly(requests, &head, sizeof head)) {
        return false;
    }
    if (head.magic != job_magic || head.schedule_length > most_schedule || head.child_count > most_children) {
        std::fputs("velkthread: VELKTHREAD_FORK_SERVER: not a job\n", stderr);
        std::_Exit(1);
    }
    std::free(schedule);
    std::free(children);
    schedule = static_cast<char *>(std::malloc(head.schedule_length + 1));
    children = static_cast<child *>(std::malloc((head.child_count + 1) * sizeof(child)));
    if (schedule == nullptr || children == nullptr) {
        cannot("hold a job");
    }
    read_exactly(requests, schedule, head.schedule_length);
    schedule[head.schedule_length] = '\0';
    read_exactly(requests, children, head.child_count * sizeof(child));
    job = head.number;
    child_count = head.child_count;
    steps = head.steps;
    return true;
}

// In a run the server forked: the job's schedule and step limit, as
// thread_libinit reads them next.
void take_job(const char *schedule, std::uint64_t steps) {
    close(requests);
    requests = -1;
    if (*schedule != '\0') {
        setenv("VELKTHREAD_SCHEDULE", schedule, 1);
    } else {
        unsetenv("VELKTHREAD_SCHEDULE");
    }
    if (steps != no_step_limit) {
        char limit[32];
        std::snprintf(limit, sizeof limit, "%llu", static_cast<unsigned long long>(steps));
        setenv("VELKTHREAD_STEP_LIMIT", limit, 1);
    } else {
        unsetenv("VELKTHREAD_STEP_LIMIT");
    }
    if (child_count > 0) {
        prctl(PR_SET_CHILD_SUBREAPER, 1);  // what its children leave comes to it
    }
}

}  // namespace

void serve() {
    const char *value = secure_getenv(variable);
    if (value == nullptr || *value == '\0') {
        unsetenv(variable);
        return;
    }
    read_value(value);
    unsetenv(variable);  // a program a run starts does not inherit it
    const char *binding = std::getenv(bind_now);
    if (binding != nullptr && std::strcmp(binding, explorers_bind_now) == 0) {
        unsetenv(bind_now);
    }
    if (!servable) {
        send(refused, 0, race_detector);
        std::_Exit(0);
    }
    if (kernel_thread_count() != 1) {
        send(refused, 0, kernel_threads);
        std::_Exit(0);
    }
    if (has_children()) {
        send(refused, 0, processes_of_its_own);
        std::_Exit(0);
    }
    const pid_t explorer = getppid();
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != explorer) {
        std::_Exit(1);
    }
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    note_outputs();
    pthread_atfork(nullptr, nullptr, forget_in_child);
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &program_mask);
    send(ready, 0, getpid());
    char *schedule = nullptr;
    std::uint64_t steps = no_step_limit;
    while (next_job(schedule, steps)) {
        const pid_t server = getpid();
        const pid_t pid = explorers_fork();
        if (pid == 0) {
            become(0, server);
            take_job(schedule, steps);
            std::free(schedule);  // the environment holds a copy
            sigprocmask(SIG_SETMASK, &program_mask, nullptr);
            return;  // on into thread_libinit, as the job's run
        }
        send(started, 0, pid);
        send(ended, 0, wait_for(pid));
    }
    std::_Exit(0);  // the explorer is done
}

std::uint32_t choice(std::uint8_t kind, std::uint32_t width, std::uint32_t position) {
    const std::uint64_t index = choices_made++;
    const bool lists = next_child < child_count;
    while (next_child < child_count && children[next_child].index == index) {
        const child listed = children[next_child++];
        if (listed.position >= width) {
            send(skipped, next_child, beyond_the_choice);
        } else if (has_children()) {
            send(skipped, next_child, processes_of_its_own);
        } else if (next_child == child_count) {
            go_on_as(next_child);
            position = listed.position;
            break;
        } else if (make_child(next_child)) {
            position = listed.position;
            break;
        }
    }
    if (lists && child_count > 0 && next_child == child_count) {
        std::_Exit(0);  // every child made: the rest of this run ran before
    }
    if (run_record::on) {
        run_record::record_choice(kind, width, position);
    }
    return position;
}

}  // namespace forks
