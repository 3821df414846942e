"""The Debian packages, as the guide says to build them (the package
preset), unpacked into a folder of the build tree and never installed:
what each package holds and declares, lintian's verdict on each, and the
unpacked tree in use: the C and C++ consumers built on the development
package, the demonstration programs and velkthread-view run from it, gdb
loading the extension from where the package puts it, every manual page.

Build.test_packages builds and unpacks them into --work (the other tests'
fixture); each other test reads what it left there.

Usage: package_test.py --source DIR --work DIR --cmake CMAKE --cpack CPACK
                       --cc CC --cxx CXX [unittest arguments]
Every test is skipped, saying why, where dpkg-deb or lintian is missing.
"""

import argparse
import glob
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "guide"))
import guide  # noqa: E402

# The chapter that says how to build the packages and why lintian warns.
CHAPTER = "doc/guide/installing.md"

parser = argparse.ArgumentParser()
for option, meaning in (("--source", "the source tree"), ("--work", "the folder the packages are built in"),
                        ("--cmake", "cmake"), ("--cpack", "cpack"), ("--cc", "the C compiler"),
                        ("--cxx", "the C++ compiler")):
    parser.add_argument(option, required=True, help=meaning)
OPTIONS, REST = parser.parse_known_args()
if any(not word.startswith("-") and "." not in word for word in REST):
    parser.error(f"unexpected arguments: {REST}")
sys.argv[1:] = REST

SOURCE = os.path.abspath(OPTIONS.source)
WORK = os.path.abspath(OPTIONS.work)
BUILD = os.path.join(WORK, "build")
PACKAGES = os.path.join(WORK, "packages")
UNPACKED = os.path.join(WORK, "unpacked")  # one folder per package
ROOT = os.path.join(WORK, "root")          # every package unpacked into one tree
GOLDEN = os.path.join(SOURCE, "tests", "golden")
SKIPPED = 77  # the exit status CTest counts as a skip
TIME_LIMIT = 120  # seconds for any one command but the build

# The demonstration programs, with the arguments of their golden transcripts.
DEMOS = [("yield_loop", ["2"]), ("counter", ["3", "2"]), ("two_counters", ["3", "2"]), ("lock_handoff", []),
         ("deadlock", []), ("cond_order", []), ("cond_wake", []), ("ping_pong", []), ("line_printer", [])]

for tool in ("dpkg-deb", "lintian"):
    if shutil.which(tool) is None:
        print(f"{tool} is not installed (Debian: dpkg, lintian): the packages are not tested", file=sys.stderr)
        sys.exit(SKIPPED)


def run(command, check=True, **options):
    options.setdefault("timeout", TIME_LIMIT)
    result = subprocess.run(command, capture_output=True, text=True, check=False, **options)
    if check and result.returncode != 0:
        raise AssertionError(f"{' '.join(command)} failed with status {result.returncode}:\n"
                             f"{result.stdout}{result.stderr}")
    return result


def cache_entry(name):
    with open(os.path.join(BUILD, "CMakeCache.txt"), encoding="utf-8") as cache:
        for line in cache:
            if line.startswith(name + ":"):
                return line.rstrip("\n").split("=", 1)[1]
    raise AssertionError(f"{name} is not in the package build's cache")


def package_files():
    """The .deb files the build made, by package name."""
    files = {}
    for path in sorted(glob.glob(os.path.join(PACKAGES, "*.deb"))):
        files[run(["dpkg-deb", "--field", path, "Package"]).stdout.strip()] = path
    if not files:
        raise AssertionError(f"no package in {PACKAGES}: Build.test_packages has not run")
    return files


def field(package, name):
    return run(["dpkg-deb", "--field", package_files()[package], name]).stdout.strip()


def contents(package):
    """The paths a package holds (relative, folders with a trailing /)."""
    folder = os.path.join(UNPACKED, package)
    found = set()
    for parent, folders, names in os.walk(folder):
        for name in folders:
            found.add(os.path.relpath(os.path.join(parent, name), folder) + "/")
        for name in names:
            found.add(os.path.relpath(os.path.join(parent, name), folder))
    return found


def is_elf(path):
    with open(path, "rb") as file:
        return file.read(4) == b"\x7fELF"


