// Random scripts of library calls, each played by script_scenarios in a
// process of its own and compared, whole, with what the model predicts from
// the scheduling rules. The set of seeds is fixed, so every run checks the
// same scripts; VELKTHREAD_MODEL_SEEDS=FIRST or FIRST:COUNT checks others
// (a failure names its seed and the command that replays it).
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "first_difference.h"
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

// ---- The event log -----------------------------------------------------------

// The value of "key": in a record line of the log: a number, or a string
// without its quotes.
std::string field(const std::string &record, const std::string &key) {
    const std::string marker = "\"" + key + "\":";
    const size_t at = record.find(marker);
    if (at == std::string::npos) {
        return "";
    }
    size_t start = at + marker.size();
    if (record[start] == '"') {
        start++;
        return record.substr(start, record.find('"', start) - start);
    }
    return record.substr(start, record.find_first_of(",}", start) - start);
}

// The runs, hand-offs and wakes of a log, written as the model writes them:
// locks and conditions by the order in which they were initialised.
std::vector<std::string> logged_events(const std::string &path) {
    std::ifstream log(path);
    std::map<std::string, int> locks;
    std::map<std::string, int> conds;
    std::vector<std::string> events;
    std::string record;
    while (std::getline(log, record)) {
        const std::string name = field(record, "name");
        if (name == "lock init") {
            locks.emplace(field(record, "lock"), static_cast<int>(locks.size()));
        } else if (name == "cond init") {
            conds.emplace(field(record, "cond"), static_cast<int>(conds.size()));
        } else if (name == "run") {
            events.push_back("run " + field(record, "context"));
        } else if (name == "hand-off" && field(record, "ph") == "i") {
            events.push_back("hand-off lock " + std::to_string(locks.at(field(record, "lock"))) + " from " +
                             field(record, "tid") + " to " + field(record, "to"));
        } else if (name == "signal") {
            events.push_back("wake cond " + std::to_string(conds.at(field(record, "cond"))) + " by " +
                             field(record, "tid") + ": " + field(record, "wakes"));
        }
    }
    return events;
}

std::string joined(const std::vector<std::string> &events) {
    std::string text;
    for (const std::string &event : events) {
        text += event + "\n";
    }
    return text;
}

std::string fresh_log_path() {
    char pattern[] = "/tmp/velkthread-model-XXXXXX";
    const int fd = mkstemp(pattern);
    if (fd >= 0) {
        close(fd);
    }
    return pattern;
}

class ModelScripts : public testing::TestWithParam<int> {};

TEST_P(ModelScripts, RunAsPredicted) {
    const Seeds seeds = chosen_seeds();
    for (int i = GetParam(); i < seeds.count; i += chunks) {
        const std::uint64_t seed = seeds.first + static_cast<std::uint64_t>(i);
        const script_model::Script script = script_model::generate(seed);
        const std::string text = script_model::to_text(script);
        const script_model::Prediction expected = script_model::predict(script);
        const std::string log = fresh_log_path();
        RunOptions with_log;
        with_log.environment = {"VELKTHREAD_EVENTS=" + log};
        const RunResult result = run_program({scenario_path("script_scenarios"), text}, with_log);
        const std::vector<std::string> logged = logged_events(log);
        std::remove(log.c_str());
        const std::string replay = "seed " + std::to_string(seed) +
                                   ", replay: VELKTHREAD_MODEL_SEEDS=" + std::to_string(seed) + " or " +
                                   scenario_path("script_scenarios") + " " + quoted(text);
        EXPECT_EQ(result.signal, 0) << "killed by a signal; " << replay;
        EXPECT_EQ(first_difference(result.out, expected.out), "") << "standard output differs; " << replay;
        EXPECT_EQ(result.err, "") << replay;
        EXPECT_EQ(result.exit_status, expected.status) << "exit status differs; " << replay;
        EXPECT_EQ(first_difference(joined(logged), joined(expected.events)), "")
            << "the event log differs (runs, hand-offs, wakes); " << replay;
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
