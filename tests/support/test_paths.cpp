#include "test_paths.h"

const char *const test_paths::bin_dir = VELKTHREAD_BIN_DIR;
const char *const test_paths::scenario_dir = VELKTHREAD_SCENARIO_DIR;
