#include "tools/harness/svg_writer.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "tools/harness/text_format.h"

namespace harness {

namespace {

// Canvas in pixels: the plot on the left with the axes and the scale bar under it, the title
// block and the legend on the right.
constexpr double kWidth = 960, kHeight = 650, kMargin = 20, kPlotRight = 660, kPlotBottom = 600,
                 kLegendX = 680;
constexpr size_t kLegendStrokes = 12;    // strokes named in the legend; the rest are summed up
constexpr size_t kLegendChars = 36;      // longer names are cut in the title block
constexpr double kScaleBarPixels = 120;  // the scale bar's longest length
constexpr const char* kColors[] = {"#1f77b4", "#d62728", "#2ca02c", "#9467bd",
                                   "#ff7f0e", "#8c564b", "#e377c2", "#17becf"};
constexpr size_t kColorCount = sizeof kColors / sizeof kColors[0];
constexpr const char* kFont = "font-family=\"sans-serif\" font-size=\"13\"";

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
        for (const ButtonMark& mark : log.buttonMarks()) take(mark.position);
        if (!any_) minH_ = maxH_ = minV_ = maxV_ = 0;
        double halfH = maxH_ / 2 - minH_ / 2, halfV = maxV_ / 2 - minV_ / 2;
        double plotW = kPlotRight - 2 * kMargin, plotH = kPlotBottom - 2 * kMargin;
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
    // Pixels per unit of the arm library, the same along both axes.
    double scale() const { return scale_; }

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

// Six significant digits at most: 50, 0.5, 2e+307.
std::string shortNumber(double value) {
    char buffer[48];
    snprintf(buffer, sizeof buffer, "%g", value);
    return buffer;
}

// The longest length of the form 1, 2 or 5 times a power of ten that is drawn no longer than
// kScaleBarPixels. Finite for every scale a Projection gives (about 3e-306 to 7e11 px/unit).
double scaleBarLength(double pixelsPerUnit) {
    double most = kScaleBarPixels / pixelsPerUnit;
    double power = std::pow(10.0, std::floor(std::log10(most)));
    for (double factor : {5.0, 2.0, 1.0}) {
        if (factor * power <= most) return factor * power;
    }
    return power / 2;  // log10 rounded up at a power of ten
}

std::string fileNameOf(const std::string& path) {
    size_t separator = path.find_last_of("/\\");
    return separator == std::string::npos ? path : path.substr(separator + 1);
}

// A name for the title block: cut to kLegendChars bytes (at a character boundary) with an
// ellipsis, since SVG text does not wrap.
std::string shortName(const std::string& text) {
    if (text.size() <= kLegendChars) return text;
    size_t end = kLegendChars - 1;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end) + "\xE2\x80\xA6";
}

const char* buttonClass(EventKind kind) {
    switch (kind) {
        case EventKind::ButtonDown:
            return "button-down";
        case EventKind::ButtonClick:
            return "button-click";
        default:
            return "button-press";
    }
}

// A button marker centred on (x, y): a hollow square for ButtonDown, a filled circle for
// ButtonClick, a filled diamond for ButtonPress.
std::string buttonMarker(EventKind kind, double x, double y, const char* cls) {
    std::string attributes = cls ? std::string(" class=\"") + cls + "\"" : std::string();
    switch (kind) {
        case EventKind::ButtonDown:
            return "<rect" + attributes + " x=\"" + number(x - 4) + "\" y=\"" + number(y - 4) +
                   "\" width=\"8\" height=\"8\" fill=\"none\" stroke=\"#000000\" "
                   "stroke-width=\"1.5\"/>\n";
        case EventKind::ButtonClick:
            return "<circle" + attributes + " cx=\"" + number(x) + "\" cy=\"" + number(y) +
                   "\" r=\"4\" fill=\"#f5b800\" stroke=\"#000000\"/>\n";
        default:
            return "<polygon" + attributes + " points=\"" + number(x) + "," + number(y - 6) + " " +
                   number(x + 6) + "," + number(y) + " " + number(x) + "," + number(y + 6) + " " +
                   number(x - 6) + "," + number(y) + "\" fill=\"#e4572e\" stroke=\"#000000\"/>\n";
    }
}

// An arrowhead with its tip `length` ahead of (x, y) in the direction (dx, dy) (a unit vector).
std::string arrowHead(double x, double y, double dx, double dy, const std::string& attributes) {
    constexpr double kHalfLength = 7, kHalfWidth = 5;
    double tipX = x + dx * kHalfLength, tipY = y + dy * kHalfLength;
    double baseX = x - dx * kHalfLength, baseY = y - dy * kHalfLength;
    return "<polygon" + attributes + " points=\"" + number(tipX) + "," + number(tipY) + " " +
           number(baseX - dy * kHalfWidth) + "," + number(baseY + dx * kHalfWidth) + " " +
           number(baseX + dy * kHalfWidth) + "," + number(baseY - dx * kHalfWidth) + "\"/>\n";
}

struct Pixel {
    double x, y;
};

// The middle of a polyline by length, and the direction of travel there; false when the
// line has no length worth an arrow.
bool middleOf(const std::vector<Pixel>& line, Pixel& middle, double& dx, double& dy) {
    double total = 0;
    for (size_t i = 1; i < line.size(); ++i) {
        total += std::hypot(line[i].x - line[i - 1].x, line[i].y - line[i - 1].y);
    }
    if (total < 4) return false;
    double left = total / 2;
    for (size_t i = 1; i < line.size(); ++i) {
        double ex = line[i].x - line[i - 1].x, ey = line[i].y - line[i - 1].y;
        double length = std::hypot(ex, ey);
        if (length <= 0) continue;
        if (left <= length || i + 1 == line.size()) {
            double t = std::min(left / length, 1.0);
            middle = {line[i - 1].x + ex * t, line[i - 1].y + ey * t};
            dx = ex / length, dy = ey / length;
            return true;
        }
        left -= length;
    }
    return false;
}

}  // namespace

