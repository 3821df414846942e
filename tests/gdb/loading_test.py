"""Where the gdb extension finds its package, one row of ROWS per run:

  source_tree      gdb/velkthread-gdb.py of the source tree, sourced by hand
  build_tree       the copy CMake writes into the build tree, sourced
  installed        the build tree installed into a temporary prefix; gdb
                   loads the installed copy by itself, from beside the
                   library, when the installed deadlock loads the library
  package_missing  a copy of the script in a folder without the package
  ..._from_python  the same, gdb driven by a Python script of its own (as
                   a test harness drives it), so that the extension is
                   loaded while that script runs

Each runs gdb on deadlock, stopped on entering thread_waitall, from a
working directory that holds decoys of the package and of a module of
Python's own that the package imports (struct), with PYTHONPATH naming that
directory relatively and by an empty entry; a decoy that is imported leaves
a mark. gdb runs "velkthread contexts" and prints the file the package was
imported from; the whole of gdb's standard output and standard error (addresses and
folders replaced by labels) and its exit status are compared with the
row's, and no mark may be left.

Usage: loading_test.py --gdb GDB --source DIR --build DIR --build-script FILE
                       --cmake CMAKE --installed-script PATH --demos PATH ROW
(the installed paths relative to the prefix); exits 77, a skip, saying why,
where gdb is not installed.
"""

import argparse
import difflib
import os
import re
import shutil
import subprocess
import sys
import tempfile

SKIPPED = 77

CONTEXTS = """\
contexts (in creation order):
  [0] the scheduler @ <1>: not started (it will start in thread_watcher)
  [1] the main thread @ <2>: running
  [2] threadLockAB(0) @ <3>: ready, has not run yet
  [3] threadLockBA(1) @ <4>: ready, has not run yet
"""

SOURCE_TREE = CONTEXTS + "package: <source>/python/velkthread_tools/__init__.py\n"
INSTALLED = CONTEXTS + "package: <prefix>/share/velkthread/python/velkthread_tools/__init__.py\n"

# name: (the script sourced: "source", "build", a copy "alone", or None for
# the installed one, which gdb loads; the program; whether a Python script
# of gdb's runs the session up to the stop; expected standard output,
# standard error, exit status). A stop made from a Python script lets the
# newline that opens gdb's stop notice past the muting.
ROWS = {
    "source_tree": ("source", "build", False, SOURCE_TREE, "", 0),
    "source_tree_from_python": ("source", "build", True, "\n" + SOURCE_TREE, "", 0),
    "build_tree": ("build", "build", False,
                   CONTEXTS + "package: <build>/share/velkthread/python/velkthread_tools/__init__.py\n", "", 0),
    "installed": (None, "installed", False, INSTALLED, "", 0),
    "installed_from_python": (None, "installed", True, "\n" + INSTALLED, "", 0),
    "package_missing": ("alone", "build", False, "package: None\n",
                        "velkthread: the extension's package velkthread_tools is not in <work>/python\n"
                        'Undefined command: "velkthread".  Try "help".\n', 0),
}

DECOYS = ("velkthread_tools/__init__.py", "velkthread_tools/gdb/__init__.py", "struct.py")


def parse():
    parser = argparse.ArgumentParser()
    for option, meaning in (("--gdb", "gdb, or nothing where it is not installed"), ("--source", "the source tree"),
                            ("--build", "the build tree"), ("--build-script", "the build tree's copy of the script"),
                            ("--cmake", "cmake, which installs the build tree"),
                            ("--installed-script", "the installed script, relative to the prefix"),
                            ("--demos", "the installed programs' folder, relative to the prefix")):
        parser.add_argument(option, required=True, help=meaning)
    parser.add_argument("row", choices=sorted(ROWS))
    return parser.parse_args()


def masked(text, folders):
    """text with the folders named by labels and each address of six hex
    digits or more by <1>, <2>, ... in the order they first appear."""
    for folder, label in folders:
        text = text.replace(folder, label)
    labels = {}
    return re.sub(r"0x[0-9a-f]{6,}", lambda match: labels.setdefault(match.group(0), "<%d>" % (len(labels) + 1)),
                  text)


