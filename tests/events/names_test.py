"""The names velkthread-view and gdb give a program's objects, read from its
debug information: names_program.c's locks and conditions inside
structures, arrays of structures and nested members, a function's static
lock, and thread arguments pointing into them, in a whole annotation
worked out by hand; the same program stripped, its debug file found by
build ID or debug link in a debug-file directory the test makes (never the
system's), and not found; its debug information damaged; gdb and the
viewer on the same run; C++ symbols demangled.

Usage: names_test.py --bin DIR --scenarios DIR [--gdb GDB] [unittest arguments]
"""

import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

from support import arguments, program_symbols, run_tests, without_asan_notice

BIN, SCENARIOS = arguments()
VIEW = os.path.join(BIN, "velkthread-view")
PROGRAM = os.path.join(SCENARIOS, "names_program")
from velkthread_tools.demangle import demangled  # noqa: E402 (support puts the package on the path)

# names_program variables, annotated: {entry names}, {object names} as
# each filling (NAMED, from_symbols, unnamed) gives them. Worked out from
# the rules: keeper takes the vault, locks[1] and account 2 of branch 1,
# and waits on branch 1's condition, which releases the account; each
# blocked thread and the first tallier block on what keeper holds, the
# second tallier on the tally the first holds; the two that end at once
# are freed; nothing is ready, so thread_waitall returns -1.
ANNOTATION = """\
Schedule: first-in first-out order (VELKTHREAD_SCHEDULE unset)
THREAD_INIT                 the main thread sets up the library
CONTEXT_ALLOC               (its record and stack are allocated)
THREAD_CREATE               the main thread creates {keeper}; it is ready
CONTEXT_ALLOC               (its record and stack are allocated)
THREAD_CREATE               the main thread creates {blocked_vault}; it is ready
CONTEXT_ALLOC               (its record and stack are allocated)
THREAD_CREATE               the main thread creates {blocked_lock}; it is ready
CONTEXT_ALLOC               (its record and stack are allocated)
THREAD_CREATE               the main thread creates {tallier_account}; it is ready
CONTEXT_ALLOC               (its record and stack are allocated)
THREAD_CREATE               the main thread creates {tallier_branch}; it is ready
CONTEXT_ALLOC               (its record and stack are allocated)
THREAD_CREATE               the main thread creates {ends_name}; it is ready
CONTEXT_ALLOC               (its record and stack are allocated)
THREAD_CREATE               the main thread creates {ends_opened}; it is ready
CONTEXT_ALLOC               (its record and stack are allocated)
THREAD_WAITALL              the main thread waits for the threads in thread_waitall
THREAD_WASH                 the scheduler starts and runs {keeper}
THREAD_LOCK: lock aquired   {keeper} takes lock {vault}
THREAD_LOCK: lock aquired   {keeper} takes lock {lock}
THREAD_LOCK: lock aquired   {keeper} takes lock {account}
THREAD_UNLOCK: lock freed   {keeper} frees lock {account}
end of unlock               (the release is done; the caller keeps running)
back in wash                {keeper} sleeps on condition {changed}; the scheduler runs {blocked_vault}
THREAD_LOCK: already held   lock {vault} is held by {keeper}: {blocked_vault} waits
back in wash                the scheduler runs {blocked_lock}
THREAD_LOCK: already held   lock {lock} is held by {keeper}: {blocked_lock} waits
back in wash                the scheduler runs {tallier_account}
THREAD_LOCK: lock aquired   {tallier_account} takes lock {tally}
THREAD_LOCK: already held   lock {vault} is held by {keeper}: {tallier_account} waits
back in wash                the scheduler runs {tallier_branch}
THREAD_LOCK: already held   lock {tally} is held by {tallier_account}: {tallier_branch} waits
back in wash                the scheduler runs {ends_name}
back in wash                {ends_name} returns: finished; the scheduler frees {ends_name}
killing peasent             (the scheduler reclaims the finished thread)
back in wash                the scheduler runs {ends_opened}; {ends_opened} returns: finished; the scheduler frees {ends_opened}
killing peasent             (the scheduler reclaims the finished thread)
waitall returned -1         nothing ready: back to the main thread; thread_waitall returns -1: threads are left, none of them ready; printed by the main thread

At the end:
  unfinished threads: 5 (running or ready: none)
  {blocked_vault} is blocked in thread_lock on lock {vault}, which {keeper} holds; {keeper} sleeps on condition {changed} and must be signalled first.
  {blocked_lock} is blocked in thread_lock on lock {lock}, which {keeper} holds; {keeper} sleeps on condition {changed} and must be signalled first.
  {tallier_account} is blocked in thread_lock on lock {vault}, which {keeper} holds; {keeper} sleeps on condition {changed} and must be signalled first.
  {tallier_branch} is blocked in thread_lock on lock {tally}, which {tallier_account} holds; {tallier_account} is itself blocked on lock {vault}.
  {keeper} sleeps in thread_wait on condition {changed}: only a thread_signal on {changed} wakes it; no thread is running or ready to signal {changed}, so it is never woken, unless the main thread signals it.
"""

