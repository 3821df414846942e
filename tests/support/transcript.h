// What a transcript test compares: one run of one program, its whole
// standard output, its whole standard error and its exit status.
#ifndef VELKTHREAD_TESTS_TRANSCRIPT_H
#define VELKTHREAD_TESTS_TRANSCRIPT_H

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "run_program.h"

// An expected standard output: a text, or a file of tests/golden. The file
// is read when the test runs, so that a missing one fails that test alone.
struct Expected {
    // Implicit, so that a row states its text plainly.
    // cppcheck-suppress noExplicitConstructor
    Expected(std::string text) : text(std::move(text)) {}
    // cppcheck-suppress noExplicitConstructor
    Expected(const char *text) : text(text) {}

    std::string text;
    std::string golden_file;  // when set, the expectation is its content
};

// The expectation held in the file of tests/golden.
Expected golden(const std::string &file);

// The expected text; nullopt, and a failure of the running test that names
// the file, when a golden file cannot be read.
std::optional<std::string> expected_text(const Expected &expected);

struct Transcript {
    std::string name;                  // the test's name
    std::vector<std::string> command;  // program path, then its arguments
    Expected out;                      // expected standard output
    std::string err;                   // expected standard error
    int status = 0;                    // expected exit status
};

// A command line as a shell takes it back: words quoted where they need it,
// control characters escaped.
std::string shell_command(const std::vector<std::string> &words);

// gtest prints a case by its command line.
void PrintTo(const Transcript &transcript, std::ostream *os);

// The path of a demonstration program, and of a test scenario program.
std::string demo_path(const std::string &program);
std::string scenario_path(const std::string &program);

// A row that runs a demonstration program with arguments.
Transcript demo_run(const std::string &name, const std::string &program, const std::vector<std::string> &args,
                    const Expected &out, const std::string &err = "", int status = 0);

// The command that plays one scenario of a scenario program. Every row
// that runs a scenario is made through it, as the tables are built, so that
// scenario_rows() knows them all.
std::vector<std::string> scenario_command(const std::string &program, const std::string &scenario);

// The scenarios the rows made so far play, by program.
const std::map<std::string, std::set<std::string>> &scenario_rows();

// The rows of a scenario program's table: each plays one scenario of it;
// `out` is written as for lines().
struct ScenarioProgram {
    const char *program;

    Transcript operator()(const std::string &scenario, const char *out, const std::string &err = "",
                          int status = 0) const;
};

// Expected text written as a raw string literal that starts on the line
// after its opening quote: the first newline is dropped.
std::string lines(const char *text);

// Runs the command and checks its output, error output and exit status
// against the transcript, each as a whole, and that no sanitizer reported.
void expect_transcript(const Transcript &transcript, const RunOptions &options = {});

// Fails the test, showing how they differ, when actual is not expected;
// what names the text ("standard output").
void expect_text(const std::string &what, const std::string &expected, const std::string &actual);

// Fails the test when a sanitizer reported anything during the run.
void expect_no_sanitizer_report(const RunResult &result);

// Declares a parameterised suite that checks every transcript of a table,
// one test per row, named after the row. (Suite names a class, which cannot
// be put in parentheses.)
// NOLINTBEGIN(bugprone-macro-parentheses)
#define TRANSCRIPT_SUITE(Suite, table)                          \
    class Suite : public testing::TestWithParam<Transcript> {}; \
    TEST_P(Suite, Matches) {                                    \
        expect_transcript(GetParam());                          \
    }                                                           \
    INSTANTIATE_TEST_SUITE_P(, Suite, testing::ValuesIn(table), \
                             [](const testing::TestParamInfo<Transcript> &info) { return info.param.name; })
// NOLINTEND(bugprone-macro-parentheses)

#endif  // VELKTHREAD_TESTS_TRANSCRIPT_H
