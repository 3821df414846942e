// Random scripts of library calls, each played by script_scenarios in a
// process of its own and compared, whole, with what the model predicts from
// the scheduling rules. The set of seeds is fixed, so every run checks the
// same scripts; VELKTHREAD_MODEL_SEEDS=FIRST or FIRST:COUNT checks others
// (a failure names its seed and the command that replays it).
#include <cstdint>
#include <cstdlib>
#include <string>

#include "difference.h"
#include "script_generator.h"
#include "transcript.h"

namespace {

using script_model::Behaviours;

constexpr std::uint64_t first_seed = 1;
constexpr int script_count = 640;
constexpr int chunks = 8;  // tests, so that CTest spreads the scripts over the cores

struct Seeds {
    std::uint64_t first;
    int count;
};

Seeds chosen_seeds() {
    const char *chosen = std::getenv("VELKTHREAD_MODEL_SEEDS");
    if (chosen == nullptr || *chosen == '\0') {
        return {first_seed, script_count};
    }
    char *end = nullptr;
    const std::uint64_t first = std::strtoull(chosen, &end, 10);
    const int count = *end == ':' ? std::atoi(end + 1) : 1;
    return {first, count};
}

std::string quoted(const std::string &text) {
    return "'" + text + "'";
}

class ModelScripts : public testing::TestWithParam<int> {};

TEST_P(ModelScripts, RunAsPredicted) {
    const Seeds seeds = chosen_seeds();
    for (int i = GetParam(); i < seeds.count; i += chunks) {
        const std::uint64_t seed = seeds.first + static_cast<std::uint64_t>(i);
        const script_model::Script script = script_model::generate(seed);
        const std::string text = script_model::to_text(script);
        const script_model::Prediction expected = script_model::predict(script);
        const RunResult result = run_program({scenario_path("script_scenarios"), text});
        const std::string replay = "seed " + std::to_string(seed) +
                                   ", replay: VELKTHREAD_MODEL_SEEDS=" + std::to_string(seed) + " or " +
                                   scenario_path("script_scenarios") + " " + quoted(text);
        EXPECT_EQ(result.signal, 0) << "killed by a signal; " << replay;
        const std::string difference = text_difference(expected.out, result.out);
        EXPECT_TRUE(difference.empty()) << "standard output differs from the prediction; " << replay << "\n"
                                        << difference;
        EXPECT_EQ(result.err, "") << replay;
        EXPECT_EQ(result.exit_status, expected.status) << "exit status differs; " << replay;
        if (!result.sanitizer_reports.empty()) {
            ADD_FAILURE() << replay;
            expect_no_sanitizer_report(result);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Chunk, ModelScripts, testing::Range(0, chunks));

// The fixed set is large enough only if it reaches each behaviour of the
// rules many times.
TEST(ModelScriptSet, ReachesEveryBehaviourManyTimes) {
    constexpr int many = 15;
    Behaviours seen;
    for (int i = 0; i < script_count; i++) {
        script_model::predict(script_model::generate(first_seed + static_cast<std::uint64_t>(i)), &seen);
    }
    for (const char *behaviour : {
             "main creates a thread",
             "thread creates a thread",
             "main yields",
             "thread yields",
             "yield with nothing ready",
             "main blocks on a lock",
             "thread blocks on a lock",
             "hand-off",
             "unlock of a free lock",
             "main waits",
             "thread waits",
             "retaking the lock after a wait blocks",
             "signal wakes a sleeper",
             "lost signal",
             "main resumed while blocked",
             "thread ends holding a lock",
             "waitall returns 0",
             "waitall returns -1",
             "waitall called again",
             "misuse: lock held by caller",
             "misuse: unlock by another thread",
             "misuse: wait with a free lock",
             "misuse: wait with another thread's lock",
             "misuse: waitall from a thread",
         }) {
        EXPECT_GE(seen[behaviour], many) << behaviour;
    }
}

}  // namespace
