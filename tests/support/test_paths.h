// Where a test program finds the programs it runs. The support library is
// built once for all the test programs, and they test different builds (the
// normal one, the DEBUG 0 one), so each test program defines these in
// test_paths.cpp, compiled with its own VELKTHREAD_BIN_DIR and
// VELKTHREAD_SCENARIO_DIR (see velkthread_test_program in
// tests/CMakeLists.txt).
#ifndef VELKTHREAD_TESTS_TEST_PATHS_H
#define VELKTHREAD_TESTS_TEST_PATHS_H

namespace test_paths {

extern const char *const bin_dir;       // the demonstration programs
extern const char *const scenario_dir;  // the scenario programs

}  // namespace test_paths

#endif  // VELKTHREAD_TESTS_TEST_PATHS_H
