// Random scripts of library calls, each played by script_scenarios in a
// process of its own and compared, whole, with what the model predicts from
// the scheduling rules. The set of seeds is fixed, so every run checks the
// same scripts, cut into one test per core (VELKTHREAD_MODEL_CHUNKS, from
// tests/CMakeLists.txt), each named by its seeds. VELKTHREAD_MODEL_SEEDS=FIRST
// or FIRST:COUNT checks other seeds instead, in tests of their own
// (Chosen/...); a failure names its seed and the commands that replay it.
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "difference.h"
#include "script_generator.h"
#include "transcript.h"
#include "vocabulary.h"

namespace {

using script_model::Behaviours;

constexpr std::uint64_t first_seed = 1;
constexpr int script_count = 640;
constexpr int chunks = VELKTHREAD_MODEL_CHUNKS;

const char *const seeds_variable = "VELKTHREAD_MODEL_SEEDS";

struct SeedRange {
    std::uint64_t first;
    std::uint64_t count;
    bool chosen;  // by VELKTHREAD_MODEL_SEEDS
};

std::uint64_t last(const SeedRange &range) {
    return range.first + range.count - 1;
}

void PrintTo(const SeedRange &range, std::ostream *os) {
    if (range.count == 0) {
        *os << "no seeds";
    } else {
        *os << "seeds " << range.first << " to " << last(range);
    }
}

// A whole number of up to 19 digits (so that FIRST + COUNT fits), nothing
// else.
std::optional<std::uint64_t> whole_number(const std::string &text) {
    if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    return std::stoull(text);
}

// What VELKTHREAD_MODEL_SEEDS chooses: nothing when it is unset or empty, a
// range, or the reason it is not one.
struct Choice {
    std::optional<SeedRange> range;
    std::string error;
};

Choice chosen_seeds() {
    const char *value = std::getenv(seeds_variable);
    if (value == nullptr || *value == '\0') {
        return {};
    }
    const std::string text = value;
    const size_t colon = text.find(':');
    const std::optional<std::uint64_t> first = whole_number(text.substr(0, colon));
    const std::optional<std::uint64_t> count =
        colon == std::string::npos ? std::optional<std::uint64_t>(1) : whole_number(text.substr(colon + 1));
    if (!first || !count || *count == 0 || *first > UINT64_MAX - *count) {
        return {std::nullopt, std::string(seeds_variable) + "=" + text +
                                  " is not a choice of seeds. Usage: " + seeds_variable +
                                  "=FIRST (one seed) or " + seeds_variable +
                                  "=FIRST:COUNT (COUNT seeds from FIRST), whole numbers, COUNT 1 "
                                  "or more."};
    }
    return {SeedRange{*first, *count, true}, ""};
}

// The fixed set, cut into `chunks` ranges of consecutive seeds.
std::vector<SeedRange> fixed_ranges() {
    std::vector<SeedRange> ranges;
    for (int chunk = 0; chunk < chunks; chunk++) {
        const int begin = script_count * chunk / chunks;
        const int end = script_count * (chunk + 1) / chunks;
        if (end > begin) {
            ranges.push_back({first_seed + begin, static_cast<std::uint64_t>(end - begin), false});
        }
    }
    return ranges;
}

// The chosen range; a bad choice too, as a range of no seeds, so that the
// test that would have checked it fails by saying why.
std::vector<SeedRange> chosen_ranges() {
    const Choice choice = chosen_seeds();
    if (!choice.error.empty()) {
        return {SeedRange{0, 0, true}};
    }
    return choice.range ? std::vector<SeedRange>{*choice.range} : std::vector<SeedRange>{};
}

std::string this_program() {
    char path[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    return length > 0 ? std::string(path, static_cast<size_t>(length)) : "velkthread_tests";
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

// Whether a record of the log is an event (an instant) of the kind.
bool is_event(const std::string &record, velkthread::event_kind kind) {
    return field(record, "ph") == "i" && field(record, "name") == velkthread::description_of(kind).name;
}

// The runs, hand-offs and wakes of a log, written as the model writes them:
// locks and conditions by the order in which they were initialised.
std::vector<std::string> logged_events(const std::string &path) {
    using velkthread::event_kind;
    std::ifstream log(path);
    std::map<std::string, int> locks;
    std::map<std::string, int> conds;
    std::vector<std::string> events;
    std::string record;
    while (std::getline(log, record)) {
        if (is_event(record, event_kind::lock_init)) {
            locks.emplace(field(record, "lock"), static_cast<int>(locks.size()));
        } else if (is_event(record, event_kind::cond_init)) {
            conds.emplace(field(record, "cond"), static_cast<int>(conds.size()));
        } else if (is_event(record, event_kind::run)) {
            events.push_back("run " + field(record, "context"));
        } else if (is_event(record, event_kind::hand_off)) {
            events.push_back("hand-off lock " + std::to_string(locks.at(field(record, "lock"))) + " from " +
                             field(record, "tid") + " to " + field(record, "to"));
        } else if (is_event(record, event_kind::signal)) {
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

class ModelScripts : public testing::TestWithParam<SeedRange> {};

TEST_P(ModelScripts, RunAsPredicted) {
    const SeedRange &range = GetParam();
    const Choice choice = chosen_seeds();
    if (!choice.error.empty()) {
        FAIL() << choice.error;
    }
    if (!range.chosen && choice.range) {
        GTEST_SKIP() << seeds_variable << " chooses seeds " << choice.range->first << " to "
                     << last(*choice.range)
                     << " in place of the fixed set. Check them with: " << seeds_variable << "="
                     << choice.range->first << ":" << choice.range->count << " "
                     << shell_command({this_program(), "--gtest_filter=Chosen/*"});
    }
    std::printf("seeds %llu to %llu\n", static_cast<unsigned long long>(range.first),
                static_cast<unsigned long long>(last(range)));
    for (std::uint64_t seed = range.first; seed <= last(range); seed++) {
        const script_model::Script script = script_model::generate(seed);
        const std::string text = script_model::to_text(script);
        const script_model::Prediction expected = script_model::predict(script);
        const std::vector<std::string> command{scenario_path("script_scenarios"), text};
        const std::string log = fresh_log_path();
        RunOptions with_log;
        with_log.environment = {"VELKTHREAD_EVENTS=" + log};
        const RunResult result = run_program(command, with_log);
        const std::vector<std::string> logged = logged_events(log);
        std::remove(log.c_str());
        const std::string replay = "seed " + std::to_string(seed) + ", replay: " + seeds_variable + "=" +
                                   std::to_string(seed) + " " +
                                   shell_command({this_program(), "--gtest_filter=Chosen/*"}) + ", or " +
                                   shell_command(command);
        EXPECT_EQ(result.signal, 0) << "killed by a signal; " << replay;
        const std::string difference = text_difference(expected.out, result.out);
        EXPECT_TRUE(difference.empty()) << "standard output differs from the prediction; " << replay << "\n"
                                        << difference;
        EXPECT_EQ(result.err, "") << replay;
        EXPECT_EQ(result.exit_status, expected.status) << "exit status differs; " << replay;
        const std::string log_difference = text_difference(joined(expected.events), joined(logged));
        EXPECT_TRUE(log_difference.empty())
            << "the event log differs (runs, hand-offs, wakes); " << replay << "\n"
            << log_difference;
        if (!result.sanitizer_reports.empty()) {
            ADD_FAILURE() << replay;
            expect_no_sanitizer_report(result);
        }
    }
}

std::string range_name(const testing::TestParamInfo<SeedRange> &info) {
    if (info.param.count == 0) {
        return "no_seeds_chosen";
    }
    return "seeds_" + std::to_string(info.param.first) + "_to_" + std::to_string(last(info.param));
}

INSTANTIATE_TEST_SUITE_P(, ModelScripts, testing::ValuesIn(fixed_ranges()), range_name);
INSTANTIATE_TEST_SUITE_P(Chosen, ModelScripts, testing::ValuesIn(chosen_ranges()), range_name);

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