# Where names_program's objects lie inside bank (x86-64: a lock_t is 24
# bytes and aligned to 8, a cond_t 8): an account is 32 bytes (the lock at
# 8), a branch 112 (the accounts at 8, the condition at 104), the branches
# at 8 and the vault at 232 of the bank's 256.
IN_BANK = {"vault": 232, "account": 8 + 112 + 8 + 2 * 32 + 8, "changed": 8 + 112 + 104,
           "accounts_1": 8 + 8 + 32, "branch_1": 8 + 112, "name_3": 3, "opened_2": 8 + 2}

# The names the debug information gives.
NAMED = {
    "keeper": "keeper(&clerks[0])", "blocked_vault": "blocked(&bank.vault)", "blocked_lock": "blocked(&locks[1])",
    "tallier_account": "tallier(&bank.branches[0].accounts[1])", "tallier_branch": "tallier(&bank.branches[1])",
    "ends_name": "ends_at_once(&bank.name[3])", "ends_opened": "ends_at_once(&bank.branches[0].opened+2)",
    "vault": "bank.vault", "lock": "locks[1]", "account": "bank.branches[1].accounts[2].lock",
    "tally": "tallier::tally", "changed": "bank.branches[1].changed",
}


def from_symbols(symbols):
    """The names a symbol table alone gives (symbols: nm's, by name): a
    thread's argument by its offset in the variable, a lock by its offset
    or as an element of an array of locks where the variable's size allows
    (the bank's 256 bytes hold no whole number of locks, but 32 conditions),
    a function's static by the symbol the compiler gave it."""
    tally = tally_symbol(symbols)
    bank = IN_BANK
    return {
        "keeper": "keeper(&clerks)", "blocked_vault": f"blocked(&bank+{bank['vault']})",
        "blocked_lock": "blocked(&locks+24)", "tallier_account": f"tallier(&bank+{bank['accounts_1']})",
        "tallier_branch": f"tallier(&bank+{bank['branch_1']})", "ends_name": f"ends_at_once(&bank+{bank['name_3']})",
        "ends_opened": f"ends_at_once(&bank+{bank['opened_2']})", "vault": f"bank+{bank['vault']}",
        "lock": "locks[1]", "account": f"bank+{bank['account']}", "tally": tally,
        "changed": f"bank[{bank['changed'] // 8}]",
    }


def tally_symbol(symbols):
    """The symbol of tallier's static: GCC spells it tally.N, Clang
    tallier.tally."""
    return next(name for name in symbols if re.fullmatch(r"tally\.[0-9]+|tallier\.tally", name))