bool writeSvg(FILE* file, const SessionLog& log, Plane plane, const SessionStart& session) {
    Axes axes = axesOf(plane);
    Projection projection(log, axes);
    const std::string unit = xmlText(session.unit);
    std::string out;
    out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    out += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + number(kWidth) + "\" height=\"" +
           number(kHeight) + "\" viewBox=\"0 0 " + number(kWidth) + " " + number(kHeight) + "\">\n";
    out += "<title>Measurement session, plane " + std::string(planeName(plane)) + "</title>\n";
    out += "<rect x=\"0\" y=\"0\" width=\"" + number(kWidth) + "\" height=\"" + number(kHeight) +
           "\" fill=\"white\"/>\n";
    out += "<rect x=\"" + number(kMargin / 2) + "\" y=\"" + number(kMargin / 2) + "\" width=\"" +
           number(kPlotRight - kMargin) + "\" height=\"" + number(kPlotBottom - kMargin) +
           "\" fill=\"none\" stroke=\"#cccccc\"/>\n";

    out += "<g id=\"tracked\" fill=\"#888888\">\n";
    for (const Point3& p : log.trackPoints()) {
        if (!projection.usable(p)) continue;
        out += "<circle class=\"track\" cx=\"" + number(projection.x(p)) + "\" cy=\"" +
               number(projection.y(p)) + "\" r=\"1.5\"/>\n";
    }
    out += "</g>\n";

    // Strokes: the line, a ring at its first point, an arrow at its middle.
    out +=
        "<g id=\"strokes\" fill=\"none\" stroke-width=\"2\" stroke-linecap=\"round\" "
        "stroke-linejoin=\"round\">\n";
    const std::vector<Stroke>& strokes = log.strokes();
    bool anyArrow = false;
    for (size_t s = 0; s < strokes.size(); ++s) {
        const std::string id = "stroke-" + std::to_string(s + 1);
        const char* color = kColors[s % kColorCount];
        std::vector<Pixel> line;
        std::string d;
        for (const Point3& p : strokes[s].points) {
            if (!projection.usable(p)) continue;
            line.push_back({projection.x(p), projection.y(p)});
            d += (d.empty() ? "M" : " L") + number(line.back().x) + " " + number(line.back().y);
        }
        // A stroke of one point: a zero-length segment, which round caps draw as a dot.
        bool single = !line.empty() && strokes[s].points.size() == 1;
        if (single) d += " L" + number(line.back().x) + " " + number(line.back().y);
        out += "<path class=\"stroke\" id=\"" + id + "\" stroke=\"" + color +
               (single ? "\" stroke-width=\"7" : "") + "\" d=\"" + d + "\"/>\n";
        if (line.empty()) continue;
        out += "<circle class=\"stroke-start\" id=\"" + id + "-start\" cx=\"" +
               number(line.front().x) + "\" cy=\"" + number(line.front().y) +
               "\" r=\"6\" stroke=\"" + color + "\" stroke-width=\"1.5\"/>\n";
        Pixel middle;
        double dx, dy;
        if (middleOf(line, middle, dx, dy)) {
            anyArrow = true;
            out += arrowHead(middle.x, middle.y, dx, dy,
                             " class=\"stroke-arrow\" id=\"" + id + "-arrow\" fill=\"" + color +
                                 "\" stroke=\"none\"");
        }
    }
    out += "</g>\n";

    // Button events where the probe was.
    out += "<g id=\"buttons\">\n";
    for (const ButtonMark& mark : log.buttonMarks()) {
        if (!projection.usable(mark.position)) continue;
        out += buttonMarker(mark.kind, projection.x(mark.position), projection.y(mark.position),
                            buttonClass(mark.kind));
    }
    out += "</g>\n";

    // Under the plot: the plane's axes and the scale bar.
    constexpr double kAxesX = 30, kAxesY = 635, kAxisLength = 26;
    out += "<g id=\"axes\" stroke=\"#000000\" stroke-width=\"1.2\" " + std::string(kFont) + ">\n";
    out += "<line class=\"axis\" id=\"axis-horizontal\" x1=\"" + number(kAxesX) + "\" y1=\"" +
           number(kAxesY) + "\" x2=\"" + number(kAxesX + kAxisLength) + "\" y2=\"" +
           number(kAxesY) + "\"/>\n";
    out += arrowHead(kAxesX + kAxisLength, kAxesY, 1, 0, " stroke=\"none\" fill=\"#000000\"");
    out += "<line class=\"axis\" id=\"axis-vertical\" x1=\"" + number(kAxesX) + "\" y1=\"" +
           number(kAxesY) + "\" x2=\"" + number(kAxesX) + "\" y2=\"" +
           number(kAxesY - kAxisLength) + "\"/>\n";
    out += arrowHead(kAxesX, kAxesY - kAxisLength, 0, -1, " stroke=\"none\" fill=\"#000000\"");
    out += "<text class=\"axis-label\" x=\"" + number(kAxesX + kAxisLength + 10) + "\" y=\"" +
           number(kAxesY + 4) + "\" stroke=\"none\">" + axes.names[0] + "</text>\n";
    out += "<text class=\"axis-label\" x=\"" + number(kAxesX - 4) + "\" y=\"" +
           number(kAxesY - kAxisLength - 10) + "\" stroke=\"none\">" + axes.names[1] + "</text>\n";
    out += "</g>\n";
    double barLength = scaleBarLength(projection.scale());
    double barPixels = barLength * projection.scale();
    constexpr double kBarX = 110, kBarY = 632;
    out += "<g id=\"scale-bar\" data-length=\"" + shortNumber(barLength) + "\" data-unit=\"" +
           unit + "\" stroke=\"#000000\" stroke-width=\"2\">\n";
    out += "<line class=\"scale-line\" x1=\"" + number(kBarX) + "\" y1=\"" + number(kBarY) +
           "\" x2=\"" + number(kBarX + barPixels) + "\" y2=\"" + number(kBarY) + "\"/>\n";
    for (double end : {kBarX, kBarX + barPixels}) {
        out += "<line x1=\"" + number(end) + "\" y1=\"" + number(kBarY - 5) + "\" x2=\"" +
               number(end) + "\" y2=\"" + number(kBarY + 5) + "\"/>\n";
    }
    out += "<text class=\"scale-label\" x=\"" + number(kBarX + barPixels + 10) + "\" y=\"" +
           number(kBarY + 4) + "\" stroke=\"none\" " + kFont + ">" + shortNumber(barLength) + " " +
           unit + "</text>\n";
    out += "</g>\n";

    // The title block and the legend, one line of text after the other.
    double y = kMargin + 10;
    auto text = [&out, &y](const std::string& content, const std::string& attributes = "") {
        out += "<text" + attributes + " x=\"" + number(kLegendX) + "\" y=\"" + number(y) + "\" " +
               kFont + ">" + content + "</text>\n";
        y += 18;
    };
    out += "<g id=\"title-block\">\n";
    text("Measurement session", " class=\"title\" font-weight=\"bold\"");
    text("plug-in " + xmlText(shortName(fileNameOf(session.pluginPath))), " id=\"plugin\"");
    // The settings in the summary's words, on two lines: SVG text does not wrap.
    text("<tspan>button mode " + std::to_string(session.buttonMode) + ", detection " +
             std::to_string(session.detect) + ",</tspan><tspan x=\"" + number(kLegendX) +
             "\" dy=\"18\">mouse " + std::to_string(session.mouse) + ", sound " +
             (session.sound ? "on" : "off") + "</tspan>",
         " id=\"settings\"");
    y += 18;
    text("probe: sensor " + std::to_string(session.sensor) + ", ball radius " +
             shortNumber(session.radius) + " " + unit,
         " id=\"probe\"");
    text(session.tracePath.empty() ? std::string("trace: none")
                                   : "trace: " + xmlText(shortName(fileNameOf(session.tracePath))) +
                                         " (" + std::to_string(session.traceSamples) + " samples)",
         " id=\"trace\"");
    text("started " + xmlText(session.startUtc), " id=\"started\"");
    out += "</g>\n";

    y += 8;
    out += "<g id=\"legend\">\n";
    text("Plane " + std::string(planeName(plane)), " font-weight=\"bold\"");
    text(std::string("right: ") + axes.names[0] + ", up: " + axes.names[1] + ", unit " + unit);
    if (projection.any()) {
        text(std::string(axes.names[0]) + " " + legendNumber(projection.minH()) + " .. " +
             legendNumber(projection.maxH()));
        text(std::string(axes.names[1]) + " " + legendNumber(projection.minV()) + " .. " +
             legendNumber(projection.maxV()));
    }
    y += 8;
    auto keyText = [&out, &y](const std::string& content) {
        out += "<text x=\"" + number(kLegendX + 32) + "\" y=\"" + number(y) + "\" " + kFont + ">" +
               content + "</text>\n";
        y += 18;
    };
    for (size_t s = 0; s < strokes.size() && s < kLegendStrokes; ++s) {
        out += "<line x1=\"" + number(kLegendX) + "\" y1=\"" + number(y - 4) + "\" x2=\"" +
               number(kLegendX + 24) + "\" y2=\"" + number(y - 4) + "\" stroke=\"" +
               kColors[s % kColorCount] + "\" stroke-width=\"3\"/>\n";
        keyText("stroke " + std::to_string(s + 1) + ": " + std::to_string(strokes[s].pointCount) +
                (strokes[s].pointCount == 1 ? " point" : " points"));
    }
    if (strokes.size() > kLegendStrokes) {
        text("and " + std::to_string(strokes.size() - kLegendStrokes) + " more strokes");
    }
    if (strokes.empty()) text("no strokes");
    out += "<circle cx=\"" + number(kLegendX + 12) + "\" cy=\"" + number(y - 4) +
           "\" r=\"3\" fill=\"#888888\"/>\n";
    keyText("tracked points: " + std::to_string(log.trackPoints().size()));
    if (!strokes.empty()) {
        out += "<circle cx=\"" + number(kLegendX + 12) + "\" cy=\"" + number(y - 4) +
               "\" r=\"6\" fill=\"none\" stroke=\"#000000\" stroke-width=\"1.5\"/>\n";
        keyText("start of a stroke");
    }
    if (anyArrow) {
        out += arrowHead(kLegendX + 12, y - 4, 1, 0, " fill=\"#000000\"");
        keyText("direction of a stroke");
    }
    struct Key {
        EventKind kind;
        const char* label;
    };
    for (Key key : {Key{EventKind::ButtonDown, "button down"}, Key{EventKind::ButtonClick, "click"},
                    Key{EventKind::ButtonPress, "long press"}}) {
        if (log.count(key.kind) == 0) continue;
        out += buttonMarker(key.kind, kLegendX + 12, y - 4, nullptr);
        keyText(std::string(key.label) + ": " + std::to_string(log.count(key.kind)));
    }
    out += "</g>\n</svg>\n";
    return fwrite(out.data(), 1, out.size(), file) == out.size();
}

}  // namespace harness
