// Memory that runs out for real: each program runs under an address-space
// limit while it creates threads without end, until an allocation fails.
// Then standard error holds exactly the allocation routine's message, the
// exit status is 1, nothing crashed, and standard output is what the rules
// predict up to that point, every trace line whole: the fixed opening, then
// the two lines of each creation, the last of them the one that failed.
#include "transcript.h"

namespace {

struct Exhaustion {
    // cppcheck-suppress unusedStructMember ; read by the test-name generator
    const char *name;
    std::vector<std::string> command;
    std::string opening;  // the output before the first creation
};

void PrintTo(const Exhaustion &run, std::ostream *os) {
    for (const std::string &word : run.command) {
        *os << word << ' ';
    }
}

const std::string start = "THREAD_INIT\nCONTEXT_ALLOC\n";

const Exhaustion runs[] = {
    // A thread count beyond int saturates at INT_MAX: far more than fits.
    {"yield_loop", {demo_path("yield_loop"), "99999999999"}, start},
    {"counter", {demo_path("counter"), "2147483647", "1"}, start},
    {"two_counters", {demo_path("two_counters"), "99999999999", "99999999999"}, start},
    // The failure comes while a thread, on its heap stack, creates threads.
    {"from_a_thread",
     {scenario_path("stress_scenarios"), "creating_thread_exhausts_memory"},
     start + "THREAD_CREATE\nCONTEXT_ALLOC\nTHREAD_WAITALL\nTHREAD_WASH\n"},
};

// Room for the program and its libraries and a few hundred threads.
constexpr rlim_t address_space = 64 << 20;

class MemoryExhaustion : public testing::TestWithParam<Exhaustion> {};

TEST_P(MemoryExhaustion, EndsWithTheAllocationMessage) {
    if (sanitizer_build) {
        GTEST_SKIP() << "AddressSanitizer reserves terabytes of address space at start, so no "
                        "address-space limit lets it run";
    }
    const Exhaustion &run = GetParam();
    RunOptions options;
    options.address_space_limit = address_space;
    const RunResult result = run_program(run.command, options);

    EXPECT_EQ(result.signal, 0) << "the program was killed by a signal";
    EXPECT_EQ(result.err, "malloc: memory request failed\n");
    EXPECT_EQ(result.exit_status, 1);
    ASSERT_EQ(result.out.compare(0, run.opening.size(), run.opening), 0) << result.out.substr(0, 200);
    const std::string creations = result.out.substr(run.opening.size());
    const std::string creation = "THREAD_CREATE\nCONTEXT_ALLOC\n";
    ASSERT_FALSE(creations.empty()) << "no thread creation was tried";
    for (size_t at = 0; at < creations.size(); at += creation.size()) {
        ASSERT_EQ(creations.compare(at, creation.size(), creation), 0)
            << "unexpected output after " << at << " bytes of creations: " << creations.substr(at, 80);
    }
}

INSTANTIATE_TEST_SUITE_P(, MemoryExhaustion, testing::ValuesIn(runs),
                         [](const testing::TestParamInfo<Exhaustion> &info) { return info.param.name; });

}  // namespace
