#include "report.h"

#include <cstdarg>
#include <cstdio>

#include "bench.h"

namespace bench {

namespace {

// The targets the figures are held against.
constexpr double kFloorTarget = 1.10;   // library / floor, at most
constexpr double kFloorGoal = 1.05;     // ... and what we aim for
constexpr double kScalingTarget = 1.5;  // yield_10000 / yield_2, at most
constexpr double kMemoryTarget = 16;    // KiB per parked thread, at most

struct Peer {
    const char *name;
    const char *label;
};
constexpr Peer kPeers[] = {{"pth", "GNU Pth"}, {"boost_fiber", "Boost.Fiber"}};

std::string format(const char *pattern, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char *pattern, ...) {
    char text[256];
    va_list args;
    va_start(args, pattern);
    std::vsnprintf(text, sizeof text, pattern, args);
    va_end(args);
    return text;
}

const Figure *find(const SummaryReporter &reporter, const char *workload, const char *implementation) {
    const auto found = reporter.figures.find(std::string(workload) + "/" + implementation);
    if (found == reporter.figures.end() || !found->second.error.empty()) {
        return nullptr;
    }
    return &found->second;
}

std::string time_text(const Figure *figure) {
    return figure != nullptr ? format("%.0f ns", figure->ns) : "-";
}

const char *verdict(double value, double target) {
    return value <= target ? "met" : "MISSED";
}

}  // namespace

void SummaryReporter::ReportRuns(const std::vector<Run> &runs) {
    ConsoleReporter::ReportRuns(runs);
    for (const Run &run : runs) {
        const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
        if (run.run_type == Run::RT_Aggregate && !median) {
            continue;
        }
        Figure &figure = figures[run.run_name.function_name];
        if (figure.median && !median) {
            continue;
        }
        figure.median = median;
        figure.error = run.error_occurred ? run.error_message : "";
        // Every benchmark reports in nanoseconds per operation.
        figure.ns = run.GetAdjustedCPUTime();
        if (median) {
            repetitions = run.repetitions;
        }
    }
}

void print_summary(std::ostream &out, const SummaryReporter &reporter,
                   const std::vector<ParkedMemory> &memory) {
    out << "\nSummary: CPU time per operation, "
        << (reporter.repetitions > 1 ? format("median of %ld repetitions", reporter.repetitions) : "one run")
        << ".\n\nvelkthread against its floor (the same trace pieces printed and flushed and the same\n"
           "swapcontext calls, without the library); target at most "
        << format("%.2f, goal %.2f:\n\n", kFloorTarget, kFloorGoal);
    out << format("  %-26s %12s %12s %7s\n", "workload", "velkthread", "floor", "ratio");
    for (const Workload &workload : kWorkloads) {
        const Figure *library = find(reporter, workload.name, "velkthread");
        const Figure *floor = find(reporter, workload.name, "floor");
        std::string ratio = "-";
        std::string outcome;
        if (library != nullptr && floor != nullptr) {
            const double value = library->ns / floor->ns;
            ratio = format("%.3f", value);
            outcome = value <= kFloorGoal ? "met, within the goal" : verdict(value, kFloorTarget);
        }
        out << format("  %-26s %12s %12s %7s  %s\n", workload.label, time_text(library).c_str(),
                      time_text(floor).c_str(), ratio.c_str(), outcome.c_str());
    }

    out << format("\nyield with %d threads / yield with 2 threads; target at most %.1f:\n\n", kManyThreads,
                  kScalingTarget);
    for (const char *implementation : {"velkthread", "floor"}) {
        const Figure *few = find(reporter, "yield_2", implementation);
        const Figure *many = find(reporter, "yield_10000", implementation);
        if (few != nullptr && many != nullptr) {
            const double value = many->ns / few->ns;
            out << format("  %-26s %7.3f  %s\n", implementation, value,
                          implementation == std::string("velkthread") ? verdict(value, kScalingTarget) : "");
        }
    }

    bool any_peer = false;
    for (const Peer &peer : kPeers) {
        any_peer = any_peer || find(reporter, "yield_2", peer.name) != nullptr;
    }
    if (any_peer) {
        out << "\nThe libraries a user might pick instead. They print no trace, so their times leave\n"
               "out the printing that is most of velkthread's floor:\n\n";
        out << format("  %-26s %12s", "workload", "velkthread");
        for (const Peer &peer : kPeers) {
            out << format(" %12s", peer.label);
        }
        out << "\n";
        for (const Workload &workload : kWorkloads) {
            out << format("  %-26s %12s", workload.label,
                          time_text(find(reporter, workload.name, "velkthread")).c_str());
            for (const Peer &peer : kPeers) {
                out << format(" %12s", time_text(find(reporter, workload.name, peer.name)).c_str());
            }
            out << "\n";
        }
    }

    out << format(
        "\nResident memory per thread with %d threads parked on one lock, each on a\n"
        "%zu KiB stack; target at most %.0f KiB:\n\n",
        kManyThreads, kStackBytes / 1024, kMemoryTarget);
    out << format("  %-26s %14s %14s\n", "", "first 10,000", "next 10,000");
    for (const ParkedMemory &figures : memory) {
        const auto kib = [](double value) {
            return value < 0 ? std::string("failed") : format("%.1f KiB", value);
        };
        out << format("  %-26s %14s %14s", figures.implementation, kib(figures.first).c_str(),
                      kib(figures.again).c_str());
        if (figures.implementation == std::string("velkthread") && figures.first >= 0 && figures.again >= 0) {
            out << "  " << verdict(std::max(figures.first, figures.again), kMemoryTarget);
        }
        out << "\n";
    }

    for (const auto &[name, figure] : reporter.figures) {
        if (!figure.error.empty()) {
            out << "\n" << name << " failed: " << figure.error;
        }
    }
    out << "\n";
}

}  // namespace bench