def expect_run(test, command, expected_file, **options):
    """Runs a program and checks its whole output against a file, an empty
    standard error and status 0."""
    result = run(command, check=False, **options)
    with open(expected_file, encoding="utf-8") as expected:
        test.assertEqual((result.stdout, result.stderr, result.returncode), (expected.read(), "", 0),
                         " ".join(command))


class Build(unittest.TestCase):
    def test_packages(self):
        """The package preset's configure, build and package steps, into a
        folder of their own; then every package unpacked."""
        shutil.rmtree(WORK, ignore_errors=True)
        os.makedirs(WORK)
        run([OPTIONS.cmake, "--preset", "package", "-S", SOURCE, "-B", BUILD,
             f"-DCMAKE_C_COMPILER={OPTIONS.cc}", f"-DCMAKE_CXX_COMPILER={OPTIONS.cxx}"], cwd=SOURCE)
        run([OPTIONS.cmake, "--build", BUILD, "--parallel", "4"], timeout=None)
        run([OPTIONS.cpack, "-G", "DEB", "--config", os.path.join(BUILD, "CPackConfig.cmake"), "-B", PACKAGES])
        os.makedirs(UNPACKED)
        for package, path in package_files().items():
            run(["dpkg-deb", "--extract", path, os.path.join(UNPACKED, package)])
            run(["dpkg-deb", "--extract", path, ROOT])


