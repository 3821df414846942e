// Large runs, each checked line by line against the transcript the
// scheduling rules predict, built here rather than stored.
#include <string>

#include "mappings.h"
#include "transcript.h"

namespace {

std::string repeat(const std::string &text, int times) {
    std::string result;
    for (int i = 0; i < times; i++) {
        result += text;
    }
    return result;
}

const std::string start = "THREAD_INIT\nCONTEXT_ALLOC\n";
const std::string created = "THREAD_CREATE\nCONTEXT_ALLOC\n";
const std::string reclaimed = "back in wash\nkilling peasent\n";

const std::vector<std::string> batches_command =
    scenario_command("stress_scenarios", "batches_keep_memory_flat");
const std::vector<std::string> batches_without_guards_command =
    scenario_command("stress_scenarios", "batches_without_guards");
const std::vector<std::string> waiters_command =
    scenario_command("stress_scenarios", "waiters_in_arrival_order");

// 10,000 threads take two turns each in creation order: the first turns
// (counters 0 to 4, then the yield) of all of them, then the second turns
// (counters 5 to 9, then their reclaiming).
TEST(Stress, TenThousandThreadsTakeTurns) {
    constexpr int threads = 10000;
    const auto turn = [](int id, int from) {
        std::string lines;
        for (int counter = from; counter < from + 5; counter++) {
            lines += "Thread Id:" + std::to_string(id) + " Counter:" + std::to_string(counter) + "\n";
        }
        return lines;
    };
    std::string expected = start + repeat(created, threads) + "THREAD_WAITALL\nTHREAD_WASH\n";
    for (int id = 0; id < threads; id++) {
        expected += turn(id, 0) + "THREAD_YIELD\nback in wash\n";
    }
    for (int id = 0; id < threads; id++) {
        expected += turn(id, 5) + reclaimed;
    }
    expect_transcript({"", {demo_path("yield_loop"), std::to_string(threads)}, expected, "", 0});
}

// 100,000 threads in batches of 1,000: every batch is reclaimed, and peak
// resident memory after the last batch is within 10% of after the first.
std::string hundred_thousand_in_batches() {
    constexpr int batches = 100;
    constexpr int threads_per_batch = 1000;
    std::string expected = start;
    for (int batch = 0; batch < batches; batch++) {
        expected += repeat(created, threads_per_batch) + "THREAD_WAITALL\n";
        if (batch == 0) {
            expected += "THREAD_WASH\n";
        }
        expected += repeat(reclaimed, threads_per_batch) + "waitall returned 0\n";
    }
    return expected + "peak resident memory flat\n";
}

TEST(Stress, HundredThousandThreadsKeepMemoryFlat) {
    const std::string expected = hundred_thousand_in_batches();
    RunOptions options;
    // ASan keeps freed blocks in a quarantine, 256 MiB of them by default:
    // a thousand freed stacks that would count as growth. A small one still
    // catches a use of a stack freed moments before.
    options.environment.push_back("ASAN_OPTIONS=quarantine_size_mb=16");
    expect_transcript({"", batches_command, expected, "", 0}, options);
}

// The same where the kernel refuses every guard, which the library says
// once.
TEST(Stress, HundredThousandThreadsWithoutGuards) {
    if (sanitizer_build) {
        GTEST_SKIP() << sanitizers_need_mappings;
    }
    if (!mappings_can_be_used_up()) {
        GTEST_SKIP() << too_many_mappings;
    }
    expect_transcript({"", batches_without_guards_command, hundred_thousand_in_batches(), guard_refused, 0});
}

// 10,000 threads block on one lock that a first thread holds across a yield;
// its release starts a chain of hand-offs in exactly the order they blocked.
TEST(Stress, TenThousandWaitersInArrivalOrder) {
    constexpr int waiters = 10000;
    std::string expected = start + repeat(created, waiters + 1) + "THREAD_WAITALL\nTHREAD_WASH\n" +
                           "THREAD_LOCK: lock aquired\nTHREAD_YIELD\nback in wash\n" +
                           repeat("THREAD_LOCK: already held\nback in wash\n", waiters) +
                           "THREAD_UNLOCK: lock given\nend of unlock\n" + reclaimed;
    for (int id = 1; id <= waiters; id++) {
        expected += "waiter " + std::to_string(id) + " holds L\n";
        expected += id < waiters ? "THREAD_UNLOCK: lock given\n" : "THREAD_UNLOCK: lock freed\n";
        expected += "end of unlock\n" + reclaimed;
    }
    expected += "waitall returned 0\n";
    expect_transcript({"", waiters_command, expected, "", 0});
}

}  // namespace