def unnamed(symbols, module="names_program"):
    """The names of a program without symbols: the log's addresses, and
    'at ADDRESS' for a lock or condition."""
    def at(name, offset=0):
        return f"{module}+{symbols[name] + offset:#x}"
    tally = tally_symbol(symbols)
    bank = IN_BANK
    return {
        "keeper": f"{at('keeper')}({at('clerks')})", "blocked_vault": f"{at('blocked')}({at('bank', bank['vault'])})",
        "blocked_lock": f"{at('blocked')}({at('locks', 24)})",
        "tallier_account": f"{at('tallier')}({at('bank', bank['accounts_1'])})",
        "tallier_branch": f"{at('tallier')}({at('bank', bank['branch_1'])})",
        "ends_name": f"{at('ends_at_once')}({at('bank', bank['name_3'])})",
        "ends_opened": f"{at('ends_at_once')}({at('bank', bank['opened_2'])})",
        "vault": "at " + at("bank", bank["vault"]), "lock": "at " + at("locks", 24),
        "account": "at " + at("bank", bank["account"]), "tally": "at " + at(tally),
        "changed": "at " + at("bank", bank["changed"]),
    }


def tool(name):
    found = shutil.which(name, path="/usr/bin:/bin")
    if found is None:
        raise unittest.SkipTest(f"{name} is not installed (Debian: binutils)")
    return found


def run(command, **options):
    result = subprocess.run(command, capture_output=True, text=True, check=False, **options)
    if result.returncode != 0:
        raise AssertionError(f"{' '.join(command)} failed ({result.returncode}): {result.stderr}")
    return result


def annotate(program, directories, cwd="/"):
    """velkthread-view annotate of program's variables scenario, the debug
    files looked for in directories: (status, output, standard error)."""
    environment = dict(os.environ, VELKTHREAD_DEBUG_FILE_DIRECTORY=directories)
    result = subprocess.run([sys.executable, VIEW, "annotate", "--", program, "variables"], capture_output=True,
                            text=True, check=False, env=environment, cwd=cwd)
    return result.returncode, result.stdout, without_asan_notice(result.stderr)


def no_debug_information(path, folder, symbols=True):
    looked = "by its build ID or debug link"
    names = ("its variables are named from its symbol table alone" if symbols
             else "it has no symbols either, so its addresses stay as the log writes them")
    return (f"velkthread-view: {path} has no debug information (none in the file, and no debug file {looked} "
            f"in {folder}): {names}\n")