class Debs(unittest.TestCase):
    maxDiff = None

    def setUp(self):
        self.libdir = cache_entry("CMAKE_INSTALL_LIBDIR")
        self.library = os.path.join("usr", self.libdir, "libvelkthread.so.1")
        self.files = package_files()

    def test_names_and_dependencies(self):
        """The runtime package is named after the library's SONAME; every
        other package needs the very version of the package it belongs
        with; dpkg-shlibdeps found the system's libraries."""
        soname = re.search(r"\(SONAME\).*\[(lib.+)\.so\.(\d+)\]",
                           run(["readelf", "-d", os.path.join(ROOT, self.library)]).stdout)
        runtime = soname.group(1) + soname.group(2)  # libvelkthread.so.1: libvelkthread1
        self.assertEqual(sorted(self.files), sorted([runtime, runtime + "-dbg", "libvelkthread-dev",
                                                     "velkthread-tools", "velkthread-tools-dbg"]))
        version = field(runtime, "Version")
        for package, needs in (("libvelkthread-dev", runtime), ("velkthread-tools", runtime),
                               (runtime + "-dbg", runtime), ("velkthread-tools-dbg", "velkthread-tools")):
            self.assertIn(f"{needs} (= {version})", field(package, "Depends").split(", "), package)
        for package, libraries in ((runtime, ["libc6"]), ("velkthread-tools", ["libc6", "libstdc++6"])):
            depends = [d.split(" ")[0] for d in field(package, "Depends").split(", ")]
            for library in libraries:
                self.assertIn(library, depends, f"dpkg-shlibdeps found no {library} for {package}")
        self.assertIn("python3", field("velkthread-tools", "Depends").split(", "))
        self.assertIn("python3-pyelftools", field("velkthread-tools", "Depends").split(", "))
        self.assertIn("gdb", field("velkthread-tools", "Suggests").split(", "))

    def test_contents(self):
        """Each file is where Debian puts it, in the package it belongs to,
        and in one package only."""
        libdir = os.path.join("usr", self.libdir)
        holds = {
            "libvelkthread1": [self.library, self.library + ".0.0"],
            "libvelkthread-dev": ["usr/include/velkthread/velkthread.h", "usr/include/velkthread/queue.h",
                                  f"{libdir}/libvelkthread.so", f"{libdir}/pkgconfig/velkthread.pc",
                                  f"{libdir}/cmake/velkthread/velkthreadConfig.cmake",
                                  "usr/share/man/man3/thread_wait.3.gz"],
            "velkthread-tools": ["usr/bin/velkthread-view"] + [f"usr/share/man/{page}.gz" for page, _ in tool_pages()]
                                + [f"usr/lib/velkthread/{demo}" for demo, _ in DEMOS],
        }
        # The worked examples, beside the demos: every program of examples/.
        holds["velkthread-tools"] += [f"usr/lib/velkthread/{os.path.basename(source)[:-2]}"
                                      for source in glob.glob(os.path.join(SOURCE, "examples", "*.c"))]
        # The tools' Python package, where the source tree has one: every
        # module of it and the page's style and script, under the folder
        # the commands find it in.
        python = os.path.join(SOURCE, "python")
        holds["velkthread-tools"] += [os.path.join("usr/share/velkthread/python", os.path.relpath(module, python))
                                      for pattern in ("*.py", "*.js", "*.css")
                                      for module in glob.glob(os.path.join(python, "velkthread_tools", "**", pattern),
                                                              recursive=True)]
        for package, paths in holds.items():
            missing = [path for path in paths if path not in contents(package)]
            self.assertEqual(missing, [], f"missing from {package}")
        for package in self.files:
            docs = f"usr/share/doc/{package}/"
            self.assertLessEqual({docs + "copyright", docs + "changelog.Debian.gz"}, contents(package))
        # gdb looks for the extension under its auto-load folder by the real
        # name of the library, as the runtime package installs it.
        real = os.path.relpath(os.path.realpath(os.path.join(ROOT, self.library)), ROOT)
        self.assertIn(f"usr/share/gdb/auto-load/{real}-gdb.py", contents("velkthread-tools"))
        files = [path for package in self.files for path in contents(package) if not path.endswith("/")]
        self.assertEqual(sorted({p for p in files if files.count(p) > 1}), [], "files in more than one package")

    def test_tools_descriptions_count_what_they_hold(self):
        """The tools' packages say, below their summaries, how many
        demonstration programs and worked examples they hold: the programs
        of /usr/lib/velkthread, each a worked example when examples/ has
        its source, and their debug files."""
        examples = {os.path.basename(source)[:-2] for source in glob.glob(os.path.join(SOURCE, "examples", "*.c"))}
        programs = [os.path.basename(path) for path in contents("velkthread-tools")
                    if os.path.dirname(path) == "usr/lib/velkthread" and not path.endswith("/")]
        held = [(str(len([p for p in programs if p not in examples])), "demonstration programs"),
                (str(len([p for p in programs if p in examples])), "worked examples")]
        for package in ("velkthread-tools", "velkthread-tools-dbg"):
            description = " ".join(" ".join(field(package, "Description").splitlines()[1:]).split())
            counted = re.findall(r"\b(\w+) (demonstration programs|worked examples)\b", description)
            self.assertEqual(counted, held, f"{package}: {description}")

    def test_stripped_with_debug_information_apart(self):
        """Every program and library is stripped, has a run path only of
        entries relative to its own folder and inside /usr, and has its
        debug information in the -dbg package beside it, under its build
        ID."""
        for package in ("libvelkthread1", "velkthread-tools"):
            debug = contents(package + "-dbg")
            for path in sorted(contents(package)):
                full = os.path.join(UNPACKED, package, path)
                if os.path.islink(full) or not os.path.isfile(full) or not is_elf(full):
                    continue
                with self.subTest(file=path):
                    sections = run(["readelf", "-S", "-W", full]).stdout
                    self.assertNotIn(" .symtab ", sections, "not stripped")
                    self.assertNotIn(" .debug_info ", sections, "not stripped")
                    dynamic = run(["readelf", "-d", "-W", full]).stdout
                    for paths in re.findall(r"\(R(?:UN)?PATH\).*\[(.*)\]", dynamic):
                        for entry in paths.split(":"):
                            self.assertRegex(entry, r"^\$ORIGIN(/|$)", f"run path [{paths}]")
                            lands = os.path.normpath(entry.replace("$ORIGIN", os.path.dirname(full), 1))
                            self.assertTrue(lands.startswith(os.path.join(UNPACKED, package, "usr") + os.sep),
                                            f"run path [{paths}] leads out of /usr, to {lands}")
                    build_id = re.search(r"Build ID: (\w\w)(\w+)", run(["readelf", "-n", full]).stdout)
                    self.assertIsNotNone(build_id, "no build ID")
                    self.assertIn(f"usr/lib/debug/.build-id/{build_id.group(1)}/{build_id.group(2)}.debug", debug)

    def test_library_control_files(self):
        """The runtime's shlibs and symbols files name every exported
        symbol, and a trigger runs ldconfig."""
        control = os.path.join(WORK, "control")
        run(["dpkg-deb", "--control", self.files["libvelkthread1"], control])
        with open(os.path.join(control, "triggers"), encoding="utf-8") as triggers:
            self.assertEqual(triggers.read(), "activate-noawait ldconfig\n")
        with open(os.path.join(control, "shlibs"), encoding="utf-8") as shlibs:
            self.assertRegex(shlibs.read(), r"^libvelkthread 1 libvelkthread1 \(>= [0-9.]+\)\n$")
        with open(os.path.join(SOURCE, "tests", "exports", "exported.txt"), encoding="utf-8") as listing:
            exported = sorted(line.split()[1] for line in listing if line.strip() and not line.startswith("#"))
        with open(os.path.join(control, "symbols"), encoding="utf-8") as symbols:
            listed = sorted(re.findall(r"^ (\w+)@Base ", symbols.read(), flags=re.M))
        self.assertEqual(listed, exported)

    def test_guide_names_the_packages_built(self):
        """The guide's install command names the files the preset makes."""
        [block] = guide.played_by("packages.debs.guide_names_the_packages_built")
        named = sorted(re.findall(r"\./build-package/(\S+\.deb)", "\n".join(block.lines)))
        self.assertEqual(named, sorted(os.path.basename(f) for p, f in self.files.items() if "-dbg" not in p))


