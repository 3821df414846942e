#include "run_program.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string_view>

namespace {

[[noreturn]] void broken(const char *what) {
    std::perror(what);
    std::abort();
}

void make_pipe(std::array<int, 2> &fds) {
    if (pipe(fds.data()) != 0) {
        broken("pipe");
    }
}

// Gives the child the standard output the options ask for. out_fd is the
// writing end of a pipe (with no reader for OutputTo::no_reader).
bool set_output(int out_fd, OutputTo output) {
    switch (output) {
        case OutputTo::pipe:
        case OutputTo::no_reader:
            return dup2(out_fd, STDOUT_FILENO) == STDOUT_FILENO;
        case OutputTo::full_device: {
            const int full = open("/dev/full", O_WRONLY);
            return full >= 0 && dup2(full, STDOUT_FILENO) == STDOUT_FILENO && close(full) == 0;
        }
        case OutputTo::closed:
            close(out_fd);
            return close(STDOUT_FILENO) == 0 || errno == EBADF;
    }
    return false;
}

// Runs in the child between fork and exec: only async-signal-safe calls.
[[noreturn]] void exec_child(const std::vector<char *> &argv, const std::vector<char *> &envp, int out_fd,
                             int err_fd, const RunOptions &options) {
    dup2(err_fd, STDERR_FILENO);
    if (!set_output(out_fd, options.output)) {
        _exit(126);
    }
    // A write to a pipe without a reader must end the program as it would
    // from a shell, whatever the test runner does with SIGPIPE.
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &default_action, nullptr);
    if (!options.working_directory.empty() && chdir(options.working_directory.c_str()) != 0) {
        _exit(126);
    }
    if (options.core_file_limit) {
        // Within the hard limit, which only a privileged process may raise.
        rlimit limit{};
        if (getrlimit(RLIMIT_CORE, &limit) != 0) {
            _exit(126);
        }
        limit.rlim_cur = std::min(*options.core_file_limit, limit.rlim_max);
        if (setrlimit(RLIMIT_CORE, &limit) != 0) {
            _exit(126);
        }
    }
    if (options.address_space_limit) {
        const rlimit limit{*options.address_space_limit, *options.address_space_limit};
        if (setrlimit(RLIMIT_AS, &limit) != 0) {
            _exit(126);
        }
    }
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
}

// Reads both pipes to their end at once, so that a child filling one of them
// never waits for us while we wait on the other.
// out_fd may be -1 (no output to read).
void drain(int out_fd, int err_fd, std::string &out, std::string &err) {
    std::array<pollfd, 2> fds{{{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}}};
    std::array<std::string *, 2> sinks{&out, &err};
    int open_fds = out_fd < 0 ? 1 : 2;
    std::array<char, 65536> buffer{};
    while (open_fds > 0) {
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            broken("poll");
        }
        for (size_t i = 0; i < fds.size(); i++) {
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            const ssize_t n = read(fds[i].fd, buffer.data(), buffer.size());
            if (n > 0) {
                sinks[i]->append(buffer.data(), static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
                open_fds--;
            }
        }
    }
}

// ---- Sanitizer logs -------------------------------------------------------

// ASan prints this notice, after its "==PID==" prefix, at the first
// swapcontext of every process, whether or not it was told about the
// switches. It is no report; every other line of a log is.
constexpr std::string_view swapcontext_notice =
    "WARNING: ASan doesn't fully support makecontext/swapcontext functions and may produce false "
    "positives in some cases!";

bool is_swapcontext_notice(std::string_view line) {
    if (!line.starts_with("==")) {
        return false;
    }
    const size_t prefix_end = line.find("==", 2);
    return prefix_end != std::string_view::npos && line.substr(prefix_end + 2) == swapcontext_notice;
}

