// A scenario without a row in a table is never run, and a row whose
// scenario its program does not play checks nothing the program was meant
// to show: each scenario program's list of scenarios and the rows of all the
// tables must name the same set.
#include <sstream>

#include "transcript.h"

namespace {

// Every program of tests/scenarios/ that plays named scenarios
// (tests/CMakeLists.txt).
std::vector<std::string> scenario_programs() {
    std::vector<std::string> programs;
    std::istringstream list(VELKTHREAD_SCENARIO_PROGRAMS);
    for (std::string program; std::getline(list, program, ',');) {
        programs.push_back(program);
    }
    return programs;
}

class ScenarioTables : public testing::TestWithParam<std::string> {};

TEST_P(ScenarioTables, RowForEveryScenario) {
    const std::string &program = GetParam();
    const RunResult result = run_program({scenario_path(program), "--list"});
    ASSERT_EQ(result.exit_status, 0) << program << " --list failed: " << result.err;
    std::set<std::string> listed;
    std::istringstream listing(result.out);
    for (std::string name; std::getline(listing, name);) {
        listed.insert(name);
    }
    ASSERT_FALSE(listed.empty()) << program << " --list named no scenario";

    const auto rows = scenario_rows().find(program);
    const std::set<std::string> named =
        rows != scenario_rows().end() ? rows->second : std::set<std::string>{};
    for (const std::string &scenario : listed) {
        if (!named.contains(scenario)) {
            ADD_FAILURE() << program << " plays \"" << scenario << "\", but no row of a table runs it";
        }
    }
    for (const std::string &scenario : named) {
        if (!listed.contains(scenario)) {
            ADD_FAILURE() << "a row runs \"" << scenario << "\", which " << program << " does not play";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(, ScenarioTables, testing::ValuesIn(scenario_programs()),
                         [](const testing::TestParamInfo<std::string> &info) { return info.param; });

}  // namespace
