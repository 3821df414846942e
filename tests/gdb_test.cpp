// The gdb extension (gdb/velkthread-gdb.py) on the programs as built, in
// every build the presets make.
//
// Sessions: gdb runs one script of tests/gdb/ against one program, and all
// that the session prints, record addresses replaced by labels, is compared
// with a golden file. The sweep: gdb stops each program at every function of
// the library and every line of the scheduler's loop, a few times each, and
// runs every command of the extension at each stop; any error but the
// extension's own refusals fails it. Skipped where gdb is not installed.
#include <unistd.h>

#include <string>
#include <vector>

#include "transcript.h"

namespace {

// gdb with nothing of the user's (-nx), the extension sourced by hand, then
// the scripts of tests/gdb/ in order.
std::vector<std::string> gdb_command(const std::vector<std::string> &scripts) {
    std::vector<std::string> command{VELKTHREAD_GDB, "-batch", "-nx", "-iex", "set debuginfod enabled off"};
    command.insert(command.end(), {"-ex", std::string("source ") + VELKTHREAD_GDB_EXTENSION});
    for (const std::string &script : scripts) {
        command.insert(command.end(), {"-x", std::string(VELKTHREAD_GDB_SCRIPT_DIR "/").append(script)});
    }
    return command;
}

// A session of tests/gdb/SCRIPT.gdb on a program; the script gives the
// program's arguments.
Transcript session(const std::string &script, const std::string &program_path) {
    std::vector<std::string> command = gdb_command({"session.py", script + ".gdb"});
    command.push_back(program_path);
    return {script, command, golden("gdb_" + script + ".out"), "", 0};
}

// The sweep of one program run with arguments.
Transcript sweep(const std::string &name, const std::string &program_path,
                 const std::vector<std::string> &args) {
    std::vector<std::string> command = gdb_command({"session.py", "sweep.py", "sweep.gdb"});
    command.insert(command.end(), {"--args", program_path});
    command.insert(command.end(), args.begin(), args.end());
    return {"sweep_" + name, command, "every command ran cleanly at every stop\n", "", 0};
}

// The sessions, then the sweeps.
const Transcript cases[] = {
    // each thread blocked on the other's lock; then the same in a core file
    session("deadlock_after_waitall", demo_path("deadlock")),
    session("deadlock_core_file", demo_path("deadlock")),
    // no library state yet; the scheduler prepared but not started; threads
    // that have never run; a thread inside its switch away
    session("deadlock_before_libinit", demo_path("deadlock")),
    session("deadlock_first_makecontext", demo_path("deadlock")),
    session("deadlock_before_start", demo_path("deadlock")),
    session("deadlock_thread_yielding", demo_path("deadlock")),
    // five sleepers in order, each parked context at its call; the
    // scheduler executing
    session("cond_wake_first_signal", demo_path("cond_wake")),
    session("cond_wake_scheduler_starts", demo_path("cond_wake")),
    // a sleeper nobody is left to signal
    session("line_printer_after_waitall", demo_path("line_printer")),
    // a finished thread, then its freed record, in the scheduler
    session("watcher_reclaims", demo_path("counter")),
    // "set print elements" limits a queue
    session("yield_loop_long_queue", demo_path("yield_loop")),
    // a lock held by a finished thread
    session("finished_holder", scenario_path("gdb_scenarios")),
    // locks in members, arrays, a function's static, on the heap
    session("lock_places", scenario_path("gdb_scenarios")),
    sweep("yield_loop_2", demo_path("yield_loop"), {"2"}),
    sweep("counter_3_2", demo_path("counter"), {"3", "2"}),
    sweep("two_counters_3_2", demo_path("two_counters"), {"3", "2"}),
    sweep("lock_handoff", demo_path("lock_handoff"), {}),
    sweep("deadlock", demo_path("deadlock"), {}),
    sweep("cond_order", demo_path("cond_order"), {}),
    sweep("cond_wake", demo_path("cond_wake"), {}),
    sweep("ping_pong", demo_path("ping_pong"), {}),
    sweep("line_printer", demo_path("line_printer"), {}),
    sweep("finished_holder", scenario_path("gdb_scenarios"), {"finished_holder"}),
    sweep("lock_places", scenario_path("gdb_scenarios"), {"lock_places"}),
};

class GdbExtension : public testing::TestWithParam<Transcript> {};

TEST_P(GdbExtension, Matches) {
    if (access(VELKTHREAD_GDB, X_OK) != 0) {
        GTEST_SKIP() << "gdb is not installed";
    }
    if (sanitizer_build && GetParam().name == "deadlock_core_file") {
        GTEST_SKIP()
            << "gdb writes no usable core file of an AddressSanitizer process (it reads the terabytes "
               "of shadow memory the sanitizer reserves)";
    }
    expect_transcript(GetParam());
}

INSTANTIATE_TEST_SUITE_P(, GdbExtension, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<Transcript> &info) { return info.param.name; });

}  // namespace
