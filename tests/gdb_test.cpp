// The gdb extension (gdb/velkthread-gdb.py) on the programs as built, in
// every build the presets make.
//
// Sessions: gdb runs one script of tests/gdb/ against one program, and all
// that the session prints, record addresses replaced by labels, is compared
// with a golden file; one plays the session the guide shows instead. The
// sweep: gdb stops each program at every function of the library and every
// line of the scheduler's loop, a few times each, and runs every command of
// the extension at each stop; any error but the extension's own refusals
// fails it, as it fails the run of every command over records damaged at
// random. Skipped where gdb is not installed.
#include <unistd.h>

#include <string>
#include <vector>

#include "transcript.h"

namespace {

// gdb with nothing of the user's (-nx) and the options given, the extension
// sourced by hand, then the scripts of tests/gdb/ in order.
std::vector<std::string> gdb_command(const std::vector<std::string> &scripts,
                                     const std::vector<std::string> &options = {}) {
    std::vector<std::string> command{VELKTHREAD_GDB, "-batch", "-nx", "-iex", "set debuginfod enabled off"};
    command.insert(command.end(), options.begin(), options.end());
    command.insert(command.end(), {"-ex", std::string("source ") + VELKTHREAD_GDB_EXTENSION});
    for (const std::string &script : scripts) {
        command.insert(command.end(), {"-x", std::string(VELKTHREAD_GDB_SCRIPT_DIR "/").append(script)});
    }
    return command;
}

// A session of tests/gdb/SCRIPT.gdb on a program run as the command says,
// gdb given the options.
Transcript session(const std::string &script, const std::vector<std::string> &program,
                   const std::vector<std::string> &options = {}) {
    std::vector<std::string> command = gdb_command({"session.py", script + ".gdb"}, options);
    command.emplace_back("--args");
    command.insert(command.end(), program.begin(), program.end());
    return {script, command, golden("gdb_" + script + ".out"), "", 0};
}

// The sweep of a program run as the command says.
Transcript sweep(const std::string &name, const std::vector<std::string> &program) {
    std::vector<std::string> command = gdb_command({"session.py", "sweep.py", "sweep.gdb"});
    command.emplace_back("--args");
    command.insert(command.end(), program.begin(), program.end());
    return {"sweep_" + name, command, "every command ran cleanly at every stop\n", "", 0};
}

// Every command over deadlock's records damaged at random (tests/gdb/damage.py).
Transcript damage() {
    std::vector<std::string> command = gdb_command({"session.py", "damage.py", "damage.gdb"});
    command.insert(command.end(), {"--args", demo_path("deadlock")});
    return {"damage", command, "every command ran cleanly over 150 damaged states\n", "", 0};
}

// The session the guide shows (doc/guide/gdb.md), played on the program it
// shows it on.
Transcript guide_session() {
    std::vector<std::string> command = gdb_command({"session.py", "guide_session.py", "guide_session.gdb"});
    command.insert(command.end(), {"--args", demo_path("deadlock")});
    return {"guide_session", command, "the guide's gdb session matches\n", "", 0};
}

// A demonstration program's command line.
std::vector<std::string> demo(const std::string &program, const std::vector<std::string> &args = {}) {
    std::vector<std::string> command{demo_path(program)};
    command.insert(command.end(), args.begin(), args.end());
    return command;
}

// A scenario of tests/scenarios/gdb_scenarios.cpp.
std::vector<std::string> gdb_scenario(const std::string &scenario) {
    return scenario_command("gdb_scenarios", scenario);
}

// The library and these tests are built by one compiler: the guide's
// session is of the default build, optimised by GCC.
#if defined(__clang__)
constexpr bool guide_build = false;
#else
constexpr bool guide_build = !sanitizer_build;
#endif

// The sessions, then the sweeps.
const Transcript cases[] = {
    // each thread blocked on the other's lock; then the same in a core file
    session("deadlock_after_waitall", demo("deadlock")),
    session("deadlock_core_file", demo("deadlock")),
    // no library state yet; the scheduler prepared but not started; threads
    // that have never run; a thread inside its switch away
    session("deadlock_before_libinit", demo("deadlock")),
    session("deadlock_first_makecontext", demo("deadlock")),
    session("deadlock_before_start", demo("deadlock")),
    session("deadlock_thread_yielding", demo("deadlock")),
    // five sleepers in order, each parked context at its call; the
    // scheduler executing
    session("cond_wake_first_signal", demo("cond_wake")),
    session("cond_wake_scheduler_starts", demo("cond_wake")),
    // a sleeper nobody is left to signal
    session("line_printer_after_waitall", demo("line_printer")),
    // a finished thread, then its freed record, in the scheduler
    session("scheduler_reclaims", demo("counter", {"3", "2"})),
    // "set print elements" limits a queue
    session("yield_loop_long_queue", demo("yield_loop", {"40"})),
    // a lock held by a finished thread
    session("finished_holder", gdb_scenario("finished_holder")),
    // locks in members, arrays, a function's static, on the heap
    session("lock_places", gdb_scenario("lock_places")),
    // names from the program's symbols with a terminal's control
    // characters, U+202E, bytes that are not UTF-8
    session("unprintable_symbols", gdb_scenario("unprintable_symbols")),
    // a member's name in the debug information that is not UTF-8
    session("member_not_utf8", {scenario_path("member_not_utf8")}),
    // damaged memory: a list of contexts that loops and one that breaks
    // off, waiting queues and a ready queue that cannot be read or loop,
    // wild fields in the records, wild saved registers
    session("damaged_list_loops", demo("deadlock")),
    session("damaged_list_breaks", demo("deadlock")),
    session("damaged_queues", demo("deadlock")),
    session("damaged_ready_queue", demo("deadlock")),
    session("damaged_context_fields", demo("deadlock")),
    session("damaged_registers", demo("deadlock")),
    damage(),
    // a subcommand it does not have, an argument to a command without one
    session("usage_errors", demo("deadlock")),
    // a state the extension needs and the library has not got
    session("unexplained_state", demo("deadlock")),
    // a gdb that reads no debug information, as if the library had none
    session("no_debug_information", demo("deadlock"), {"-readnever"}),
    guide_session(),
    sweep("yield_loop_2", demo("yield_loop", {"2"})),
    sweep("counter_3_2", demo("counter", {"3", "2"})),
    sweep("two_counters_3_2", demo("two_counters", {"3", "2"})),
    sweep("lock_handoff", demo("lock_handoff")),
    sweep("deadlock", demo("deadlock")),
    sweep("cond_order", demo("cond_order")),
    sweep("cond_wake", demo("cond_wake")),
    sweep("ping_pong", demo("ping_pong")),
    sweep("line_printer", demo("line_printer")),
    sweep("finished_holder", gdb_scenario("finished_holder")),
    sweep("lock_places", gdb_scenario("lock_places")),
    sweep("unprintable_symbols", gdb_scenario("unprintable_symbols")),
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
    if (!guide_build && GetParam().name == "guide_session") {
        GTEST_SKIP() << "the guide's session is of the default build, optimised by GCC, whose frames and "
                        "arguments this build does not share";
    }
    expect_transcript(GetParam());
}

INSTANTIATE_TEST_SUITE_P(, GdbExtension, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<Transcript> &info) { return info.param.name; });

}  // namespace
