#include "tools/harness/svg_writer.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace harness {

namespace {

// Canvas in pixels: the plot on the left, the legend on the right.
constexpr double kWidth = 900, kHeight = 600, kMargin = 20, kPlotRight = 660, kLegendX = 680;
constexpr size_t kLegendStrokes = 12;  // strokes named in the legend; the rest are summed up
constexpr const char* kColors[] = {"#1f77b4", "#d62728", "#2ca02c", "#9467bd",
                                   "#ff7f0e", "#8c564b", "#e377c2", "#17becf"};
constexpr size_t kColorCount = sizeof kColors / sizeof kColors[0];

struct Axes {
    int horizontal, vertical;  // coordinate indices
    const char* names[2];
};

Axes axesOf(Plane plane) {
    switch (plane) {
        case Plane::XZ:
            return {0, 2, {"x", "z"}};
        case Plane::YZ:
            return {1, 2, {"y", "z"}};
        case Plane::XY:
            break;
    }
    return {0, 1, {"x", "y"}};
}

// Maps probe coordinates onto the plot, keeping the aspect ratio; the vertical axis points up.
// Any finite coordinates give finite pixels: the spans are taken in halves (max/2 - min/2),
// which cannot overflow even for points at -1e308 and 1e308.
class Projection {
  public:
    Projection(const SessionLog& log, Axes axes) : axes_(axes) {
        auto take = [this](const Point3& p) {
            double h = p[axes_.horizontal], v = p[axes_.vertical];
            if (!std::isfinite(h) || !std::isfinite(v)) return;
            minH_ = std::min(minH_, h), maxH_ = std::max(maxH_, h);
            minV_ = std::min(minV_, v), maxV_ = std::max(maxV_, v);
            any_ = true;
        };
        for (const Stroke& stroke : log.strokes())
            std::for_each(stroke.points.begin(), stroke.points.end(), take);
        std::for_each(log.trackPoints().begin(), log.trackPoints().end(), take);
        if (!any_) minH_ = maxH_ = minV_ = maxV_ = 0;
        double halfH = maxH_ / 2 - minH_ / 2, halfV = maxV_ / 2 - minV_ / 2;
        double plotW = kPlotRight - 2 * kMargin, plotH = kHeight - 2 * kMargin;
        if (halfH < kSmallestHalfSpan && halfV < kSmallestHalfSpan) {
            scale_ = 1;  // one spot: no zoom, one pixel per unit
        } else {
            // Pixels per unit: the largest at which both spans fit.
            scale_ = std::min(plotW / std::max(halfH, kSmallestHalfSpan),
                              plotH / std::max(halfV, kSmallestHalfSpan)) /
                     2;
        }
        offsetH_ = kMargin + (plotW - halfH * scale_ * 2) / 2;
        offsetV_ = kMargin + (plotH - halfV * scale_ * 2) / 2;
    }
    bool usable(const Point3& p) const {
        return std::isfinite(p[axes_.horizontal]) && std::isfinite(p[axes_.vertical]);
    }
    double x(const Point3& p) const {
        return offsetH_ + (p[axes_.horizontal] / 2 - minH_ / 2) * scale_ * 2;
    }
    double y(const Point3& p) const {
        return offsetV_ + (maxV_ / 2 - p[axes_.vertical] / 2) * scale_ * 2;
    }
    bool any() const { return any_; }
    double minH() const { return minH_; }
    double maxH() const { return maxH_; }
    double minV() const { return minV_; }
    double maxV() const { return maxV_; }

  private:
    static constexpr double kSmallestHalfSpan = 0.5e-9;
    Axes axes_;
    bool any_ = false;
    double minH_ = HUGE_VAL, maxH_ = -HUGE_VAL, minV_ = HUGE_VAL, maxV_ = -HUGE_VAL;
    double scale_ = 1, offsetH_ = 0, offsetV_ = 0;
};

// Pixel values, with two decimals: finite and on the canvas (see Projection).
std::string number(double value) {
    char buffer[48];
    snprintf(buffer, sizeof buffer, "%.2f", value);
    return buffer;
}

// Probe coordinates in the legend: two decimals while that stays short, else six significant
// digits with an exponent (1.5e+308), never cut.
std::string legendNumber(double value) {
    char buffer[48];
    if (std::fabs(value) < 1e9) {
        snprintf(buffer, sizeof buffer, "%.2f", value);
    } else {
        snprintf(buffer, sizeof buffer, "%.6g", value);
    }
    return buffer;
}

}  // namespace

