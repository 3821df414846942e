#include "transcript.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string_view>

#include "difference.h"
#include "test_paths.h"

namespace {

// A word as a shell reads it back: bare when it can be, quoted otherwise,
// and with C escapes where it holds control characters.
std::string shell_word(const std::string &word) {
    const auto safe = [](unsigned char ch) {
        return std::isalnum(ch) != 0 ||
               std::string_view("_./=:,+-@%").find(static_cast<char>(ch)) != std::string_view::npos;
    };
    if (!word.empty() && std::all_of(word.begin(), word.end(), safe)) {
        return word;
    }
    const bool control =
        std::any_of(word.begin(), word.end(), [](unsigned char ch) { return ch < 0x20 || ch == 0x7f; });
    std::string quoted = control ? "$'" : "'";
    for (const char ch : word) {
        const auto byte = static_cast<unsigned char>(ch);
        if (ch == '\'') {
            quoted += control ? "\\'" : "'\\''";
        } else if (control && ch == '\\') {
            quoted += "\\\\";
        } else if (byte < 0x20 || byte == 0x7f) {
            char escape[5];
            std::snprintf(escape, sizeof escape, "\\x%02x", byte);
            quoted += escape;
        } else {
            quoted += ch;
        }
    }
    return quoted + "'";
}

}  // namespace

std::string shell_command(const std::vector<std::string> &words) {
    std::string command;
    for (const std::string &word : words) {
        command += (command.empty() ? "" : " ") + shell_word(word);
    }
    return command;
}

void PrintTo(const Transcript &transcript, std::ostream *os) {
    *os << shell_command(transcript.command);
}

std::string demo_path(const std::string &program) {
    return std::string(test_paths::bin_dir) + "/" + program;
}

std::string scenario_path(const std::string &program) {
    return std::string(test_paths::scenario_dir) + "/" + program;
}

Transcript demo_run(const std::string &name, const std::string &program, const std::vector<std::string> &args,
                    const Expected &out, const std::string &err, int status) {
    std::vector<std::string> command{demo_path(program)};
    command.insert(command.end(), args.begin(), args.end());
    return {name, command, out, err, status};
}

namespace {

std::map<std::string, std::set<std::string>> &rows_by_program() {
    static std::map<std::string, std::set<std::string>> rows;  // built before main, read after
    return rows;
}

}  // namespace

std::vector<std::string> scenario_command(const std::string &program, const std::string &scenario) {
    rows_by_program()[program].insert(scenario);
    return {scenario_path(program), scenario};
}

const std::map<std::string, std::set<std::string>> &scenario_rows() {
    return rows_by_program();
}

Transcript ScenarioProgram::operator()(const std::string &scenario, const char *out, const std::string &err,
                                       int status) const {
    return {scenario, scenario_command(program, scenario), lines(out), err, status};
}

std::string lines(const char *text) {
    std::string result(text);
    if (!result.empty() && result.front() == '\n') {
        result.erase(0, 1);
    }
    return result;
}

Expected golden(const std::string &file) {
    Expected expected("");
    expected.golden_file = file;
    return expected;
}

std::optional<std::string> expected_text(const Expected &expected) {
    if (expected.golden_file.empty()) {
        return expected.text;
    }
    const std::string path = std::string(VELKTHREAD_GOLDEN_DIR) + "/" + expected.golden_file;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        ADD_FAILURE() << "cannot read the expected transcript tests/golden/" << expected.golden_file << " ("
                      << path << ")";
        return std::nullopt;
    }
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void expect_transcript(const Transcript &transcript, const RunOptions &options) {
    const std::optional<std::string> out = expected_text(transcript.out);
    if (!out) {
        return;
    }
    const RunResult result = run_program(transcript.command, options);
    EXPECT_EQ(result.signal, 0) << "the program was killed by a signal";
    expect_text("standard output", *out, result.out);
    expect_text("standard error", transcript.err, result.err);
    EXPECT_EQ(result.exit_status, transcript.status) << "exit status differs (expected, actual)";
    expect_no_sanitizer_report(result);
}

void expect_text(const std::string &what, const std::string &expected, const std::string &actual) {
    const std::string difference = text_difference(expected, actual);
    if (!difference.empty()) {
        ADD_FAILURE() << what << " differs from the expected text:\n" << difference;
    }
}

void expect_no_sanitizer_report(const RunResult &result) {
    // ASan says this when a stack switch was not announced to it, for
    // instance when exit() runs on a stack it does not know.
    EXPECT_EQ(result.sanitizer_reports.find("False positive error reports may follow"), std::string::npos)
        << "AddressSanitizer lost track of a stack switch";
    if (!result.sanitizer_reports.empty()) {
        ADD_FAILURE() << "a sanitizer reported:\n" << result.sanitizer_reports;
    }
}
