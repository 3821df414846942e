// yield_loop: whole transcripts for the counts that show each case of the
// round robin, every kind of bad command line, and where the program finds
// its library.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <utility>

#include "transcript.h"
#include "working_directory.h"

namespace {

Transcript yield_loop(const char *name, const std::vector<std::string> &args, const Expected &out,
                      const std::string &err = "", int status = 0) {
    return demo_run(name, "yield_loop", args, out, err, status);
}

// The count is read as atoi reads text that fits in an int and saturates
// beyond it (see counter_test.cpp).
const Transcript cases[] = {
    yield_loop("no_threads", {"0"}, golden("yield_loop_0.out")),
    yield_loop("one_thread_keeps_the_processor", {"1"}, golden("yield_loop_1.out")),
    yield_loop("two_threads", {"2"}, golden("yield_loop_2.out")),
    yield_loop("five_threads", {"5"}, golden("yield_loop_5.out")),
    yield_loop("further_arguments_ignored", {"2", "7"}, golden("yield_loop_2.out")),
    yield_loop("no_argument", {}, "", "usage: yield_loop THREADS\n", 2),
    yield_loop("empty", {""}, golden("yield_loop_0.out")),
    yield_loop("not_a_number", {"abc"}, golden("yield_loop_0.out")),
    yield_loop("minus_without_digits", {"-"}, golden("yield_loop_0.out")),
    yield_loop("plus_without_digits", {"+x"}, golden("yield_loop_0.out")),
    yield_loop("plus_sign", {"+2"}, golden("yield_loop_2.out")),
    yield_loop("leading_blanks", {" \t\n\v\f\r2"}, golden("yield_loop_2.out")),
    yield_loop("blank_after_sign", {"- 2"}, golden("yield_loop_0.out")),
    yield_loop("trailing_junk", {"2threads"}, golden("yield_loop_2.out")),
    yield_loop("decimal_point", {"2.9"}, golden("yield_loop_2.out")),
    yield_loop("hexadecimal", {"0x2"}, golden("yield_loop_0.out")),
    yield_loop("leading_zeros", {"0002"}, golden("yield_loop_2.out")),
    yield_loop("negative_count", {"-3"}, golden("yield_loop_0.out")),
    yield_loop("minus_zero", {"-0"}, golden("yield_loop_0.out")),
    yield_loop("int_minimum", {"-2147483648"}, golden("yield_loop_0.out")),
    yield_loop("below_int", {"-2147483649"}, golden("yield_loop_0.out")),
    yield_loop("below_long", {"-99999999999999999999999"}, golden("yield_loop_0.out")),
};

TRANSCRIPT_SUITE(YieldLoop, cases);

// The program finds its library beside itself, whatever the working
// directory, and never loads one planted in the working directory.
TEST(YieldLoopLibrary, IgnoresTheWorkingDirectory) {
    const std::string dir = make_directory();
    ASSERT_FALSE(dir.empty());
    const std::string planted = dir + "/libvelkthread.so.1";
    std::ofstream(planted) << "not a library\n";

    RunOptions options;
    options.working_directory = dir;
    expect_transcript({"planted", {demo_path("yield_loop"), "2"}, golden("yield_loop_2.out"), "", 0},
                      options);

    std::remove(planted.c_str());
    rmdir(dir.c_str());
}

}  // namespace
