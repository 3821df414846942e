"""What the tests of what a tool leaves behind share: a marker of the
test's own to put in a program's command line, and the processes still
running that carry it (a scan of /proc); a meeting point where a program
says that it is where the test wants it; the tool started as a job of its
own; the signals that end it from outside, with how each ends it; and the
sanitizers' logs kept out of the programs' standard error.

No wait is a guess: a program writes its pid to the meeting point when it
is there, and the end of the tool's standard error, which every process
that runs programs for it holds to its own end, says that everything the
tool started has ended (python/velkthread_tools/contain.py)."""

import contextlib
import glob
import os
import resource
import secrets
import select
import shutil
import signal
import subprocess
import tempfile

# The signals that end a tool from outside, each sent to its process group
# as a terminal sends Ctrl-C, Ctrl-\ and a hang-up and a shell's kill %JOB
# sends a signal: (the signal, the tool's exit status, its standard error).
# Only SIGTERM and Ctrl-C are the tool's to handle.
ENDINGS = [
    (signal.SIGKILL, -signal.SIGKILL, ""),
    (signal.SIGHUP, -signal.SIGHUP, ""),
    (signal.SIGQUIT, -signal.SIGQUIT, ""),
    (signal.SIGTERM, 128 + signal.SIGTERM, "velkthread-view: interrupted\n"),
    (signal.SIGINT, 128 + signal.SIGINT, "velkthread-view: interrupted\n"),
]

# How long a step of a test may take before it fails: a bound on a fault,
# never a wait for something to happen.
PATIENCE = 60


def carrying(marker):
    """The pids of the processes still running whose command line holds
    marker (a process that has ended and not been reaped reads empty)."""
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/cmdline", "rb") as cmdline:
                if marker.encode() in cmdline.read():
                    found.append(int(name))
        except OSError:
            continue  # it ended while listed
    return sorted(found)


class Scene:
    """A scenario's marker, its meeting point (a FIFO, path) and a folder
    for the tool's temporary files (scratch). The test holds the FIFO open
    both ways, so that a program's open of it for writing never waits and
    the test never reads its end. On leaving, whatever still carries the
    marker is killed, by its pid, so that a failed test leaves nothing."""

    def __enter__(self):
        self.marker = f"velkthread-test-{os.getpid()}-{secrets.token_hex(8)}"
        self.folder = tempfile.mkdtemp(prefix="velkthread-containment-")
        self.scratch = os.path.join(self.folder, "tmp")
        os.mkdir(self.scratch)
        self.path = os.path.join(self.folder, "meeting")
        os.mkfifo(self.path)
        self.meeting = os.open(self.path, os.O_RDWR | os.O_NONBLOCK)
        self.heard = b""
        self.logs = os.path.join(self.folder, "sanitizers")
        os.mkdir(self.logs)
        return self

    def __exit__(self, *exception):
        for pid in carrying(self.marker):
            with contextlib.suppress(OSError):
                os.kill(pid, signal.SIGKILL)
        os.close(self.meeting)
        shutil.rmtree(self.folder, ignore_errors=True)

    def environment(self):
        """The tool's environment: its temporary files in scratch, and the
        sanitizers' logs (in a build with them) in files of their own, so
        that a program's standard error is its own. The leak check at exit
        is left out: these programs are killed at any moment, in the middle
        of that check too, which then says it could not stop them."""
        environment = dict(os.environ, TMPDIR=self.scratch)
        for name, options in (("ASAN_OPTIONS", f"detect_leaks=0:log_path={self.logs}/asan"),
                              ("UBSAN_OPTIONS", f"print_stacktrace=1:log_path={self.logs}/ubsan")):
            environment[name] = ":".join(filter(None, [os.environ.get(name, ""), options]))
        return environment

    def left_behind(self):
        """What is left once the tool has ended: the processes that carry the
        marker, the files in scratch, and the sanitizers' reports (all
        three empty when nothing is)."""
        return carrying(self.marker), os.listdir(self.scratch), self.sanitizer_reports()

    def sanitizer_reports(self):
        """The lines of the sanitizers' logs but AddressSanitizer's notice
        about swapcontext, which is no report."""
        reports = []
        for path in sorted(glob.glob(os.path.join(self.logs, "*"))):
            with open(path, encoding="utf-8", errors="replace") as log:
                reports += [line for line in log.read().splitlines()
                            if "ASan doesn't fully support makecontext/swapcontext" not in line]
        return reports

    def announced(self, timeout=PATIENCE):
        """The pids programs have written to the meeting point, waiting up to
        timeout seconds for the first: [] if none came."""
        pids = []
        while not pids:
            ready, _, _ = select.select([self.meeting], [], [], timeout)
            if not ready:
                return []
            self.heard += os.read(self.meeting, 4096)
            *lines, self.heard = self.heard.split(b"\n")
            pids = [int(line) for line in lines]
        return pids


def started(command, environment, cores=None):
    """The tool, started as a job of its own (a session and process group
    that it leads) with its standard output and error in pipes, with no
    core file for a signal that would write one, and allowed to run on the
    cores given (None: this process's)."""

    def setting_up():
        resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
        if cores is not None:
            os.sched_setaffinity(0, cores)

    return subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=environment,
                            start_new_session=True, preexec_fn=setting_up)


def ended(tool):
    """(standard output, standard error) of the tool, once both have ended:
    a failure if that takes longer than PATIENCE seconds (a process it
    started still holds one)."""
    try:
        return tool.communicate(timeout=PATIENCE)
    except subprocess.TimeoutExpired:
        tool.kill()
        raise AssertionError(f"the tool's output did not end within {PATIENCE} s: something it started holds it")


def kill_each_announced(tool, scene):
    """Kills with SIGKILL every program that writes its pid to the scene's
    meeting point, until the tool ends: (its standard output, its standard
    error)."""
    output = b""
    while True:
        ready, _, _ = select.select([scene.meeting, tool.stdout], [], [], PATIENCE)
        if not ready:
            tool.kill()
            raise AssertionError(f"the tool did not end within {PATIENCE} s")
        if scene.meeting in ready:
            for pid in scene.announced(0):
                os.kill(pid, signal.SIGKILL)
        if tool.stdout in ready:
            chunk = os.read(tool.stdout.fileno(), 1 << 16)
            if not chunk:
                break
            output += chunk
    return output.decode(), ended(tool)[1]