// Adds options ("a=1:b=2") to the child's variable name: to an entry the
// test set, or else to the inherited value, so that options given by a test
// or by the user still apply. Later options override earlier ones, so these
// always win.
void add_sanitizer_options(std::vector<std::string> &environment, const std::string &name,
                           const std::string &options) {
    const std::string prefix = name + "=";
    for (std::string &entry : environment) {
        if (entry.starts_with(prefix)) {
            entry += ":" + options;
            return;
        }
    }
    const char *inherited = std::getenv(name.c_str());
    const std::string before = inherited != nullptr && *inherited != '\0' ? inherited + std::string(":") : "";
    environment.push_back(prefix + before + options);
}

// A fresh directory for the sanitizer logs of one run, so that a report can
// never be taken for another run's and standard error keeps only what the
// program itself wrote.
std::string make_log_directory(std::vector<std::string> &environment) {
    char pattern[] = "/tmp/velkthread-sanitizers-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        broken("mkdtemp");
    }
    std::string dir = pattern;
    add_sanitizer_options(environment, "ASAN_OPTIONS",
                          "detect_stack_use_after_return=1:detect_leaks=1:log_path=" + dir + "/asan");
    add_sanitizer_options(environment, "UBSAN_OPTIONS",
                          "print_stacktrace=1:halt_on_error=1:log_path=" + dir + "/ubsan");
    return dir;
}

// Everything the logs of the directory hold except the swapcontext notice;
// removes the directory.
std::string collect_reports(const std::string &dir) {
    std::string reports;
    DIR *listing = opendir(dir.c_str());
    if (listing == nullptr) {
        broken("opendir");
    }
    while (const dirent *entry = readdir(listing)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        std::string path = dir;
        path.append("/").append(name);
        std::ifstream log(path, std::ios::binary);
        std::string line;
        while (std::getline(log, line)) {
            if (!is_swapcontext_notice(line)) {
                reports.append(name).append(": ").append(line).append("\n");
            }
        }
        std::remove(path.c_str());
    }
    closedir(listing);
    rmdir(dir.c_str());
    return reports;
}

}  // namespace

RunResult run_program(const std::vector<std::string> &argv, const RunOptions &given_options) {
    RunOptions options = given_options;
    std::string log_dir;
    if (sanitizer_build) {
        log_dir = make_log_directory(options.environment);
    }
    std::vector<char *> child_argv;
    child_argv.reserve(argv.size() + 1);
    for (const std::string &arg : argv) {
        child_argv.push_back(const_cast<char *>(arg.c_str()));
    }
    child_argv.push_back(nullptr);
    // An entry of the options replaces an inherited one of the same name.
    const auto overridden = [&options](const char *entry) {
        return std::ranges::any_of(options.environment, [entry](const std::string &own) {
            const size_t name_end = own.find('=') + 1;
            return std::strncmp(entry, own.c_str(), name_end) == 0;
        });
    };
    std::vector<char *> child_env;
    for (char **entry = environ; *entry != nullptr; entry++) {
        if (!overridden(*entry)) {
            child_env.push_back(*entry);
        }
    }
    for (const std::string &entry : options.environment) {
        child_env.push_back(const_cast<char *>(entry.c_str()));
    }
    child_env.push_back(nullptr);

    std::array<int, 2> out_pipe{};
    std::array<int, 2> err_pipe{};
    make_pipe(out_pipe);
    make_pipe(err_pipe);
    const bool reads_output = options.output == OutputTo::pipe;
    if (!reads_output) {
        // Closed before the fork, so that no process ever reads this pipe.
        close(out_pipe[0]);
        out_pipe[0] = -1;
    }
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        broken("fork");
    }
    if (pid == 0) {
        if (reads_output) {
            close(out_pipe[0]);
        }
        close(err_pipe[0]);
        exec_child(child_argv, child_env, out_pipe[1], err_pipe[1], options);
    }
    close(out_pipe[1]);
    close(err_pipe[1]);

    RunResult result;
    drain(out_pipe[0], err_pipe[0], result.out, result.err);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            broken("waitpid");
        }
    }
    if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
        result.core_dumped = WCOREDUMP(status);
    } else {
        result.exit_status = WEXITSTATUS(status);
    }
    if (!log_dir.empty()) {
        result.sanitizer_reports = collect_reports(log_dir);
    }
    return result;
}
