// counter and two_counters: whole transcripts, the figures for every pair of
// int counts, every kind of bad command line, and the missing-argument
// cases. A count is read as atoi reads text that fits in an int (leading
// blanks, a sign, digits up to the first other character, 0 without digits)
// and saturates at the nearest end of the int range beyond it; without its
// two arguments a program prints its usage and exits with status 2.
//
// A positive thread count with an increment count beyond int would run for
// hours, so the huge increment counts go with thread counts that create no
// thread. A thread count beyond int saturates at INT_MAX, which no memory
// holds: see exhaustion_test.cpp.
#include "transcript.h"

namespace {

const std::string start = "THREAD_INIT\nCONTEXT_ALLOC\n";

// The transcript of a run that creates no thread, ending in the given lines.
std::string no_threads(const std::string &result_lines) {
    return start + "THREAD_WAITALL\n" + result_lines;
}

// ... and of one whose threads have nothing to count: each starts and ends
// at its first turn.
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

const Transcript counter_cases[] = {
    demo_run("three_threads_two_increments", "counter", {"3", "2"}, golden("counter_3_2.out")),
    demo_run("no_threads", "counter", {"0", "5"}, no_threads(counted("0", "0"))),
    // idle_threads(2, ...) written out.
    demo_run("no_increments", "counter", {"2", "0"}, lines(R"(
THREAD_INIT
CONTEXT_ALLOC
THREAD_CREATE
CONTEXT_ALLOC
THREAD_CREATE
CONTEXT_ALLOC
THREAD_WAITALL
THREAD_WASH
back in wash
killing peasent
back in wash
killing peasent
Number of increments must be 0 and it is 0
)")),
    demo_run("negative_threads", "counter", {"-2", "3"}, no_threads(counted("-6", "0"))),
    demo_run("threads_not_a_number", "counter", {"abc", "4"}, no_threads(counted("0", "0"))),
    demo_run("increments_not_a_number", "counter", {"3", "two"}, idle_threads(3, counted("0", "0"))),
    demo_run("sign_without_digits", "counter", {"-", "+"}, no_threads(counted("0", "0"))),
    demo_run("leading_blanks", "counter", {"  3", "\t2"}, golden("counter_3_2.out")),
    demo_run("trailing_junk", "counter", {"3,", "2 increments"}, golden("counter_3_2.out")),
    demo_run("negative_increments", "counter", {"3", "-2"}, idle_threads(3, counted("-6", "0"))),
    demo_run("product_beyond_int", "counter", {"-100000", "100000"},
             no_threads(counted("-10000000000", "0"))),
    demo_run("product_of_int_minimums", "counter", {"-2147483648", "-2147483648"},
             no_threads(counted("4611686018427387904", "0"))),
    demo_run("threads_below_int", "counter", {"-99999999999", "5"}, no_threads(counted("-10737418240", "0"))),
    demo_run("increments_beyond_int", "counter", {"-1", "99999999999"},
             no_threads(counted("-2147483647", "0"))),
    demo_run("increments_below_int", "counter", {"-1", "-99999999999"},
             no_threads(counted("2147483648", "0"))),
    demo_run("both_beyond_int", "counter", {"-3000000000", "3000000000"},
             no_threads(counted("-4611686016279904256", "0"))),
    demo_run("no_arguments", "counter", {}, "", "usage: counter THREADS INCREMENTS\n", 2),
    demo_run("one_argument", "counter", {"3"}, "", "usage: counter THREADS INCREMENTS\n", 2),
};

TRANSCRIPT_SUITE(Counter, counter_cases);

const Transcript two_counter_cases[] = {
    demo_run("three_threads_two_rounds", "two_counters", {"3", "2"}, golden("two_counters_3_2.out")),
    demo_run("one_thread_never_switches", "two_counters", {"1", "4"}, golden("two_counters_1_4.out")),
    demo_run("no_threads", "two_counters", {"0", "4"}, no_threads(counted_twice("0", "0", "0", "0"))),
    demo_run("negative_threads", "two_counters", {"-2", "3"},
             no_threads(counted_twice("-6", "0", "-12", "0"))),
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
    demo_run("product_beyond_int", "two_counters", {"-100000", "100000"},
             no_threads(counted_twice("-10000000000", "0", "-20000000000", "0"))),
    // Twice this product is 2^63, one past the range of a 64-bit signed int.
    demo_run("twice_product_beyond_int64", "two_counters", {"-2147483648", "-2147483648"},
             no_threads(counted_twice("4611686018427387904", "0", "9223372036854775808", "0"))),
    demo_run("threads_below_int", "two_counters", {"-99999999999", "5"},
             no_threads(counted_twice("-10737418240", "0", "-21474836480", "0"))),
    demo_run("rounds_beyond_int", "two_counters", {"0", "99999999999"},
             no_threads(counted_twice("0", "0", "0", "0"))),
    demo_run("rounds_below_int", "two_counters", {"-1", "-99999999999"},
             no_threads(counted_twice("2147483648", "0", "4294967296", "0"))),
    demo_run("no_arguments", "two_counters", {}, "", "usage: two_counters THREADS ROUNDS\n", 2),
    demo_run("one_argument", "two_counters", {"3"}, "", "usage: two_counters THREADS ROUNDS\n", 2),
};

TRANSCRIPT_SUITE(TwoCounters, two_counter_cases);

}  // namespace
