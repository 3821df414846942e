// counter and two_counters: whole transcripts, the figures for every pair of
// int counts, and the missing-argument cases.
#include <utility>

#include "transcript.h"

namespace {

// The transcript of a run that creates no thread, ending in the given lines.
std::string without_threads(const std::string &result_lines) {
    return "THREAD_INIT\nCONTEXT_ALLOC\nTHREAD_WAITALL\n" + result_lines;
}

std::string one_counter(const char *expected, const char *counted) {
    return std::string("Number of increments must be ") + expected + " and it is " + counted + "\n";
}

std::string two_counters(const char *expected_a, const char *counted_a, const char *expected_b,
                         const char *counted_b) {
    return std::string("For A, number of increments must be ") + expected_a + " and it is " + counted_a +
           "\nFor B, number of increments must be " + expected_b + " and it is " + counted_b + "\n";
}

const Transcript counter_cases[] = {
    demo_run("three_threads_two_increments", "counter", {"3", "2"}, golden("counter_3_2.out")),
    demo_run("no_threads", "counter", {"0", "5"}, without_threads(one_counter("0", "0"))),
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
    demo_run("negative_threads", "counter", {"-2", "3"}, without_threads(one_counter("-6", "0"))),
    demo_run("threads_not_a_number", "counter", {"abc", "4"}, without_threads(one_counter("0", "0"))),
    demo_run("product_beyond_int", "counter", {"-100000", "100000"},
             without_threads(one_counter("-10000000000", "0"))),
    demo_run("product_of_int_minimums", "counter", {"-2147483648", "-2147483648"},
             without_threads(one_counter("4611686018427387904", "0"))),
    demo_run("no_arguments", "counter", {}, "", "usage: counter THREADS INCREMENTS\n", 2),
    demo_run("one_argument", "counter", {"3"}, "", "usage: counter THREADS INCREMENTS\n", 2),
};

TRANSCRIPT_SUITE(Counter, counter_cases);

const Transcript two_counter_cases[] = {
    demo_run("three_threads_two_rounds", "two_counters", {"3", "2"}, golden("two_counters_3_2.out")),
    demo_run("one_thread_never_switches", "two_counters", {"1", "4"}, golden("two_counters_1_4.out")),
    demo_run("no_threads", "two_counters", {"0", "4"}, without_threads(two_counters("0", "0", "0", "0"))),
    demo_run("negative_threads", "two_counters", {"-2", "3"},
             without_threads(two_counters("-6", "0", "-12", "0"))),
    demo_run("product_beyond_int", "two_counters", {"-100000", "100000"},
             without_threads(two_counters("-10000000000", "0", "-20000000000", "0"))),
    // Twice this product is 2^63, one past the range of a 64-bit signed int.
    demo_run("twice_product_beyond_int64", "two_counters", {"-2147483648", "-2147483648"},
             without_threads(two_counters("4611686018427387904", "0", "9223372036854775808", "0"))),
    demo_run("no_arguments", "two_counters", {}, "", "usage: two_counters THREADS ROUNDS\n", 2),
    demo_run("one_argument", "two_counters", {"3"}, "", "usage: two_counters THREADS ROUNDS\n", 2),
};

TRANSCRIPT_SUITE(TwoCounters, two_counter_cases);

}  // namespace
