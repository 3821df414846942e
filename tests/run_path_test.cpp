// Nothing that a program of this build loads comes from its working
// directory: every program and the library, checked file by file.
#include "test_paths.h"
#include "working_directory.h"

namespace {

const std::vector<std::string> programs{test_paths::bin_dir, test_paths::scenario_dir};
const std::vector<std::string> libraries{VELKTHREAD_LIBRARY_DIR};

WORKING_DIRECTORY_SUITES(RunPathOf, WorkingDirectoryIgnoredBy, programs, libraries);

// The run path that also finds the library once installed leads, read in
// this tree, to a folder inside it: one outside it (/tmp/lib for a build in
// /tmp/b) could hold anyone's libc.so.6.
class RunPathInTree : public testing::TestWithParam<std::string> {};
TEST_P(RunPathInTree, LeadsNowhereOutsideTheBuild) {
    expect_run_path_inside(GetParam(), VELKTHREAD_BUILD_DIR);
}
INSTANTIATE_TEST_SUITE_P(, RunPathInTree, testing::ValuesIn(elf_files(programs, libraries)),
                         [](const testing::TestParamInfo<std::string> &info) {
                             return test_name(info.param);
                         });

}  // namespace
