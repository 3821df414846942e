// The gdb extension (gdb/velkthread-gdb.py) on the demonstration programs as
// built: gdb runs one script of tests/gdb/ against one program, and all that
// the session prints, record addresses replaced by labels, is compared with a
// golden file. Skipped where gdb is not installed.
#include <unistd.h>

#include <string>

#include "transcript.h"

namespace {

// gdb with nothing of the user's (-nx) and the extension sourced by hand.
Transcript session(const std::string &script, const std::string &program) {
    const std::string scripts = VELKTHREAD_GDB_SCRIPT_DIR;
    const std::string source_extension = std::string("source ") + VELKTHREAD_GDB_EXTENSION;
    return {script,
            {VELKTHREAD_GDB, "-batch", "-nx", "-iex", "set debuginfod enabled off", "-ex", source_extension,
             "-x", scripts + "/session.py", "-x", scripts + "/" + script + ".gdb", demo_path(program)},
            golden("gdb_" + script + ".out"),
            "",
            0};
}

const Transcript cases[] = {
    session("deadlock_after_waitall", "deadlock"),       // each thread blocked on the other's lock
    session("deadlock_before_start", "deadlock"),        // threads that have never run
    session("deadlock_before_libinit", "deadlock"),      // no library state yet
    session("deadlock_thread_yielding", "deadlock"),     // a thread inside its switch away
    session("cond_wake_first_signal", "cond_wake"),      // five sleepers in order
    session("cond_wake_scheduler_starts", "cond_wake"),  // the scheduler executing
};

class GdbExtension : public testing::TestWithParam<Transcript> {};

TEST_P(GdbExtension, Matches) {
    if (access(VELKTHREAD_GDB, X_OK) != 0) {
        GTEST_SKIP() << "gdb is not installed";
    }
#if defined(VELKTHREAD_SANITIZE)
    // The extension names threads from thread_start's frame, which the
    // instrumented build does not describe.
    GTEST_SKIP() << "the extension reads the normal build";
#endif
    expect_transcript(GetParam());
}

INSTANTIATE_TEST_SUITE_P(, GdbExtension, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<Transcript> &info) { return info.param.name; });

}  // namespace
