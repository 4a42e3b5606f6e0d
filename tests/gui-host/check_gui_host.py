#!/usr/bin/python3
"""Checks one automatic run of the window host (examples/gui-host) against what the trace
must give: the report's count of each sink call equals the golden file's, nothing came after
MeasureStop or was lost, and the picture the host saved shows the points where the trace puts
them: near each point's pixel (through the plan view the host reported) something is drawn,
and away from every point the plot is still background.

  check_gui_host.py REPORT GOLDEN.jsonl BMP
  check_gui_host.py REPORT --close
      a run closed while measuring: stopped, disconnected and unloaded, with no call after
      the stop and at least one point drawn
  check_gui_host.py REPORT --feed N BMP
      a run whose sink was called N times by the host's own thread (--feed): every point
      arrived and is drawn, and the window was repainted at most once for every 10 points
      (repaints follow a timer, not the points)

Exit status 1 with a line per problem."""
import json
import math
import struct
import sys

KINDS = ("AcquisitionBegin", "TrackPoint", "StrokeBegin", "StrokePoint", "StrokeEnd",
         "ButtonDown", "ButtonClick", "ButtonPress")
BACKGROUND = (255, 255, 255)
NEAR = 3      # pixels around a point's own where its mark must show
FAR = 10      # pixels from every point beyond which the plot must be background
STEP = 7      # grid of the background samples


def read_report(path):
    report = {}
    for line in open(path, encoding="utf-8", errors="replace"):
        parts = line.split()
        if len(parts) >= 2:
            report.setdefault(parts[0], []).append(parts[1:])
    return report


def value(report, key, index=0):
    return report[key][0][index] if key in report else None


def read_bmp(path):
    data = open(path, "rb").read()
    if data[:2] != b"BM":
        raise ValueError("%s is no BMP" % path)
    offset = struct.unpack_from("<I", data, 10)[0]
    width, height, _, bits = struct.unpack_from("<iiHH", data, 18)
    if bits != 24:
        raise ValueError("%s has %d bits per pixel, not 24" % (path, bits))
    stride = (width * 3 + 3) & ~3

    def pixel(x, y):
        if not (0 <= x < width and 0 <= y < abs(height)):
            return None
        row = abs(height) - 1 - y if height > 0 else y
        b, g, r = data[offset + row * stride + 3 * x: offset + row * stride + 3 * x + 3]
        return (r, g, b)
    return width, abs(height), pixel


def common_problems(report):
    problems = []
    for key, want in (("late_calls", "0"), ("lost", "0"), ("unloaded", "1"), ("start", "0"),
                      ("stop", "0"), ("connect", "0")):
        if value(report, key) != want:
            problems.append("%s is %s, not %s" % (key, value(report, key), want))
    return problems


def drawing_problems(report, positions, bmp):
    problems = []
    try:
        cx, cy, scale, px, py = (float(v) for v in report["view"][0][:5])
        left, top, right, bottom = (int(v) for v in report["plot"][0][:4])
        ox, oy = (int(v) for v in report["bmp_view_origin"][0][:2])
    except (KeyError, ValueError, IndexError):
        return ["the report lacks the view, plot or bmp_view_origin lines"]
    width, height, pixel = read_bmp(bmp)
    near_any = bytearray(width * height)  # 1: within FAR pixels of a point
    for x, y in positions:
        u = int(round(px + (x - cx) * scale)) + ox
        v = int(round(py - (y - cy) * scale)) + oy
        if not (left + ox <= u < right + ox and top + oy <= v < bottom + oy):
            problems.append("point (%g, %g) falls outside the plot, at pixel (%d, %d)" % (x, y, u, v))
            continue
        for b in range(max(0, v - FAR), min(height, v + FAR + 1)):
            near_any[b * width + max(0, u - FAR): b * width + min(width, u + FAR + 1)] = \
                b"\x01" * (min(width, u + FAR + 1) - max(0, u - FAR))
        near = [pixel(u + du, v + dv) for du in range(-NEAR, NEAR + 1)
                for dv in range(-NEAR, NEAR + 1)]
        if all(p == BACKGROUND or p is None for p in near):
            problems.append("nothing drawn at point (%g, %g), pixel (%d, %d)" % (x, y, u, v))
    if len(problems) > 5:
        problems = problems[:5] + ["... %d more" % (len(problems) - 5)]
    # Away from every point the plot must be as an empty one is: background.
    samples = busy = 0
    for v in range(top + oy + 2, bottom + oy - 2, STEP):
        for u in range(left + ox + 2, right + ox - 2, STEP):
            if near_any[v * width + u]:
                continue
            samples += 1
            busy += pixel(u, v) != BACKGROUND
    if samples == 0 or busy > samples // 50:
        problems.append("%d of %d plot pixels away from the points are not background"
                        % (busy, samples))
    print("gui-host drawing: %d points looked up, %d background samples, %d not background"
          % (len(positions), samples, busy))
    return problems


def main(argv):
    if len(argv) == 3 and argv[2] == "--close":
        report = read_report(argv[1])
        problems = common_problems(report)
        if value(report, "closed_while_measuring") != "1":
            problems.append("the window was not closed while measuring")
        if value(report, "disconnect") != "0":
            problems.append("disconnect is %s, not 0" % value(report, "disconnect"))
        if int(value(report, "points") or 0) < 1:
            problems.append("no point arrived before the close")
    elif len(argv) == 5 and argv[2] == "--feed":
        report = read_report(argv[1])
        problems = common_problems(report)
        n = int(argv[3])
        if value(report, "points") != str(n) or \
                [v[1] for v in report.get("count", []) if v[0] == "TrackPoint"] != [str(n)]:
            problems.append("%s points arrived, not %d" % (value(report, "points"), n))
        repaints = int(value(report, "repaints") or 0)
        if not 0 < repaints <= n // 10:
            problems.append("%d repaints for %d points: not throttled" % (repaints, n))
        # The host's spiral (--feed): point i at angle 0.02 i, radius 20 + 0.1 i.
        positions = [((20 + 0.1 * i) * math.cos(0.02 * i), (20 + 0.1 * i) * math.sin(0.02 * i))
                     for i in range(n)]
        problems += drawing_problems(report, positions, argv[4])
        print("gui-host feed: %d points in %s s, %d repaints" % (n, value(report, "feed_seconds"),
                                                                repaints))
    elif len(argv) == 4:
        report = read_report(argv[1])
        problems = common_problems(report)
        calls = [json.loads(line) for line in open(argv[2], encoding="utf-8") if line.strip()]
        for kind in KINDS:
            want = sum(1 for c in calls if c["kind"] == kind)
            got = [v[1] for v in report.get("count", []) if v[0] == kind]
            if got != [str(want)]:
                problems.append("count %s %s, not %d" % (kind, got[0] if got else "missing", want))
        positions = [c["position"][:2] for c in calls if "position" in c]
        problems += drawing_problems(report, positions, argv[3])
    else:
        print(__doc__, file=sys.stderr)
        return 2
    for p in problems:
        print("FAIL gui-host: %s" % p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