class Lintian(unittest.TestCase):
    """lintian on each package: no error, and each warning one that the
    guide's chapter on installing names, with its reason."""

    def check(self, package):
        # lintian leaves files of its own (mldbm-elf-*) in its temporary
        # folder: one of the test's, removed with them.
        scratch = tempfile.mkdtemp(prefix="velkthread-lintian-")
        self.addCleanup(shutil.rmtree, scratch, ignore_errors=True)
        result = run(["lintian", "--pedantic", "--display-info", package_files()[package]], check=False,
                     env=dict(os.environ, LANG="C.UTF-8", TMPDIR=scratch))
        print(result.stdout, end="")
        self.assertNotEqual(glob.glob(os.path.join(scratch, "mldbm-elf-*")), [],
                            "lintian left its files elsewhere than in the folder TMPDIR gave it")
        errors = [line for line in result.stdout.splitlines() if line.startswith("E:")]
        self.assertEqual(errors, [], f"lintian reports errors in {package}")
        self.assertEqual(result.returncode, 0, f"lintian failed: {result.stderr}")
        unnamed = sorted({line.split()[2] for line in result.stdout.splitlines()
                          if line.startswith("W:") and line.split()[2] not in guide.text(CHAPTER)})
        self.assertEqual(unnamed, [], f"lintian warnings about {package} that {CHAPTER} does not name")


for _package in ("libvelkthread1", "libvelkthread1-dbg", "libvelkthread-dev", "velkthread-tools",
                 "velkthread-tools-dbg"):
    setattr(Lintian, "test_" + _package.replace("-", "_"), lambda self, p=_package: self.check(p))


def loaded_velkthread(command, cwd, env):
    """The libvelkthread.so.1 a program loads, by the loader's own account,
    its real path."""
    trace = os.path.join(cwd, "loader")
    run(command, cwd=cwd, env=dict(env, LD_DEBUG="libs", LD_DEBUG_OUTPUT=trace))
    [written] = glob.glob(trace + ".*")
    with open(written, encoding="utf-8") as loaded:
        found = re.findall(r"calling init: (\S*/libvelkthread\.so\.1)$", loaded.read(), flags=re.M)
    os.remove(written)
    return [os.path.realpath(path) for path in found]


def without_loader_settings(environment):
    return {key: value for key, value in environment.items() if not key.startswith("LD_")}