bool writeSvg(FILE* file, const SessionLog& log, Plane plane) {
    Axes axes = axesOf(plane);
    Projection projection(log, axes);
    std::string out;
    out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    out += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + number(kWidth) + "\" height=\"" +
           number(kHeight) + "\" viewBox=\"0 0 " + number(kWidth) + " " + number(kHeight) + "\">\n";
    out += "<title>Measurement session, plane " + std::string(planeName(plane)) + "</title>\n";
    out += "<rect x=\"0\" y=\"0\" width=\"" + number(kWidth) + "\" height=\"" + number(kHeight) +
           "\" fill=\"white\"/>\n";
    out += "<rect x=\"" + number(kMargin / 2) + "\" y=\"" + number(kMargin / 2) + "\" width=\"" +
           number(kPlotRight - kMargin) + "\" height=\"" + number(kHeight - kMargin) +
           "\" fill=\"none\" stroke=\"#cccccc\"/>\n";

    out += "<g id=\"tracked\" fill=\"#888888\">\n";
    for (const Point3& p : log.trackPoints()) {
        if (!projection.usable(p)) continue;
        out += "<circle class=\"track\" cx=\"" + number(projection.x(p)) + "\" cy=\"" +
               number(projection.y(p)) + "\" r=\"1.5\"/>\n";
    }
    out += "</g>\n";

    out +=
        "<g id=\"strokes\" fill=\"none\" stroke-width=\"2\" stroke-linecap=\"round\" "
        "stroke-linejoin=\"round\">\n";
    const std::vector<Stroke>& strokes = log.strokes();
    for (size_t s = 0; s < strokes.size(); ++s) {
        std::string d;
        const Point3* last = nullptr;
        for (const Point3& p : strokes[s].points) {
            if (!projection.usable(p)) continue;
            d += (d.empty() ? "M" : " L") + number(projection.x(p)) + " " + number(projection.y(p));
            last = &p;
        }
        // A stroke of one point: a zero-length segment, which round caps draw as a dot.
        bool single = last && strokes[s].points.size() == 1;
        if (single) d += " L" + number(projection.x(*last)) + " " + number(projection.y(*last));
        out += "<path class=\"stroke\" id=\"stroke-" + std::to_string(s + 1) + "\" stroke=\"" +
               kColors[s % kColorCount] + (single ? "\" stroke-width=\"7" : "") + "\" d=\"" + d +
               "\"/>\n";
    }
    out += "</g>\n";

    // Legend.
    double y = kMargin + 10;
    auto text = [&out, &y](const std::string& content, const char* weight = "normal") {
        out += "<text x=\"" + number(kLegendX) + "\" y=\"" + number(y) +
               "\" font-family=\"sans-serif\" font-size=\"13\" font-weight=\"" + weight + "\">" +
               content + "</text>\n";
        y += 18;
    };
    out += "<g id=\"legend\">\n";
    text("Plane " + std::string(planeName(plane)), "bold");
    text(std::string("right: ") + axes.names[0] + ", up: " + axes.names[1]);
    if (projection.any()) {
        text(std::string(axes.names[0]) + " " + legendNumber(projection.minH()) + " .. " +
             legendNumber(projection.maxH()));
        text(std::string(axes.names[1]) + " " + legendNumber(projection.minV()) + " .. " +
             legendNumber(projection.maxV()));
    }
    y += 8;
    for (size_t s = 0; s < strokes.size() && s < kLegendStrokes; ++s) {
        out += "<line x1=\"" + number(kLegendX) + "\" y1=\"" + number(y - 4) + "\" x2=\"" +
               number(kLegendX + 24) + "\" y2=\"" + number(y - 4) + "\" stroke=\"" +
               kColors[s % kColorCount] + "\" stroke-width=\"3\"/>\n";
        out += "<text x=\"" + number(kLegendX + 32) + "\" y=\"" + number(y) +
               "\" font-family=\"sans-serif\" font-size=\"13\">stroke " + std::to_string(s + 1) +
               ": " + std::to_string(strokes[s].pointCount) +
               (strokes[s].pointCount == 1 ? " point" : " points") + "</text>\n";
        y += 18;
    }
    if (strokes.size() > kLegendStrokes) {
        text("and " + std::to_string(strokes.size() - kLegendStrokes) + " more strokes");
    }
    if (strokes.empty()) text("no strokes");
    out += "<circle cx=\"" + number(kLegendX + 12) + "\" cy=\"" + number(y - 4) +
           "\" r=\"3\" fill=\"#888888\"/>\n";
    out += "<text x=\"" + number(kLegendX + 32) + "\" y=\"" + number(y) +
           "\" font-family=\"sans-serif\" font-size=\"13\">tracked points: " +
           std::to_string(log.trackPoints().size()) + "</text>\n";
    out += "</g>\n</svg>\n";
    return fwrite(out.data(), 1, out.size(), file) == out.size();
}

}  // namespace harness
