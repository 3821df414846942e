#include "run_program.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

// Runs in the child between fork and exec: only async-signal-safe calls.
[[noreturn]] void exec_child(const std::vector<char *> &argv, const std::vector<char *> &envp, int out_fd,
                             int err_fd, const RunOptions &options) {
    dup2(out_fd, STDOUT_FILENO);
    dup2(err_fd, STDERR_FILENO);
    if (!options.working_directory.empty() && chdir(options.working_directory.c_str()) != 0) {
        _exit(126);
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
void drain(int out_fd, int err_fd, std::string &out, std::string &err) {
    std::array<pollfd, 2> fds{{{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}}};
    std::array<std::string *, 2> sinks{&out, &err};
    int open_fds = 2;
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

}  // namespace

RunResult run_program(const std::vector<std::string> &argv, const RunOptions &options) {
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
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        broken("fork");
    }
    if (pid == 0) {
        close(out_pipe[0]);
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
    } else {
        result.exit_status = WEXITSTATUS(status);
    }
    return result;
}
