#include "report.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "bench.h"
#include "curve.h"

namespace bench {

namespace {

std::string format(const char *pattern, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char *pattern, ...) {
    char text[512];
    va_list args;
    va_start(args, pattern);
    std::vsnprintf(text, sizeof text, pattern, args);
    va_end(args);
    return text;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// The median and the middle half (first to third quartile) of some values.
struct Spread {
    double median = 0;
    double low = 0;
    double high = 0;
};

Spread spread(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t quarter = values.size() / 4;
    return {median(values), values[quarter], values[values.size() - 1 - quarter]};
}

const Series *find(const Results &results, const std::string &workload, const std::string &implementation) {
    const auto found = results.find(workload + "/" + implementation);
    if (found == results.end() || !found->second.error.empty() || found->second.ns.empty()) {
        return nullptr;
    }
    return &found->second;
}

std::string time_text(const Series *series) {
    return series != nullptr ? format("%.0f ns", median(series->ns)) : "-";
}

// The ratio a / b within each round that timed both.
bool paired_ratio(const Series *a, const Series *b, Spread &ratio) {
    if (a == nullptr || b == nullptr) {
        return false;
    }
    std::vector<double> ratios;
    for (size_t round = 0; round < a->ns.size() && round < b->ns.size(); round++) {
        ratios.push_back(a->ns[round] / b->ns[round]);
    }
    ratio = spread(ratios);
    return true;
}

std::string ratio_text(const Spread &ratio) {
    return format("%.3f  (%.3f-%.3f)", ratio.median, ratio.low, ratio.high);
}

// "met", "met, within the goal" or "MISSED"; a goal of 0 is none.
std::string verdict(double value, double target, double goal = 0) {
    if (value > target) {
        return "MISSED";
    }
    return goal > 0 && value <= goal ? "met, within the goal" : "met";
}

std::string target_text(double target, double goal) {
    return goal > 0 ? format("%.2f (goal %.2f)", target, goal) : format("%.2f", target);
}

// The ratio a / b of two paired ratios, within each round that timed all four.
bool ratio_of_ratios(const Series *a, const Series *a_floor, const Series *b, const Series *b_floor,
                     Spread &ratio) {
    if (a == nullptr || a_floor == nullptr || b == nullptr || b_floor == nullptr) {
        return false;
    }
    std::vector<double> ratios;
    for (size_t round = 0; round < a->ns.size() && round < a_floor->ns.size() && round < b->ns.size() &&
                           round < b_floor->ns.size();
         round++) {
        ratios.push_back((a->ns[round] / a_floor->ns[round]) / (b->ns[round] / b_floor->ns[round]));
    }
    ratio = spread(ratios);
    return true;
}

// The library against its floor, workload by workload.
void print_floor_ratios(std::ostream &out, const Results &results) {
    out << "\nvelkthread against its floor (the same trace pieces printed and flushed and the same\n"
           "swapcontext calls, without the library), held to at most the target; among 10,000\n"
           "threads, to at most its own among 2, within each round (the figure after the verdict):\n\n";
    out << format("  %-26s %11s %11s  %-21s  %-17s\n", "workload", "velkthread", "floor",
                  "ratio (middle half)", "target");
    for (const Workload &workload : kWorkloads) {
        if (workload.target == 0 && workload.among_two == nullptr) {
            continue;
        }
        const Series *library = find(results, workload.name, "velkthread");
        const Series *floor = find(results, workload.name, "floor");
        Spread ratio;
        std::string ratio_column = "-";
        std::string outcome;
        if (paired_ratio(library, floor, ratio)) {
            ratio_column = ratio_text(ratio);
            outcome = verdict(ratio.median, workload.target, workload.goal);
        }
        std::string target = target_text(workload.target, workload.goal);
        if (workload.among_two != nullptr) {
            target = "its own at 2";
            Spread against_two;
            outcome = "";
            if (ratio_of_ratios(library, floor, find(results, workload.among_two, "velkthread"),
                                find(results, workload.among_two, "floor"), against_two)) {
                outcome = verdict(against_two.median, 1.0) + format(" (%.3f of it)", against_two.median);
            }
        }
        out << format("  %-26s %11s %11s  %-21s  %-17s %s\n", workload.label, time_text(library).c_str(),
                      time_text(floor).c_str(), ratio_column.c_str(), target.c_str(), outcome.c_str());
    }
}

// How the yield scales from 2 threads to many.
void print_scaling(std::ostream &out, const Results &results) {
    const std::string many = yield_workload(kManyThreads);
    out << format("\nyield with %d threads / yield with 2 threads, at most %s:\n\n", kManyThreads,
                  target_text(kScalingTarget, kScalingGoal).c_str());
    for (const char *implementation : {"velkthread", "floor"}) {
        Spread ratio;
        if (paired_ratio(find(results, many, implementation), find(results, "yield_2", implementation),
                         ratio)) {
            out << format("  %-26s %21s  %s\n", implementation, ratio_text(ratio).c_str(),
                          implementation == std::string("velkthread")
                              ? verdict(ratio.median, kScalingTarget, kScalingGoal).c_str()
                              : "");
        }
    }
}

// The cost of a yield by the number of threads: a table here, and the
// picture on `svg` when there is one.
void print_curve(std::ostream &out, const Results &results, std::ostream *svg) {
    out << "\nA yield among so many threads, against its floor and against itself among 2 (\"/ at 2\"),\n"
           "each ratio within every round:\n\n";
    out << format("  %9s %11s %11s  %-21s  %-21s  %-21s\n", "threads", "velkthread", "floor",
                  "velkthread / floor", "velkthread / at 2", "floor / at 2");
    std::vector<CurvePoint> points;
    for (const int threads : kCurveThreads) {
        const std::string workload = yield_workload(threads);
        const Series *library = find(results, workload, "velkthread");
        const Series *floor = find(results, workload, "floor");
        std::string columns[3] = {"-", "-", "-"};
        Spread ratio;
        if (paired_ratio(library, floor, ratio)) {
            columns[0] = ratio_text(ratio);
        }
        if (paired_ratio(library, find(results, "yield_2", "velkthread"), ratio)) {
            columns[1] = ratio_text(ratio);
        }
        if (paired_ratio(floor, find(results, "yield_2", "floor"), ratio)) {
            columns[2] = ratio_text(ratio);
        }
        out << format("  %9s %11s %11s  %-21s  %-21s  %-21s\n", grouped(threads).c_str(),
                      time_text(library).c_str(), time_text(floor).c_str(), columns[0].c_str(),
                      columns[1].c_str(), columns[2].c_str());
        if (library != nullptr && floor != nullptr) {
            points.push_back({threads, median(library->ns), median(floor->ns)});
        }
    }
    if (svg != nullptr) {
        write_curve_svg(*svg, points);
    }
}

// The peer libraries, where they were built, for the workloads they run.
void print_peers(std::ostream &out, const Results &results) {
    std::vector<const Workload *> rows;
    for (const Workload &workload : kWorkloads) {
        for (const Peer &peer : kPeers) {
            if (find(results, workload.name, peer.name) != nullptr) {
                rows.push_back(&workload);
                break;
            }
        }
    }
    if (!rows.empty()) {
        out << "\nThe libraries a user might pick instead. They print no trace, so their times leave\n"
               "out the printing that is most of velkthread's floor:\n\n";
        out << format("  %-26s %11s", "workload", "velkthread");
        for (const Peer &peer : kPeers) {
            if (peer.built) {
                out << format(" %12s", peer.label);
            }
        }
        out << "\n";
        for (const Workload *workload : rows) {
            out << format("  %-26s %11s", workload->label,
                          time_text(find(results, workload->name, "velkthread")).c_str());
            for (const Peer &peer : kPeers) {
                if (peer.built) {
                    out << format(" %12s", time_text(find(results, workload->name, peer.name)).c_str());
                }
            }
            out << "\n";
        }
    }
}

// Resident memory per parked thread.
void print_memory(std::ostream &out, const std::vector<ParkedMemory> &memory) {
    if (!memory.empty()) {
        out << format(
            "\nResident memory per thread with %d threads parked on one lock, each on a\n"
            "%zu KiB stack; target at most %.0f KiB:\n\n",
            kManyThreads, kStackBytes / 1024, kMemoryTargetKiB);
        out << format("  %-26s %14s %14s\n", "", "first 10,000", "next 10,000");
        for (const ParkedMemory &figures : memory) {
            const auto kib = [](double value) {
                return value < 0 ? std::string("failed") : format("%.1f KiB", value);
            };
            out << format("  %-26s %14s %14s", figures.implementation, kib(figures.first).c_str(),
                          kib(figures.again).c_str());
            if (figures.implementation == std::string("velkthread") && figures.first >= 0 &&
                figures.again >= 0) {
                out << "  " << verdict(std::max(figures.first, figures.again), kMemoryTargetKiB);
            }
            out << "\n";
        }
    }
}

}  // namespace

void print_report(std::ostream &out, const Results &results, const std::vector<ParkedMemory> &memory,
                  std::ostream *curve_svg) {
    size_t rounds = 0;
    for (const auto &entry : results) {
        rounds = std::max(rounds, entry.second.ns.size());
    }
    out << format(
        "\nTimes are CPU time per operation, the median of %zu rounds. Each ratio is taken\n"
        "within every round; the median of those is given, with their middle half.\n",
        rounds);

    print_floor_ratios(out, results);
    print_scaling(out, results);
    print_curve(out, results, curve_svg);
    print_peers(out, results);
    print_memory(out, memory);

    for (const auto &[name, series] : results) {
        if (!series.error.empty()) {
            out << "\n" << name << " failed: " << series.error;
        }
    }
    out << "\n";
}

}  // namespace bench
