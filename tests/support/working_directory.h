// Checks that nothing a program loads comes from its working directory: no
// entry of a run path is empty (which the loader reads as the working
// directory), "." or otherwise relative to it, and a program started among
// decoys of the libraries it needs runs as it does anywhere else.
#ifndef VELKTHREAD_TESTS_WORKING_DIRECTORY_H
#define VELKTHREAD_TESTS_WORKING_DIRECTORY_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

// A new empty directory under /tmp, for a program to run in; "" and a
// failure of the running test when none can be made.
std::string make_directory();

// The programs and shared libraries (ELF files) directly in the folders of
// both lists, sorted by path.
std::vector<std::string> elf_files(const std::vector<std::string> &folders,
                                   const std::vector<std::string> &more_folders = {});

// The programs among them: the ELF files that are no shared library.
std::vector<std::string> elf_programs(const std::vector<std::string> &folders);

// Fails the test unless every run-path entry of the file (RUNPATH or RPATH,
// as readelf shows them) is absolute or starts with $ORIGIN.
void expect_no_working_directory_run_path(const std::string &file);

// Fails the test unless every run-path entry of the file that starts with
// $ORIGIN leads to a folder inside tree (the tree itself included): the
// loader looks for every library the file needs in each of them.
void expect_run_path_inside(const std::string &file, const std::string &tree);

// Runs the program without arguments twice: from an empty working directory,
// then from one holding a real shared object, whose constructor announces
// itself, under the name of every library the program needs (readelf's
// NEEDED entries) and of libvelkthread.so.1. Fails the test unless both runs
// show the same standard output, standard error and exit status, and neither
// was reported by a sanitizer.
void expect_working_directory_ignored(const std::string &program);

// A name for a test made of a file's base name (letters, digits and '_').
std::string test_name(const std::string &path);

// Declares the two checks, one test per file, as two suites of the given
// names: the run-path check over every program and library in the folders
// the two lists name, the run among decoys over the programs. (The lists are named, not written in place: a
// macro argument cannot hold a brace list.) NOLINTBEGIN(bugprone-macro-parentheses)
#define WORKING_DIRECTORY_SUITES(RunPathSuite, DecoySuite, program_folders, library_folders)    \
    class RunPathSuite : public testing::TestWithParam<std::string> {};                         \
    TEST_P(RunPathSuite, HasNoWorkingDirectoryEntry) {                                          \
        expect_no_working_directory_run_path(GetParam());                                       \
    }                                                                                           \
    INSTANTIATE_TEST_SUITE_P(                                                                   \
        , RunPathSuite, testing::ValuesIn(elf_files(program_folders, library_folders)),         \
        [](const testing::TestParamInfo<std::string> &info) { return test_name(info.param); }); \
    class DecoySuite : public testing::TestWithParam<std::string> {};                           \
    TEST_P(DecoySuite, ProgramAmongDecoys) {                                                    \
        expect_working_directory_ignored(GetParam());                                           \
    }                                                                                           \
    INSTANTIATE_TEST_SUITE_P(                                                                   \
        , DecoySuite, testing::ValuesIn(elf_programs(program_folders)),                         \
        [](const testing::TestParamInfo<std::string> &info) { return test_name(info.param); })
// NOLINTEND(bugprone-macro-parentheses)

#endif  // VELKTHREAD_TESTS_WORKING_DIRECTORY_H
