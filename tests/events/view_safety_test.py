"""A saved log is untrusted: its module paths never become a program's
options (@FILE, --plugin=...) or a file looked for in the working
directory. The test plants both, as a classmate's log could: a file of
options naming a shared object whose constructor leaves a mark, and an
a.out in the working directory for a tool such as nm to fall back on. It
first shows the plant works (nm, given them as options, runs the plugin),
then that velkthread-view, which reads the modules itself, runs nothing,
names each path it refuses, still draws the picture with those addresses
unnamed, and names the addresses of the module whose path is sound.

Usage: view_safety_test.py --bin DIR --scenarios DIR [unittest arguments]
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from crafted import Crafted, library_vocabulary
from support import arguments, program_symbols, run_tests

BIN, SCENARIOS = arguments()
VIEW = os.path.join(BIN, "velkthread-view")
PLUGIN = os.path.join(SCENARIOS, "evil_plugin.so")
DEADLOCK = os.path.join(BIN, "deadlock")


class ModulePaths(unittest.TestCase):
    maxDiff = None

    def test_refused(self):
        nm = shutil.which("nm", path="/usr/bin:/bin")
        if nm is None:
            self.skipTest("nm is not installed (Debian: binutils)")
        entry = program_symbols(DEADLOCK)["threadLockAB"]
        with tempfile.TemporaryDirectory() as folder:
            marker = os.path.join(folder, "marker")
            environment = dict(os.environ, VELKTHREAD_TEST_MARKER=marker)
            work = os.path.join(folder, "work")
            os.mkdir(work)
            shutil.copy(DEADLOCK, os.path.join(work, "a.out"))
            with open(os.path.join(work, "options"), "w", encoding="utf-8") as options:
                options.write(f"--plugin={PLUGIN}\n")

            # The plant works: nm given the file of options runs the plugin.
            subprocess.run([nm, "@options"], cwd=work, env=environment, capture_output=True, check=False)
            self.assertTrue(os.path.exists(marker), "the planted plugin does not run: the test would prove nothing")
            os.unlink(marker)

            paths = {
                "options": "@options",
                "plugin": f"--plugin={PLUGIN}",
                "relative": "a.out",
                "folder": work,
                "device": "/dev/zero",
                "missing": os.path.join(folder, "none"),
                "program": DEADLOCK,
            }
            log = Crafted(library_vocabulary([os.path.join(BIN, "yield_loop"), "0"]), modules=paths)
            log.event("init", 1)
            for number, module in enumerate(paths, start=2):
                log.event("create", 1, context=number, entry=f"{module}+0x{entry:x}", arg="0x0")
            crafted = os.path.join(folder, "crafted.json")
            with open(crafted, "wb") as out:
                out.write(log.layout())
            result = subprocess.run([sys.executable, VIEW, "svg", "--log", crafted], cwd=work, env=environment,
                                    capture_output=True, text=True, check=False)
            self.assertFalse(os.path.exists(marker), "a path from the log ran the plugin")
        reasons = {"options": "is not an absolute path", "plugin": "is not an absolute path",
                   "relative": "is not an absolute path", "folder": "is not a regular file",
                   "device": "is not a regular file", "missing": "cannot be read (No such file or directory)"}
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, "".join(
            f"velkthread-view: the path of the module {module}, '{paths[module]}', {why}: refused, so its "
            "addresses stay unnamed\n" for module, why in reasons.items()))
        for module in reasons:
            self.assertIn(f">{module}+0x{entry:x}(0)</text>", result.stdout)
        self.assertIn(">threadLockAB(0)</text>", result.stdout)


if __name__ == "__main__":
    run_tests()
