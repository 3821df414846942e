// Nothing that a program of this build loads comes from its working
// directory: every program and the library, checked file by file.
#include "test_paths.h"
#include "working_directory.h"

namespace {

const std::vector<std::string> programs{test_paths::bin_dir, test_paths::scenario_dir};
const std::vector<std::string> libraries{VELKTHREAD_LIBRARY_DIR};

WORKING_DIRECTORY_SUITES(RunPathOf, WorkingDirectoryIgnoredBy, programs, libraries);

}  // namespace
