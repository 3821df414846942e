// The cost curve as a picture: the time of a yield by the number of threads,
// for velkthread and its floor, as a static SVG that any browser shows.
#ifndef VELKTHREAD_BENCH_CURVE_H
#define VELKTHREAD_BENCH_CURVE_H

#include <ostream>
#include <string>
#include <vector>

namespace bench {

struct CurvePoint {
    int threads;
    double library_ns;
    double floor_ns;
};

// 100000 -> "100,000"
std::string grouped(long value);

// Draws the points, in increasing order of threads, on a logarithmic scale
// of threads against a linear scale of nanoseconds from 0.
void write_curve_svg(std::ostream &out, const std::vector<CurvePoint> &points);

}  // namespace bench

#endif  // VELKTHREAD_BENCH_CURVE_H