class Installed(unittest.TestCase):
    """The unpacked tree in use, from a working directory of its own."""
    maxDiff = None

    def setUp(self):
        package_files()
        self.libdir = os.path.join(ROOT, "usr", cache_entry("CMAKE_INSTALL_LIBDIR"))
        self.demos = os.path.join(ROOT, "usr", "lib", "velkthread")
        self.folder = tempfile.mkdtemp(prefix="velkthread-package-")
        self.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)

    def test_guide_c_program_with_pkg_config(self):
        """The guide's command for the installed packages builds the first
        program (tests/consumers/c/consumer.c, as first.c), and ./first
        runs with the library where the system would look for it."""
        shutil.copy(os.path.join(SOURCE, "tests", "consumers", "c", "consumer.c"),
                    os.path.join(self.folder, "first.c"))
        [block] = guide.played_by("packages.installed.guide_c_program_with_pkg_config")
        command = block.lines[0]
        environment = dict(os.environ, CC=OPTIONS.cc, PKG_CONFIG_SYSROOT_DIR=ROOT,
                           PKG_CONFIG_LIBDIR=os.path.join(self.libdir, "pkgconfig"))
        run(["sh", "-c", command.replace("cc ", '"$CC" ', 1)], cwd=self.folder, env=environment)
        expect_run(self, [os.path.join(self.folder, "first")],
                   os.path.join(SOURCE, "tests", "consumers", "c", "expected.out"),
                   cwd=self.folder, env=dict(os.environ, LD_LIBRARY_PATH=self.libdir))

    def test_cxx_program_with_find_package(self):
        consumer = os.path.join(SOURCE, "tests", "consumers", "cxx")
        build = os.path.join(self.folder, "build")
        run([OPTIONS.cmake, "-S", consumer, "-B", build, f"-DCMAKE_CXX_COMPILER={OPTIONS.cxx}",
             f"-DCMAKE_PREFIX_PATH={ROOT}/usr", "-DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF"])
        run([OPTIONS.cmake, "--build", build])
        expect_run(self, [os.path.join(build, "consumer")], os.path.join(consumer, "expected.out"),
                   cwd=self.folder, env=dict(os.environ, LD_LIBRARY_PATH=self.libdir))

    def test_demos(self):
        """Each program prints its golden transcript, with the library of
        the unpacked tree found through its run path alone."""
        environment = without_loader_settings(os.environ)
        for demo, args in DEMOS:
            with self.subTest(demo=demo):
                expect_run(self, [os.path.join(self.demos, demo), *args],
                           os.path.join(GOLDEN, "_".join([demo, *args]) + ".out"), cwd=self.folder,
                           env=environment)
        self.assertEqual(loaded_velkthread([os.path.join(self.demos, "deadlock")], self.folder, environment),
                         [os.path.realpath(os.path.join(self.libdir, "libvelkthread.so.1"))])

    def test_guide_unpacked_packages(self):
        """The guide's commands for the packages unpacked with dpkg -x, run
        as written in a home folder of their own, where build-package/
        holds the packages: the first program built through pkg-config on
        the unpacked library, which it loads through its run path, and
        deadlock of the unpacked tree; each prints its whole transcript."""
        os.symlink(PACKAGES, os.path.join(self.folder, "build-package"))
        shutil.copy(os.path.join(SOURCE, "tests", "consumers", "c", "consumer.c"),
                    os.path.join(self.folder, "first.c"))
        [block] = guide.played_by("packages.installed.guide_unpacked_packages")
        script = "\n".join(block.lines).replace("cc ", '"$CC" ', 1)
        environment = dict(without_loader_settings(os.environ), CC=OPTIONS.cc, HOME=self.folder)
        environment.pop("PKG_CONFIG_PATH", None)
        environment.pop("PKG_CONFIG_LIBDIR", None)
        result = run(["sh", "-e", "-c", script], check=False, cwd=self.folder, env=environment)
        expected = ""
        for transcript in (os.path.join(SOURCE, "tests", "consumers", "c", "expected.out"),
                           os.path.join(GOLDEN, "deadlock.out")):
            with open(transcript, encoding="utf-8") as text:
                expected += text.read()
        self.assertEqual((result.stdout, result.stderr, result.returncode), (expected, "", 0), script)
        unpacked = os.path.join(self.folder, "velkthread", "usr", cache_entry("CMAKE_INSTALL_LIBDIR"))
        self.assertEqual(loaded_velkthread([os.path.join(self.folder, "first")], self.folder, environment),
                         [os.path.realpath(os.path.join(unpacked, "libvelkthread.so.1"))])

    def test_guide_unpacked_gdb(self):
        """The guide's gdb command for the unpacked packages (~ the unpacked
        tree, the interactive session made a batch that stops deadlock at
        thread_waitall): the extension loads and names the threads from the
        programs' debug files, and reads the library's records from its
        own."""
        gdb = shutil.which("gdb")
        if gdb is None:
            print("gdb is not installed: the guide's gdb command for the unpacked packages is not tested",
                  file=sys.stderr)
            sys.exit(SKIPPED)
        os.symlink(ROOT, os.path.join(self.folder, "velkthread"))
        [block] = guide.played_by("packages.installed.guide_unpacked_gdb")
        command = "\n".join(block.lines)
        self.assertTrue(command.startswith("gdb "), command)
        batch = ("-batch -nx -iex 'set debuginfod enabled off' -iex 'set breakpoint pending on' "
                 "-ex 'break thread_waitall' -ex run -ex 'velkthread contexts' ")
        result = run(["sh", "-c", f"{shlex.quote(gdb)} {batch}{command[len('gdb '):]}"], check=False,
                     cwd=self.folder, env=dict(os.environ, HOME=self.folder))
        output = result.stdout + result.stderr
        for problem in ("Python Exception", "Undefined command", "No symbol", "no debug information"):
            self.assertNotIn(problem, output)
        self.assertIn("  [2] threadLockAB(0) @ ", output)
        self.assertIn("  [3] threadLockBA(1) @ ", output)

    def test_explorer(self):
        """velkthread-view explore of the unpacked tree finds the bug of an
        unpacked worked example, and the schedule that shows it: the late
        adder run at thread_waitall's pick, the third choice after main's
        two thread_create calls."""
        view = os.path.join(ROOT, "usr", "bin", "velkthread-view")
        result = run([view, "explore", "--", os.path.join(self.demos, "increment_unlocked")], check=False,
                     cwd=self.folder)
        self.assertEqual((result.returncode, result.stderr), (1, ""))
        self.assertIn("\n    counter is 1 (2 expected)\n", result.stdout)
        self.assertIn("VELKTHREAD_SCHEDULE=preempt:0,0,1\n", result.stdout)

    def test_viewer(self):
        """velkthread-view of the unpacked tree runs the unpacked deadlock,
        stripped, and names it as the package build's own deadlock reads,
        from the debug file of velkthread-tools-dbg found by its build ID in
        the unpacked tree's debug folder; without one, it says so once and
        names its functions and locks by their addresses."""
        view = os.path.join(ROOT, "usr", "bin", "velkthread-view")
        program = os.path.join(self.demos, "deadlock")
        debug = os.path.join(ROOT, "usr", "lib", "debug")
        built = run([view, "annotate", "--", os.path.join(BUILD, "bin", "deadlock")], cwd=self.folder,
                    env=dict(os.environ, VELKTHREAD_DEBUG_FILE_DIRECTORY=self.folder))
        self.assertEqual(built.stderr, "")
        self.assertIn("threadLockAB(0) takes lock A\n", built.stdout)
        packaged = run([view, "annotate", "--", program], cwd=self.folder,
                       env=dict(os.environ, VELKTHREAD_DEBUG_FILE_DIRECTORY=debug))
        self.assertEqual((packaged.stdout, packaged.stderr), (built.stdout, ""))

        bare = run([view, "annotate", "--", program], cwd=self.folder,
                   env=dict(os.environ, VELKTHREAD_DEBUG_FILE_DIRECTORY=self.folder))
        self.assertEqual(bare.stderr, f"velkthread-view: {program} has no debug information (none in the file, and "
                                      f"no debug file by its build ID or debug link in {self.folder}): it has no "
                                      "symbols either, so its addresses stay as the log writes them\n")
        schedule, _, rest = bare.stdout.partition("\n")
        self.assertEqual(schedule, "Schedule: first-in first-out order (VELKTHREAD_SCHEDULE unset)")
        annotated, _, end = rest.partition("\nAt the end:\n")
        with open(os.path.join(GOLDEN, "deadlock.out"), encoding="utf-8") as golden:
            printed = golden.read().splitlines()
        lines = annotated.splitlines()
        self.assertEqual(len(lines), len(printed), bare.stdout)
        for line, shown in zip(printed, lines):
            self.assertTrue(shown.startswith(line) and len(shown) > len(line), f"{shown!r} explains no {line!r}")
        self.assertRegex(end, r"deadlock\+0x[0-9a-f]+\(0\) holds the lock at deadlock\+0x[0-9a-f]+ and waits for "
                              r"the lock at deadlock\+0x[0-9a-f]+;")

    def test_gdb_loads_the_extension(self):
        """gdb finds the extension by the library's real name under its
        auto-load folder, where the tools package puts it, and the debug
        information where the -dbg packages put it; the extension runs the
        package of the unpacked tree, not the decoys of the working
        directory that PYTHONPATH names."""
        gdb = shutil.which("gdb")
        if gdb is None:
            print("gdb is not installed: the extension's loading is not tested", file=sys.stderr)
            sys.exit(SKIPPED)
        # The library lies under ROOT, not in /usr/lib, so gdb would look
        # for its script under ROOT's path inside the auto-load folder: that
        # place links to the auto-load folder of the unpacked tree.
        root = os.path.realpath(ROOT)
        mirror = os.path.join(self.folder, "auto-load")
        os.makedirs(mirror + root)
        os.symlink(os.path.join(root, "usr", "share", "gdb", "auto-load", "usr"), os.path.join(mirror + root, "usr"))
        marker = os.path.join(self.folder, "marker")
        for decoy in ("velkthread_tools/__init__.py", "velkthread_tools/gdb/__init__.py", "struct.py"):
            os.makedirs(os.path.dirname(os.path.join(self.folder, decoy)), exist_ok=True)
            with open(os.path.join(self.folder, decoy), "w", encoding="utf-8") as text:
                text.write(f"open({marker!r}, 'w').close()\n")
        result = run([gdb, "-batch", "-nx", "-iex", "set debuginfod enabled off",
                      "-iex", f"set auto-load scripts-directory {mirror}",
                      "-iex", f"set auto-load safe-path {mirror}",
                      "-iex", f"set debug-file-directory {root}/usr/lib/debug",
                      "-iex", "set breakpoint pending on",
                      "-ex", "break thread_waitall", "-ex", "run",
                      "-ex", "info auto-load python-scripts", "-ex", "velkthread contexts",
                      "-ex", "python import sys; print('package:', sys.modules['velkthread_tools'].__file__)",
                      "--args", os.path.join(self.demos, "deadlock")], cwd=self.folder,
                     env=dict(os.environ, PYTHONPATH="."))
        output = result.stdout + result.stderr
        real = os.path.realpath(os.path.join(self.libdir, "libvelkthread.so.1"))
        self.assertRegex(output, rf"\nYes\s+{re.escape(mirror + real)}-gdb.py\s*\n")
        for problem in ("Python Exception", "Undefined command", "No symbol"):
            self.assertNotIn(problem, output)
        self.assertIn("threadLockAB", output)
        self.assertIn("threadLockBA", output)
        self.assertIn(f"\npackage: {root}/usr/share/velkthread/python/velkthread_tools/__init__.py\n", output)
        self.assertFalse(os.path.exists(marker), "a decoy in the working directory was imported")

    def test_manual_pages(self):
        """man shows, from the unpacked tree, the page of every exported
        symbol (its NAME line lists the symbol) and every page of man1/ and
        man7/ (velkthread-view(1), velkthread(7), ...)."""
        man = os.path.join(ROOT, "usr", "share", "man")
        with open(os.path.join(SOURCE, "tests", "exports", "exported.txt"), encoding="utf-8") as listing:
            names = [line.split()[1] for line in listing if line.strip() and not line.startswith("#")]
        pages = [(f"man3/{name}.3.gz", name) for name in names]
        pages += [(page + ".gz", name) for page, name in tool_pages()]
        environment = {"PATH": os.environ.get("PATH", ""), "LC_ALL": "C.UTF-8", "MANWIDTH": "200"}
        for page, name in pages:
            with self.subTest(page=page):
                result = run(["man", "--warnings", "-P", "cat", "-l", page], check=False, cwd=man,
                             env=environment)
                self.assertEqual((result.returncode, result.stderr), (0, ""))
                self.assertRegex(result.stdout, rf"\nNAME\n[^\n]*\b{re.escape(name)}\b[^\n]* [-\u2212] ")


def tool_pages():
    """('manN/PAGE.N', PAGE) of every page of the source tree's man1/ and
    man7/, which the tools' package installs."""
    man = os.path.join(SOURCE, "man")
    found = [os.path.relpath(path, man)
             for section in ("1", "7") for path in glob.glob(os.path.join(man, f"man{section}", f"*.{section}"))]
    if not found:
        raise AssertionError(f"no page in {SOURCE}/man/man1 or man7")
    return [(page, os.path.basename(page).rpartition(".")[0]) for page in sorted(found)]


if __name__ == "__main__":
    unittest.main()