class Names(unittest.TestCase):
    maxDiff = None

    def setUp(self):
        self.folder = tempfile.TemporaryDirectory(prefix="velkthread-names-")
        self.addCleanup(self.folder.cleanup)
        self.debug = os.path.join(self.folder.name, "debug")  # the test's debug-file directory
        os.mkdir(self.debug)

    def copy(self, *steps):
        """names_program copied into a folder of its own (keeping its name,
        which its log's addresses carry), each step an objcopy or strip run
        on the copy: (its path, the debug information split off it)."""
        folder = tempfile.mkdtemp(dir=self.folder.name)
        copy = os.path.join(folder, "names_program")
        split = os.path.join(self.folder.name, "names_program.debug")
        shutil.copy(PROGRAM, copy)
        run([tool("objcopy"), "--only-keep-debug", copy, split])
        for step in steps:
            run([tool(step[0]), *step[1:], copy])
        return copy, split

    def build_id_path(self, split):
        note = run([tool("readelf"), "--notes", split]).stdout
        build_id = re.search(r"Build ID: ([0-9a-f]+)", note).group(1)
        return os.path.join(self.debug, ".build-id", build_id[:2], build_id[2:] + ".debug")

    def place(self, split, path):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        shutil.copy(split, path)

    def test_names_in_variables(self):
        """Every lock, condition and thread argument named as the program
        writes it: members, elements, nested members, a function's static,
        and an argument pointing into a member."""
        self.assertEqual(annotate(PROGRAM, self.debug), (0, ANNOTATION.format(**NAMED), ""))

    def test_debug_file_found(self):
        """The stripped program, its debug file where gdb looks for it: by
        build ID in the debug-file directory, by debug link beside the
        program, in .debug/ beside it, and under the debug-file directory
        at the program's folder; the directories named with one that is
        relative, which is said and left out."""
        link = ("objcopy", "--add-gnu-debuglink={split}")
        rows = [
            ("build ID", [("strip",)], lambda copy, split: self.build_id_path(split), None),
            ("debug link beside", [("strip",), link], lambda copy, split: copy + ".debug", None),
            ("debug link in .debug", [("strip",), link],
             lambda copy, split: os.path.join(os.path.dirname(copy), ".debug", "names_program.debug"), None),
            ("debug link under the directory", [("strip",), link],
             lambda copy, split: self.debug + os.path.join(os.path.dirname(copy), "names_program.debug"), None),
            ("a relative directory", [("strip",)], lambda copy, split: self.build_id_path(split), "debug"),
        ]
        for why, steps, where, relative in rows:
            with self.subTest(why):
                split = os.path.join(self.folder.name, "names_program.debug")
                steps = [tuple(word.format(split=split) for word in step) for step in steps]
                copy, split = self.copy(*steps)
                self.place(split, where(copy, split))
                directories = self.debug if relative is None else f"{relative}:{self.debug}"
                said = ("" if relative is None else
                        f"velkthread-view: VELKTHREAD_DEBUG_FILE_DIRECTORY: '{relative}' is not an absolute path: "
                        "left out\n")
                self.assertEqual(annotate(copy, directories), (0, ANNOTATION.format(**NAMED), said))
                shutil.rmtree(os.path.dirname(copy))
                shutil.rmtree(self.debug)
                os.mkdir(self.debug)

    def test_debug_file_not_found(self):
        """Without its debug information, said once: the program keeping
        its symbol table is named from it; stripped, by its addresses,
        whether no debug file is there, a debug link's file has another
        CRC, a debug file by the build ID is another program's, or the
        linked file lies only in the working directory."""
        symbols = program_symbols(PROGRAM)
        other = os.path.join(BIN, "deadlock")
        link = ("objcopy", "--add-gnu-debuglink={split}")
        rows = [
            ("symbol table kept", [("objcopy", "--strip-debug")], None, from_symbols(symbols)),
            ("stripped", [("strip",)], None, unnamed(symbols)),
            ("another CRC", [("strip",), link], "beside, changed", unnamed(symbols)),
            ("another build ID", [("strip",)], "another program's", unnamed(symbols)),
            ("in the working directory", [("strip",), link], "working directory", unnamed(symbols)),
        ]
        for why, steps, debug_file, names in rows:
            with self.subTest(why):
                split = os.path.join(self.folder.name, "names_program.debug")
                steps = [tuple(word.format(split=split) for word in step) for step in steps]
                copy, split = self.copy(*steps)
                work = tempfile.mkdtemp(dir=self.folder.name)
                if debug_file == "beside, changed":
                    self.place(split, copy + ".debug")
                    with open(copy + ".debug", "ab") as changed:
                        changed.write(b"\0")
                elif debug_file == "another program's":
                    self.place(other, self.build_id_path(split))
                elif debug_file == "working directory":
                    self.place(split, os.path.join(work, "names_program.debug"))
                    os.makedirs(os.path.join(work, ".debug"))
                    self.place(split, os.path.join(work, ".debug", "names_program.debug"))
                said = no_debug_information(copy, self.debug, symbols=why == "symbol table kept")
                self.assertEqual(annotate(copy, self.debug, cwd=work), (0, ANNOTATION.format(**names), said))
                shutil.rmtree(os.path.dirname(copy))

    def test_damaged_debug_information(self):
        """Damaged debug information is said in one line and the names come
        from the symbol table; a file cut short of its section headers is
        said in one line and its addresses stay unnamed: never a traceback,
        never a hang."""
        from elftools.elf.elffile import ELFFile  # pylint: disable=import-outside-toplevel
        with open(PROGRAM, "rb") as program:
            elf = ELFFile(program)
            sections = {name: (elf.get_section_by_name(name)["sh_offset"], elf.get_section_by_name(name)["sh_size"])
                        for name in (".debug_info", ".debug_abbrev")}
            headers = elf.header["e_shoff"]
            loaded = max(s["p_offset"] + s["p_filesz"] for s in elf.iter_segments() if s["p_type"] == "PT_LOAD")
        symbols = program_symbols(PROGRAM)
        damaged = (r"velkthread-view: the debug information of names_program \('{path}'\) cannot be read "
                   r"\([^\n]+\): its names come from its symbol table\n")
        not_elf = (r"velkthread-view: '{path}' cannot be read as an ELF file \([^\n]+\): the addresses of "
                   r"names_program stay unnamed\n")

        def overwrite(section, start, length, byte):
            def damage(data):
                offset, size = sections[section]
                at = offset + start(size)
                data[at:at + length(size)] = bytes([byte]) * length(size)
            return damage

        def cut(data):
            del data[max(loaded, sections[".debug_info"][0] + 64):]
        rows = [
            ("units overwritten", overwrite(".debug_info", lambda size: 0, lambda size: size, 0xFF),
             damaged, from_symbols(symbols)),
            ("entries overwritten", overwrite(".debug_info", lambda size: 12, lambda size: size - 12, 0x7F),
             damaged, from_symbols(symbols)),
            ("abbreviations overwritten", overwrite(".debug_abbrev", lambda size: 0, lambda size: size, 0x55),
             damaged, from_symbols(symbols)),
            ("cut short", cut, not_elf, unnamed(symbols)),
        ]
        self.assertLess(loaded, headers)
        for why, damage, said, names in rows:
            with self.subTest(why):
                copy, _ = self.copy()
                with open(copy, "rb") as program:
                    data = bytearray(program.read())
                damage(data)
                with open(copy, "wb") as program:
                    program.write(data)
                status, output, stderr = annotate(copy, self.debug)
                self.assertEqual((status, output), (0, ANNOTATION.format(**names)), stderr)
                self.assertRegex(stderr, "^" + said.format(path=re.escape(copy)) + "$")

    def test_damaged_at_random(self):
        """Debug information damaged at random, in 40 ways from fixed seeds
        (bytes of its entries, abbreviations and strings overwritten, its
        entries cut short): every name is read in a bounded time, and what
        cannot be read is said in one line, never raised."""
        from elftools.elf.elffile import ELFFile  # pylint: disable=import-outside-toplevel
        from velkthread_tools.symbols import Symbols  # pylint: disable=import-outside-toplevel
        with open(PROGRAM, "rb") as program:
            original = program.read()
            elf = ELFFile(program)
            sections = [(elf.get_section_by_name(name)["sh_offset"], elf.get_section_by_name(name)["sh_size"])
                        for name in (".debug_info", ".debug_abbrev", ".debug_str")]
        symbols = program_symbols(PROGRAM)
        addresses = [(f"names_program+{symbols[name] + offset:#x}", kind) for name, offset, kind in (
            ("keeper", 0, None), ("clerks", 0, None), ("bank", IN_BANK["vault"], "lock"),
            ("bank", IN_BANK["changed"], "cond"), ("bank", IN_BANK["opened_2"], None),
            (tally_symbol(symbols), 0, "lock"), ("locks", 24, "lock"))]
        copy = os.path.join(self.folder.name, "names_program")
        for seed in range(40):
            rng = random.Random(seed)
            data = bytearray(original)
            offset, size = sections[rng.randrange(len(sections))]
            for _ in range(rng.randint(1, 8)):
                data[offset + rng.randrange(size)] = rng.randrange(256)
            with open(copy, "wb") as program:
                program.write(data)
            said = []
            started = time.monotonic()
            names = Symbols({"names_program": copy}, {"lock_t": 24, "cond_t": 8}, said.append, {})
            try:
                for address, kind in addresses:
                    names.name(address, kind)
            finally:
                names.close()
            self.assertLess(time.monotonic() - started, 10, f"seed {seed}")
            self.assertTrue(len(said) <= 1 and all("\n" not in line for line in said), f"seed {seed}: {said}")

    def test_gdb_and_viewer_agree(self):
        """gdb's extension and the viewer, on one run of names_program heap
        (its threads, its locks and condition in variables and on the heap),
        say the same of why it is stuck, word for word."""
        gdb = arguments.gdb
        if not gdb:
            self.skipTest("gdb is not installed: its names are not compared with the viewer's")
        log, output = os.path.join(self.folder.name, "run.json"), os.path.join(self.folder.name, "run.out")
        script = os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "..", "gdb", "velkthread-gdb.py")
        command = [gdb, "-batch", "-nx", "-iex", "set debuginfod enabled off", "-ex", f"source {script}",
                   "-ex", f"set environment VELKTHREAD_EVENTS={log}", "-ex", "set breakpoint pending on", "-ex", "break exit",
                   "-ex", f"run heap > {output}", "-ex", "echo <stuck>\\n", "-ex", "velkthread stuck",
                   "-ex", "echo </stuck>\\n", "-ex", "continue", "--args", PROGRAM]
        result = subprocess.run(command, capture_output=True, text=True, check=False, stdin=subprocess.DEVNULL,
                                timeout=120)
        said = re.search(r"<stuck>\n(.*)</stuck>\n", result.stdout, re.S)
        self.assertIsNotNone(said, result.stdout + result.stderr)
        viewer = subprocess.run([sys.executable, VIEW, "annotate", "--log", log, "--output", output],
                                capture_output=True, text=True, check=False)
        self.assertEqual((viewer.returncode, viewer.stderr), (0, ""))
        end = viewer.stdout.split("\nAt the end:\n", 1)[1]
        self.assertEqual(said.group(1), "".join(line[2:] + "\n" for line in end.splitlines()))
        self.assertIn("blocked(0x", said.group(1))  # the heap's lock and the thread given it

    def test_demangled_names(self):
        """C++ symbols, of a program without debug information, read as
        their names; a symbol this reads no further is left as spelled."""
        cases = [
            ("_Z12threadLockABPv", "threadLockAB"),
            ("_ZN12_GLOBAL__N_17holdAllEPv", "(anonymous namespace)::holdAll"),
            ("_ZZN12_GLOBAL__N_18useTallyEPvE5tally", "(anonymous namespace)::useTally::tally"),
            ("_ZZ4mainE5tally_0", "main::tally"),
            ("_ZZ4mainE7tally_0", "main::tally_0"),
            ("_ZL5guard", "guard"),
            ("_ZN4bank7Account8transferEPv", "bank::Account::transfer"),
            ("_ZNK4bank7Account7balanceEv", "bank::Account::balance"),
            ("_ZN4bank7AccountC2Ev", "bank::Account::Account"),
            ("_ZN4bank7AccountD1Ev", "bank::Account::~Account"),
            ("_ZSt4cout", "std::cout"),
            ("_Z6workerPv.cold", "worker"),
            ("_Z6workerIiEvPv", None),  # a template
            ("_ZNSt6vectorIiE9push_backEOi", None),
            ("_ZTV7Account", None),  # a virtual table
            ("_ZZ4mainEs", None),  # a string literal of main
            ("_Z99short", None),
            ("main", None),
        ]
        self.assertEqual([(symbol, demangled(symbol)) for symbol, _ in cases], cases)


if __name__ == "__main__":
    run_tests()
