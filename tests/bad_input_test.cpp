// Every program with every kind of bad command line. A count is read as atoi
// reads text that fits in an int (leading blanks, a sign, digits up to the
// first other character, 0 without digits) and saturates at the nearest end
// of the int range beyond it; a counting program without its arguments
// prints its usage and exits with status 2; the programs without arguments
// ignore any. Under the sanitizer preset the same table shows that no input
// reaches undefined behaviour.
//
// A thread count beyond int saturates at INT_MAX, which no memory holds: see
// exhaustion_test.cpp. A positive thread count with an increment count beyond
// int would run for hours, so the huge increment counts here go with thread
// counts that create no thread.
#include "transcript.h"

namespace {

const std::string start = "THREAD_INIT\nCONTEXT_ALLOC\n";

// A counting program's transcript when it creates no thread.
std::string no_threads(const std::string &result_lines) {
    return start + "THREAD_WAITALL\n" + result_lines;
}

// ... and when it creates threads that have nothing to count: each starts
// and ends at its first turn.
std::string idle_threads(int threads, const std::string &result_lines) {
    std::string out = start;
    for (int i = 0; i < threads; i++) {
        out += "THREAD_CREATE\nCONTEXT_ALLOC\n";
    }
    out += "THREAD_WAITALL\nTHREAD_WASH\n";
    for (int i = 0; i < threads; i++) {
        out += "back in wash\nkilling peasent\n";
    }
    return out + result_lines;
}

std::string counted(const std::string &expected, const std::string &counted) {
    return "Number of increments must be " + expected + " and it is " + counted + "\n";
}

std::string counted_twice(const std::string &expected, const std::string &counted,
                          const std::string &expected_b, const std::string &counted_b) {
    return "For A, number of increments must be " + expected + " and it is " + counted +
           "\nFor B, number of increments must be " + expected_b + " and it is " + counted_b + "\n";
}

const Transcript yield_loop_cases[] = {
    demo_run("no_argument", "yield_loop", {}, "", "usage: yield_loop THREADS\n", 2),
    demo_run("empty", "yield_loop", {""}, golden("yield_loop_0.out")),
    demo_run("not_a_number", "yield_loop", {"two"}, golden("yield_loop_0.out")),
    demo_run("minus_without_digits", "yield_loop", {"-"}, golden("yield_loop_0.out")),
    demo_run("plus_without_digits", "yield_loop", {"+x"}, golden("yield_loop_0.out")),
    demo_run("plus_sign", "yield_loop", {"+2"}, golden("yield_loop_2.out")),
    demo_run("leading_blanks", "yield_loop", {" \t\n\v\f\r2"}, golden("yield_loop_2.out")),
    demo_run("blank_after_sign", "yield_loop", {"- 2"}, golden("yield_loop_0.out")),
    demo_run("trailing_junk", "yield_loop", {"2threads"}, golden("yield_loop_2.out")),
    demo_run("decimal_point", "yield_loop", {"2.9"}, golden("yield_loop_2.out")),
    demo_run("hexadecimal", "yield_loop", {"0x2"}, golden("yield_loop_0.out")),
    demo_run("leading_zeros", "yield_loop", {"0002"}, golden("yield_loop_2.out")),
    demo_run("negative", "yield_loop", {"-2"}, golden("yield_loop_0.out")),
    demo_run("zero", "yield_loop", {"-0"}, golden("yield_loop_0.out")),
    demo_run("int_minimum", "yield_loop", {"-2147483648"}, golden("yield_loop_0.out")),
    demo_run("below_int", "yield_loop", {"-2147483649"}, golden("yield_loop_0.out")),
    demo_run("below_long", "yield_loop", {"-99999999999999999999999"}, golden("yield_loop_0.out")),
};

TRANSCRIPT_SUITE(YieldLoopBadInput, yield_loop_cases);

const Transcript counter_cases[] = {
    demo_run("no_arguments", "counter", {}, "", "usage: counter THREADS INCREMENTS\n", 2),
    demo_run("too_few", "counter", {"3"}, "", "usage: counter THREADS INCREMENTS\n", 2),
    demo_run("threads_not_a_number", "counter", {"three", "2"}, no_threads(counted("0", "0"))),
    demo_run("increments_not_a_number", "counter", {"3", "two"}, idle_threads(3, counted("0", "0"))),
    demo_run("sign_without_digits", "counter", {"-", "+"}, no_threads(counted("0", "0"))),
    demo_run("leading_blanks", "counter", {"  3", "\t2"}, golden("counter_3_2.out")),
    demo_run("trailing_junk", "counter", {"3,", "2 increments"}, golden("counter_3_2.out")),
    demo_run("negative_increments", "counter", {"3", "-2"}, idle_threads(3, counted("-6", "0"))),
    demo_run("zero_increments", "counter", {"3", "0"}, idle_threads(3, counted("0", "0"))),
    demo_run("threads_below_int", "counter", {"-99999999999", "5"}, no_threads(counted("-10737418240", "0"))),
    demo_run("increments_beyond_int", "counter", {"-1", "99999999999"},
             no_threads(counted("-2147483647", "0"))),
    demo_run("increments_below_int", "counter", {"-1", "-99999999999"},
             no_threads(counted("2147483648", "0"))),
    demo_run("both_beyond_int", "counter", {"-3000000000", "3000000000"},
             no_threads(counted("-4611686016279904256", "0"))),
};

TRANSCRIPT_SUITE(CounterBadInput, counter_cases);

const Transcript two_counter_cases[] = {
    demo_run("no_arguments", "two_counters", {}, "", "usage: two_counters THREADS ROUNDS\n", 2),
    demo_run("too_few", "two_counters", {"3"}, "", "usage: two_counters THREADS ROUNDS\n", 2),
    demo_run("threads_not_a_number", "two_counters", {"three", "2"},
             no_threads(counted_twice("0", "0", "0", "0"))),
    demo_run("rounds_not_a_number", "two_counters", {"3", "two"},
             idle_threads(3, counted_twice("0", "0", "0", "0"))),
    demo_run("sign_without_digits", "two_counters", {"+", "-"},
             no_threads(counted_twice("0", "0", "0", "0"))),
    demo_run("leading_blanks", "two_counters", {"\n3", " 2"}, golden("two_counters_3_2.out")),
    demo_run("trailing_junk", "two_counters", {"3x", "2-"}, golden("two_counters_3_2.out")),
    demo_run("negative_rounds", "two_counters", {"3", "-2"},
             idle_threads(3, counted_twice("-6", "0", "-12", "0"))),
    demo_run("zero_rounds", "two_counters", {"1", "0"}, idle_threads(1, counted_twice("0", "0", "0", "0"))),
    demo_run("threads_below_int", "two_counters", {"-99999999999", "5"},
             no_threads(counted_twice("-10737418240", "0", "-21474836480", "0"))),
    demo_run("rounds_beyond_int", "two_counters", {"0", "99999999999"},
             no_threads(counted_twice("0", "0", "0", "0"))),
    demo_run("rounds_below_int", "two_counters", {"-1", "-99999999999"},
             no_threads(counted_twice("2147483648", "0", "4294967296", "0"))),
};

TRANSCRIPT_SUITE(TwoCountersBadInput, two_counter_cases);

// The programs that take no arguments ignore every kind of them at once.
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
