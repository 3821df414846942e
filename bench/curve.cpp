#include "curve.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

namespace bench {

namespace {

// The picture, in SVG user units (pixels), and the plot area inside it.
constexpr double kWidth = 720;
constexpr double kHeight = 440;
constexpr double kLeft = 80;
constexpr double kRight = 690;
constexpr double kTop = 60;
constexpr double kBottom = 370;

constexpr const char *kLibraryColour = "#1f5fa8";
constexpr const char *kFloorColour = "#d2691e";

std::string number(double value) {
    char digits[32];
    std::snprintf(digits, sizeof digits, "%.1f", value);
    return digits;
}

// A step of 1, 2 or 5 times a power of ten that divides [0, top] into at
// most about eight parts.
double tick_step(double top) {
    const double rough = top / 8;
    const double power = std::pow(10, std::floor(std::log10(rough)));
    for (const double multiple : {1.0, 2.0, 5.0}) {
        if (multiple * power >= rough) {
            return multiple * power;
        }
    }
    return 10 * power;
}

struct Scale {
    double log_low;   // log10 of the leftmost number of threads
    double log_high;  // ... and of the rightmost
    double top_ns;    // nanoseconds at the top of the plot

    double x(double threads) const {
        return kLeft + (std::log10(threads) - log_low) / (log_high - log_low) * (kRight - kLeft);
    }
    double y(double ns) const { return kBottom - ns / top_ns * (kBottom - kTop); }
};

void text(std::ostream &out, double x, double y, const char *anchor, const std::string &words,
          const char *extra = "") {
    out << "  <text x=\"" << number(x) << "\" y=\"" << number(y) << "\" text-anchor=\"" << anchor << "\""
        << extra << ">" << words << "</text>\n";
}

void line(std::ostream &out, double x1, double y1, double x2, double y2, const char *style) {
    out << "  <line x1=\"" << number(x1) << "\" y1=\"" << number(y1) << "\" x2=\"" << number(x2) << "\" y2=\""
        << number(y2) << "\" " << style << "/>\n";
}

void axes(std::ostream &out, const Scale &scale) {
    for (double decade = scale.log_low; decade <= scale.log_high + 1e-9; decade += 1) {
        const double threads = std::pow(10, decade);
        const double x = scale.x(threads);
        line(out, x, kTop, x, kBottom, "stroke=\"#dddddd\"");
        text(out, x, kBottom + 20, "middle", grouped(std::lround(threads)));
    }
    const double step = tick_step(scale.top_ns);
    for (double ns = 0; ns <= scale.top_ns + 1e-9; ns += step) {
        const double y = scale.y(ns);
        line(out, kLeft, y, kRight, y, "stroke=\"#dddddd\"");
        text(out, kLeft - 8, y + 4, "end", grouped(std::lround(ns)));
    }
    line(out, kLeft, kBottom, kRight, kBottom, "stroke=\"#333333\"");
    line(out, kLeft, kTop, kLeft, kBottom, "stroke=\"#333333\"");
    text(out, (kLeft + kRight) / 2, kBottom + 45, "middle", "threads in the round robin (logarithmic scale)");
    text(out, 22, (kTop + kBottom) / 2, "middle", "ns of CPU time per yield",
         (" transform=\"rotate(-90 22 " + number((kTop + kBottom) / 2) + ")\"").c_str());
}

void series(std::ostream &out, const Scale &scale, const std::vector<CurvePoint> &points, bool library,
            const char *colour, const char *dashes, const char *name) {
    out << "  <polyline fill=\"none\" stroke=\"" << colour << "\" stroke-width=\"2.5\"" << dashes
        << " points=\"";
    for (const CurvePoint &point : points) {
        out << number(scale.x(point.threads)) << ","
            << number(scale.y(library ? point.library_ns : point.floor_ns)) << " ";
    }
    out << "\"/>\n";
    for (const CurvePoint &point : points) {
        const double ns = library ? point.library_ns : point.floor_ns;
        out << "  <circle cx=\"" << number(scale.x(point.threads)) << "\" cy=\"" << number(scale.y(ns))
            << "\" r=\"4\" fill=\"" << colour << "\"><title>" << name << ", " << grouped(point.threads)
            << " threads: " << std::lround(ns) << " ns</title></circle>\n";
    }
}

}  // namespace

std::string grouped(long value) {
    std::string digits = std::to_string(value);
    for (auto at = static_cast<long>(digits.size()) - 3; at > 0; at -= 3) {
        digits.insert(static_cast<size_t>(at), ",");
    }
    return digits;
}

void write_curve_svg(std::ostream &out, const std::vector<CurvePoint> &points) {
    Scale scale{0, 1, 1};
    if (!points.empty()) {
        double highest = 0;
        for (const CurvePoint &point : points) {
            highest = std::max({highest, point.library_ns, point.floor_ns});
        }
        scale.log_low = std::floor(std::log10(points.front().threads));
        scale.log_high = std::max(scale.log_low + 1, std::ceil(std::log10(points.back().threads)));
        const double step = tick_step(highest * 1.15);
        scale.top_ns = std::ceil(highest * 1.15 / step) * step;
    }
    out << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << kWidth << "\" height=\"" << kHeight
        << "\" viewBox=\"0 0 " << kWidth << " " << kHeight
        << "\" font-family=\"sans-serif\" font-size=\"13\" fill=\"#222222\">\n";
    out << "  <rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
    text(out, kWidth / 2, 26, "middle", "The cost of a yield by the number of threads",
         " font-size=\"16\" font-weight=\"bold\"");
    text(out, kWidth / 2, 45, "middle",
         "median CPU time per yield; the floor prints the same trace and makes the same switches");
    axes(out, scale);
    series(out, scale, points, false, kFloorColour, " stroke-dasharray=\"7 5\"", "floor");
    series(out, scale, points, true, kLibraryColour, "", "velkthread");
    // The legend, in the top left corner of the plot, where the curves start
    // low and flat.
    line(out, kLeft + 16, kTop + 18, kLeft + 46, kTop + 18,
         (std::string("stroke=\"") + kLibraryColour + "\" stroke-width=\"2.5\"").c_str());
    text(out, kLeft + 54, kTop + 22, "start", "velkthread");
    line(out, kLeft + 16, kTop + 40, kLeft + 46, kTop + 40,
         (std::string("stroke=\"") + kFloorColour + "\" stroke-width=\"2.5\" stroke-dasharray=\"7 5\"")
             .c_str());
    text(out, kLeft + 54, kTop + 44, "start", "floor (no library)");
    out << "</svg>\n";
}

}  // namespace bench
