"""Every block of the README and the guide that shows commands (a block
marked sh, or one with a line at a "$ " prompt), by its document and its
first line: the test that plays it, or why no test does. guide.played_by()
gives a test its blocks from here, and guide_test.py fails on a block that
is in neither table, or a row whose block or test is gone."""

# The test (its CTest name) that plays each block, as the block is written,
# and compares what it shows with what it does.
PLAYED = {
    "velkthread_view.guide_annotations": [
        ("README.md", "$ velkthread-view annotate -- ./first"),
        ("doc/guide/seeing-a-run.md", "$ build/bin/velkthread-view annotate -- build/bin/deadlock"),
    ],
    "velkthread_view.guide_commands": [
        ("doc/guide/seeing-a-run.md", "build/bin/velkthread-view svg --to /tmp/deadlock.svg -- build/bin/deadlock"),
        ("doc/guide/seeing-a-run.md",
         "build/bin/velkthread-view html --to /tmp/lock_handoff.html -- build/bin/lock_handoff"),
        ("doc/guide/seeing-a-run.md", "VELKTHREAD_EVENTS=/tmp/run.json build/bin/deadlock > /tmp/run.out"),
        ("doc/guide/seeing-a-run.md", "build/bin/velkthread-view perfetto --to /tmp/named.json -- build/bin/deadlock"),
    ],
    "explore.guide": [
        ("doc/guide/every-order.md", "$ VELKTHREAD_SCHEDULE=preempt:1 build/bin/yield_loop 2"),
        ("doc/guide/every-order.md", "$ VELKTHREAD_SCHEDULE=replay:0,1 build/bin/deadlock"),
        ("doc/guide/every-order.md", "$ build/bin/velkthread-view explore --seed 1 -- build/bin/increment_unlocked"),
        ("doc/guide/every-order.md", "$ build/bin/velkthread-view explore --deviations 1 -- build/bin/buffer_if"),
        ("doc/guide/every-order.md",
         "$ build/bin/velkthread-view annotate --schedule preempt:0,1 -- build/bin/buffer_if"),
        ("doc/guide/every-order.md", "$ build/bin/velkthread-view explore --deviations 2 -- build/bin/buffer_while"),
    ],
    "races.explore_guide": [
        ("doc/guide/races.md",
         "$ build-tsan/bin/velkthread-view explore --deviations 1 -- build-tsan/bin/increment_unlocked"),
    ],
    "GdbExtension.Matches/guide_session": [
        ("doc/guide/gdb.md", "$ gdb -q -ex 'source gdb/velkthread-gdb.py' build/bin/deadlock"),
    ],
    "packages.debs.guide_names_the_packages_built": [
        ("doc/guide/installing.md", "cmake --workflow --preset package"),
    ],
    "packages.installed.guide_unpacked_packages": [
        ("doc/guide/installing.md", "mkdir ~/velkthread"),
    ],
    "packages.installed.guide_unpacked_gdb": [
        ("doc/guide/installing.md",
         'gdb -iex "set debug-file-directory $HOME/velkthread/usr/lib/debug:/usr/lib/debug" \\'),
    ],
    "packages.installed.guide_c_program_with_pkg_config": [
        ("doc/guide/installing.md", "cc -std=c11 -Wall first.c -o first $(pkg-config --cflags --libs velkthread)"),
    ],
}

# Blocks no test plays as written, each with the reason.
NOT_PLAYED = [
    ("doc/guide/races.md",
     "cmake --workflow --preset tsan        # everything under ThreadSanitizer, in build-tsan/, and its tests",
     "the workflows themselves, which .ci/run runs"),
    ("doc/guide/races.md", "cmake --install build-tsan --prefix $HOME/velkthread-tsan",
     "races.installed builds a program this way, with pkg-config and with CMake, against the installed library "
     "of the race detector's build, where the guide's own test does not run"),
    ("README.md",
     "cmake --workflow --preset demos     # build, then run the nine demonstration programs and the worked examples",
     "the workflows themselves: .ci/run runs the test workflow, packages.build the package preset's steps, "
     "and demos_preset.runs_every_program the demos preset's target in a built tree"),
    ("doc/guide/checking.md",
     "cmake --workflow --preset asan    # the suite under AddressSanitizer and UBSan, in build-asan/",
     "the workflows themselves, which .ci/run runs"),
    ("doc/guide/checking.md",
     "cmake --workflow --preset bench   # build into build-bench/, then run the benchmarks",
     "it measures the machine, which no test does; .ci/run builds the benchmarks"),
    ("doc/guide/installing.md",
     "cmake --install build --prefix ~/.local    # any prefix; /usr/local without --prefix",
     "it installs into the user's home; installed_c, installed_cxx and installed_demos install the build "
     "tree into a temporary prefix"),
    ("doc/guide/installing.md",
     "cc -std=c11 -Wall first.c -o first $(pkg-config --cflags --libs velkthread) \\",
     "it needs an installed prefix; installed_c builds the first program this way against a temporary one"),
]