def main():
    options = parse()
    if not options.gdb:
        print("gdb is not installed: the extension's loading is not tested", file=sys.stderr)
        return SKIPPED
    script, program, from_python, out, err, status = ROWS[options.row]
    source, build = os.path.realpath(options.source), os.path.realpath(options.build)
    with tempfile.TemporaryDirectory(prefix="velkthread-gdb-loading-") as folder:
        folder = os.path.realpath(folder)
        work, prefix = os.path.join(folder, "work"), os.path.join(folder, "prefix")
        marker = os.path.join(folder, "marker")
        for decoy in DECOYS:
            os.makedirs(os.path.dirname(os.path.join(work, decoy)), exist_ok=True)
            with open(os.path.join(work, decoy), "w", encoding="utf-8") as text:
                text.write("open(%r, 'w').close()\n" % marker)
        if program == "installed":
            install = subprocess.run([options.cmake, "--install", build, "--prefix", prefix], capture_output=True,
                                     text=True, check=False)
            if install.returncode != 0:
                print(install.stdout + install.stderr, file=sys.stderr)
                return 1
            installed = os.path.join(prefix, options.installed_script)
            if os.path.dirname(installed) != os.path.dirname(os.path.realpath(os.path.join(
                    prefix, options.demos, "..", "libvelkthread.so.1"))):
                print("the installed script is not beside the library (a build for /usr): gdb would not find it "
                      "there", file=sys.stderr)
                return SKIPPED
            command, steps = ["-iex", "set auto-load safe-path " + os.path.dirname(installed)], []
            program = os.path.join(prefix, options.demos, "deadlock")
        else:
            if script == "alone":
                os.makedirs(os.path.join(work, "gdb"))
                script = shutil.copy(os.path.join(source, "gdb", "velkthread-gdb.py"), os.path.join(work, "gdb"))
            else:
                script = {"source": os.path.join(source, "gdb", "velkthread-gdb.py"),
                          "build": options.build_script}[script]
            command, steps = [], ["source " + script]
            program = os.path.join(build, "bin", "deadlock")
        session = os.path.join(source, "tests", "gdb", "session.py")
        # gdb's stop notice gets past a muting inside a Python script: the
        # muting is around the script.
        stop = ["tbreak thread_waitall", "run-quiet"]
        if from_python:
            driver = os.path.join(folder, "drive.py")
            with open(driver, "w", encoding="utf-8") as text:
                text.write("import gdb\n\nfor step in %r:\n    gdb.execute(step)\n" % (steps + stop))
            steps, stop = [], ["source " + driver]
        command = [options.gdb, "-batch", "-nx", "-iex", "set debuginfod enabled off", "-x", session] + command
        for step in steps + ["mute"] + stop + ["unmute"]:
            command += ["-ex", step]
        probe = "python import sys; print('package:', getattr(sys.modules.get('velkthread_tools'), '__file__', None))"
        command += ["-ex", "velkthread contexts", "-ex", probe, "--args", program]
        environment = dict(os.environ, PYTHONPATH="." + os.pathsep)
        result = subprocess.run(command, capture_output=True, text=True, check=False, cwd=work, env=environment,
                                stdin=subprocess.DEVNULL, timeout=120)
        folders = [(prefix, "<prefix>"), (work, "<work>"), (build, "<build>"), (source, "<source>")]
        actual = (masked(result.stdout, folders), without_asan_notice(masked(result.stderr, folders)),
                  result.returncode)
        failures = []
        for what, expected, got in zip(("standard output", "standard error"), (out, err), actual):
            if expected != got:
                failures.append("%s differs:\n%s" % (what, "".join(difflib.unified_diff(
                    expected.splitlines(True), got.splitlines(True), "expected", "actual"))))
        if status != actual[2]:
            failures.append("exit status %d, not %d" % (actual[2], status))
        if os.path.exists(marker):
            failures.append("a decoy in the working directory was imported")
    if failures:
        print("%s\n%s" % (" ".join(command), "\n".join(failures)), file=sys.stderr)
        return 1
    return 0


def without_asan_notice(stderr):
    """stderr without the notice AddressSanitizer prints at a program's
    first swapcontext (a build with the sanitizers prints it; it is no
    report)."""
    return re.sub(r"==\d+==WARNING: ASan doesn't fully support makecontext/swapcontext[^\n]*\n", "", stderr)


if __name__ == "__main__":
    sys.exit(main())
