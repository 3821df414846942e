// The programs that take no arguments ignore any, of every kind at once.
// (The bad command lines of the counting programs are rows of their own
// tables: yield_loop_test.cpp, counter_test.cpp.) Under the sanitizer preset
// these tables show that no input reaches undefined behaviour.
#include "transcript.h"

namespace {

const std::vector<std::string> every_kind{"",   "three", "-",   "+",    " \t2",        "2junk",
                                          "-2", "0",     "2.5", "0x10", "99999999999", "-99999999999"};

const Transcript ignored_cases[] = {
    demo_run("lock_handoff", "lock_handoff", every_kind, golden("lock_handoff.out")),
    demo_run("deadlock", "deadlock", every_kind, golden("deadlock.out")),
    demo_run("cond_order", "cond_order", every_kind, golden("cond_order.out")),
    demo_run("cond_wake", "cond_wake", every_kind, golden("cond_wake.out")),
    demo_run("ping_pong", "ping_pong", every_kind, golden("ping_pong.out")),
    demo_run("line_printer", "line_printer", every_kind, golden("line_printer.out")),
};

TRANSCRIPT_SUITE(ArgumentsIgnored, ignored_cases);

}  // namespace
