// Memory that runs out for real: each program runs under an address-space
// limit while it creates threads without end, until an allocation fails.
// Then standard error holds exactly the allocation routine's message, the
// exit status is 1, nothing crashed, and standard output is what the rules
// predict up to that point, every trace line whole: the fixed opening, then
// the two lines of each creation, the last of them the one that failed.
#include "transcript.h"

namespace {

const std::string start = "THREAD_INIT\nCONTEXT_ALLOC\n";
const std::string failed = "malloc: memory request failed\n";

// Each row's `out` is only the output before the first creation.
const Transcript runs[] = {
    // A thread count beyond int saturates at INT_MAX: far more than fits.
    demo_run("yield_loop", "yield_loop", {"99999999999"}, start, failed, 1),
    demo_run("counter", "counter", {"2147483647", "1"}, start, failed, 1),
    demo_run("two_counters", "two_counters", {"99999999999", "99999999999"}, start, failed, 1),
    // The failure comes while a thread, on its heap stack, creates threads.
    {"from_a_thread", scenario_command("stress_scenarios", "creating_thread_exhausts_memory"),
     start + "THREAD_CREATE\nCONTEXT_ALLOC\nTHREAD_WAITALL\nTHREAD_WASH\n", failed, 1},
};

// Room for the program and its libraries and a few hundred threads.
constexpr rlim_t address_space = 64 << 20;

class MemoryExhaustion : public testing::TestWithParam<Transcript> {};

TEST_P(MemoryExhaustion, EndsWithTheAllocationMessage) {
    if (sanitizer_build) {
        GTEST_SKIP() << "AddressSanitizer reserves terabytes of address space at start, so no "
                        "address-space limit lets it run";
    }
    const Transcript &run = GetParam();
    const std::string opening = run.out.text;
    RunOptions options;
    options.address_space_limit = address_space;
    const RunResult result = run_program(run.command, options);

    EXPECT_EQ(result.signal, 0) << "the program was killed by a signal";
    EXPECT_EQ(result.err, run.err);
    EXPECT_EQ(result.exit_status, run.status);
    ASSERT_EQ(result.out.compare(0, opening.size(), opening), 0) << result.out.substr(0, 200);
    const std::string creations = result.out.substr(opening.size());
    const std::string creation = "THREAD_CREATE\nCONTEXT_ALLOC\n";
    ASSERT_FALSE(creations.empty()) << "no thread creation was tried";
    for (size_t at = 0; at < creations.size(); at += creation.size()) {
        ASSERT_EQ(creations.compare(at, creation.size(), creation), 0)
            << "unexpected output after " << at << " bytes of creations: " << creations.substr(at, 80);
    }
}

INSTANTIATE_TEST_SUITE_P(, MemoryExhaustion, testing::ValuesIn(runs),
                         [](const testing::TestParamInfo<Transcript> &info) { return info.param.name; });

}  // namespace
