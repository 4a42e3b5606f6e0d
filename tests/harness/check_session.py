#!/usr/bin/python3
"""Checks what one kvo-harness run left behind: its JSON lines, its summary and its drawing.

  check_session.py --jsonl F --summary F [--svg F --plane P] [--kinds "A B ..."]
                   [--counts "K=N ..."] [--stopped REASON] [--unit NAME] [--arm-dir NAME]
                   [--arm-version M.N.B] [--plugin-version V|null]

--kinds is the expected sequence of kinds with runs of TrackPoint and of StrokePoint collapsed
to one; --counts gives exact numbers of some kinds. The JSON lines must begin with a
SessionStart record (format 2) and end with a SessionEnd record, both agreeing with the
summary and the sink calls between them; stroke calls carry their stroke's number, button
calls the probe position from the first point call on. The drawing must hold a path per
stroke with its start ring and direction arrow, a circle per tracked point, a marker per
button call at its position, a scale bar true to the drawing's scale, the plane's axes, the
session's settings and trace in the title block, every coordinate a finite number on the
canvas, and a legend whose ranges are those of the points in the lines. Prints one line per
fault; exit status 1 when there is any.
"""
import argparse
import datetime
import json
import math
import re
import sys
import xml.etree.ElementTree as ET

KINDS = {"AcquisitionBegin", "TrackPoint", "StrokeBegin", "StrokePoint", "StrokeEnd",
         "ButtonDown", "ButtonClick", "ButtonPress"}
POINT_KINDS = {"TrackPoint", "StrokePoint"}
STROKE_KINDS = {"StrokeBegin", "StrokePoint", "StrokeEnd"}
BUTTON_KINDS = {"ButtonDown", "ButtonClick", "ButtonPress"}
KIND_ORDER = ["AcquisitionBegin", "TrackPoint", "StrokeBegin", "StrokePoint", "StrokeEnd",
              "ButtonDown", "ButtonClick", "ButtonPress"]
BUTTON_CLASSES = {"ButtonDown": "button-down", "ButtonClick": "button-click",
                  "ButtonPress": "button-press"}
SVG = "{http://www.w3.org/2000/svg}"
AXES = {"xy": (0, 1), "xz": (0, 2), "yz": (1, 2)}
NUMBER = re.compile(r"-?\d+(\.\d+)?")


def as_harness_text(data):
    """Bytes read as the harness turns text into UTF-8: valid UTF-8 as it is, each piece of
    invalid UTF-8 as U+FFFD (the pieces Python's own decoder replaces)."""
    return data.decode("utf-8", errors="replace")


def is_number(value):
    return isinstance(value, (int, float)) and not isinstance(value, bool)


def is_triple(value):
    return isinstance(value, list) and len(value) == 3 and all(is_number(v) for v in value)


def read_lines(path, faults):
    """The JSON lines: (SessionStart record, sink calls, SessionEnd record)."""
    records = []
    with open(path, "rb") as lines:
        for number, line in enumerate(lines, 1):
            try:
                record = json.loads(line.decode("utf-8"))
            except UnicodeDecodeError as error:
                faults.append(f"{path}:{number}: not UTF-8: {error}")
                continue
            except ValueError as error:
                faults.append(f"{path}:{number}: not JSON: {error}")
                continue
            if not isinstance(record, dict):
                faults.append(f"{path}:{number}: not an object")
                continue
            record["_line"] = number
            records.append(record)
    start = records.pop(0) if records and records[0].get("kind") == "SessionStart" else None
    end = records.pop() if records and records[-1].get("kind") == "SessionEnd" else None
    if start is None:
        faults.append(f"{path}: the first line is no SessionStart record")
    if end is None:
        faults.append(f"{path}: the last line is no SessionEnd record")
    return start, check_events(path, records, faults), end


def check_events(path, records, faults):
    events = []
    last_t = -math.inf
    stroke = 0         # strokes begun so far
    open_stroke = None
    seen_point = False
    for event in records:
        where = f"{path}:{event['_line']}"
        kind = event.get("kind")
        if kind not in KINDS:
            faults.append(f"{where}: unknown kind {kind!r} among the sink calls")
            continue
        t = event.get("t_ms")
        if not is_number(t) or t < last_t:
            faults.append(f"{where}: t_ms {t!r} missing or going back")
        else:
            last_t = t
        if kind in POINT_KINDS:
            for field in ("position", "direction"):
                value = event.get(field)
                if not (isinstance(value, list) and len(value) == 3 and
                        all(v is None or is_number(v) for v in value)):
                    faults.append(f"{where}: {field} is not three numbers: {value!r}")
        if kind == "ButtonDown" and event.get("value") != 1:
            faults.append(f"{where}: ButtonDown value {event.get('value')!r}, expected 1")

        # Stroke numbers: 1, 2, ... from StrokeBegin on, carried by the stroke's other calls.
        if kind == "StrokeBegin" or (kind == "StrokePoint" and open_stroke is None):
            stroke += 1
            open_stroke = stroke
        expected_stroke = open_stroke
        if kind == "StrokeEnd":
            open_stroke = None
        if kind in STROKE_KINDS and event.get("stroke", "missing") != expected_stroke:
            faults.append(f"{where}: {kind} stroke {event.get('stroke', 'missing')!r}, "
                          f"expected {expected_stroke!r}")
        if kind not in STROKE_KINDS and "stroke" in event:
            faults.append(f"{where}: {kind} carries a stroke number")

        # Button calls carry the position of the last sample once a point call has come.
        if kind in BUTTON_KINDS:
            if seen_point and not is_triple(event.get("position")):
                faults.append(f"{where}: {kind} after a point call without a position: "
                              f"{event.get('position')!r}")
            if not seen_point and "position" in event:
                faults.append(f"{where}: {kind} has a position before any point call")
        seen_point = seen_point or kind in POINT_KINDS
        events.append(event)
    return events


def collapse(kinds):
    out = []
    for kind in kinds:
        if not (out and out[-1] == kind and kind in POINT_KINDS):
            out.append(kind)
    return out


def summary_value(text, label):
    match = re.search(rf"^\s*{re.escape(label)}:\s*(.*?)\s*$", text, re.MULTILINE)
    return match.group(1) if match else None


def check_start(start, summary, args, faults):
    """The SessionStart record against the summary and what the run was given."""
    def fault(text):
        faults.append(f"SessionStart: {text}")

    if start.get("format") != 2:
        fault(f"format {start.get('format')!r}, expected 2")
    stamp = start.get("start_utc")
    try:
        if not re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z", stamp or ""):
            raise ValueError("not YYYY-MM-DDThh:mm:ss.mmmZ")
        when = datetime.datetime.strptime(stamp, "%Y-%m-%dT%H:%M:%S.%fZ").replace(
            tzinfo=datetime.timezone.utc)
        age = datetime.datetime.now(datetime.timezone.utc) - when
        if not datetime.timedelta(seconds=-5) <= age <= datetime.timedelta(minutes=10):
            raise ValueError(f"{age} ago")
    except ValueError as error:
        fault(f"start_utc {stamp!r}: {error}")

    plugin = start.get("plugin") or {}
    path = plugin.get("path") or ""
    if summary_value(summary, "plug-in") != path:
        fault(f"plug-in path {path!r}, summary {summary_value(summary, 'plug-in')!r}")
    expected_version = None if args.plugin_version == "null" else args.plugin_version
    if args.plugin_version and plugin.get("version") != expected_version:
        fault(f"plug-in version {plugin.get('version')!r}, expected {expected_version!r}")

    settings = start.get("settings") or {}
    text = (f"button mode {settings.get('button_mode')}, detection {settings.get('detect')}, "
            f"mouse {settings.get('mouse')}, sound {'on' if settings.get('sound') else 'off'}")
    if not isinstance(settings.get("sound"), bool) or \
            text != summary_value(summary, "settings"):
        fault(f"settings {settings!r}, summary {summary_value(summary, 'settings')!r}")
    probe = start.get("probe") or {}
    match = re.fullmatch(r"sensor (-?\d+), ball radius (\S+)", summary_value(summary, "probe") or "")
    if not match or probe.get("sensor") != int(match.group(1)) or probe.get("third") != 1 or \
            not is_number(probe.get("radius")) or \
            not math.isclose(probe["radius"], float(match.group(2)), rel_tol=1e-5):
        fault(f"probe {probe!r}, summary {summary_value(summary, 'probe')!r}")

    arm = start.get("arm_library") or {}
    arm_path = (arm.get("path") or "").replace("\\", "/").split("/")
    if arm_path[-1].lower() not in ("winrds.so", "winrds.dll") or \
            (args.arm_dir and arm_path[-2:-1] != [args.arm_dir]):
        fault(f"arm library path {arm.get('path')!r}, expected .../{args.arm_dir}/winrds")
    version = arm.get("version") or {}
    shown = f"{version.get('major')}.{version.get('minor')}.{version.get('build')}"
    if args.arm_version and shown != args.arm_version:
        fault(f"arm library version {arm.get('version')!r}, expected {args.arm_version}")

    trace = start.get("trace")
    summary_trace = re.fullmatch(r"(.*) \((\d+) samples, \d+ served\)",
                                 summary_value(summary, "trace") or "")
    expected = {"path": summary_trace.group(1), "samples": int(summary_trace.group(2))} \
        if summary_trace else None
    if trace != expected:
        fault(f"trace {trace!r}, summary says {expected!r}")
    if start.get("unit") != args.unit:
        fault(f"unit {start.get('unit')!r}, expected {args.unit!r}")


def check_end(end, summary, events, faults):
    """The SessionEnd record against the sink calls and the summary."""
    def fault(text):
        faults.append(f"SessionEnd: {text}")

    kinds = [e["kind"] for e in events]
    counts = {kind: kinds.count(kind) for kind in KIND_ORDER}
    if end.get("counts") != counts or list(end.get("counts") or {}) != KIND_ORDER:
        fault(f"counts {end.get('counts')!r}, the lines hold {counts!r}")
    if end.get("sink_calls") != len(events):
        fault(f"sink_calls {end.get('sink_calls')!r}, the lines hold {len(events)}")
    if end.get("points") != counts["TrackPoint"] + counts["StrokePoint"]:
        fault(f"points {end.get('points')!r}")
    if end.get("strokes") != counts["StrokeBegin"]:
        fault(f"strokes {end.get('strokes')!r}, {counts['StrokeBegin']} StrokeBegin")
    strokes = [k for k in kinds if k in STROKE_KINDS]
    still_open = bool(strokes) and strokes[-1] != "StrokeEnd"
    if end.get("stroke_open") is not still_open:
        fault(f"stroke_open {end.get('stroke_open')!r}, the lines say {still_open}")
    duration = re.fullmatch(r"(\S+) s \(stopped: (.*)\)", summary_value(summary, "duration") or "")
    if not duration or end.get("stopped") != duration.group(2):
        fault(f"stopped {end.get('stopped')!r}, summary {summary_value(summary, 'duration')!r}")
    elif not is_number(end.get("duration_ms")) or \
            abs(end["duration_ms"] - float(duration.group(1)) * 1000) > 1.5:
        fault(f"duration_ms {end.get('duration_ms')!r}, summary {duration.group(1)} s")
    elif events and is_number(events[-1].get("t_ms")) and end["duration_ms"] < events[-1]["t_ms"]:
        fault(f"duration_ms {end['duration_ms']} before the last call ({events[-1]['t_ms']})")


def floats(text):
    return [float(v) for v in re.split(r"[\s,]+", (text or "").strip()) if v]


def path_points(d):
    values = floats((d or "").replace("M", " ").replace("L", " "))
    return list(zip(values[0::2], values[1::2]))


def fit_projection(pairs):
    """Pixels per unit and the offsets of x = ox + s*h, y = oy - s*v, from (h, v, px, py)
    pairs; None when the points do not span enough to tell."""
    best = None
    for a in pairs:
        for b in pairs[-1:] + pairs[:1]:
            # In halves, which cannot overflow for coordinates up to the largest double.
            half_units = math.hypot(b[0] / 2 - a[0] / 2, b[1] / 2 - a[1] / 2)
            pixels = math.hypot(b[2] - a[2], b[3] - a[3])
            if pixels > 50 and half_units > 0 and (best is None or pixels > best[1]):
                best = (pixels / 2 / half_units, pixels, a)
    if best is None:
        return None
    s, _, (h, v, px, py) = best
    return s, px - s * h, py + s * v


def as_xml_text(text):
    """Text as the harness writes it into XML: what XML 1.0 cannot hold (control characters
    other than tab, LF and CR, U+FFFE, U+FFFF) as U+FFFD."""
    return re.sub("[\x00-\x08\x0b\x0c\x0e-\x1f\ufffe\uffff]", "\ufffd", text)


def check_svg(path, plane, events, count, start, summary, unit, faults):
    unit = as_xml_text(unit)
    try:
        root = ET.parse(path).getroot()
    except (ET.ParseError, OSError) as error:
        faults.append(f"{path}: not well-formed XML: {error}")
        return
    by_class = lambda tag, cls: [e for e in root.iter(f"{SVG}{tag}") if e.get("class") == cls]
    by_id = {e.get("id"): e for e in root.iter() if e.get("id")}
    paths = by_class("path", "stroke")
    tracked = by_class("circle", "track")
    if len(paths) != count["StrokeBegin"]:
        faults.append(f"{len(paths)} stroke paths in the drawing, {count['StrokeBegin']} strokes")
    if len(tracked) != count["TrackPoint"]:
        faults.append(f"{len(tracked)} tracked circles, {count['TrackPoint']} TrackPoint")

    # Every coordinate is a plain finite number on the canvas.
    width, height = float(root.get("width")), float(root.get("height"))
    for element in root.iter():
        values = [element.get(name) for name in ("x", "y", "cx", "cy", "x1", "y1", "x2", "y2")]
        values += (element.get("d") or "").replace("M", " ").replace("L", " ").split()
        values += re.split(r"[\s,]+", element.get("points") or "")
        for value in filter(None, values):
            if not NUMBER.fullmatch(value) or not -1 <= float(value) <= max(width, height) + 1:
                faults.append(f"{path}: coordinate {value!r} in <{element.tag[len(SVG):]}>")
                return

    # Tracked points keep their order along both axes (the vertical one upside down), for
    # any pair that lies clearly apart.
    h, v = AXES[plane]
    usable = lambda p: isinstance(p, list) and all(is_number(p[i]) for i in (h, v))
    track = [e["position"] for e in events if e["kind"] == "TrackPoint" and usable(e["position"])]
    if len(track) == len(tracked) and track:
        for index, sign, attribute in ((h, 1, "cx"), (v, -1, "cy")):
            values = [p[index] for p in track]
            half_span = max(values) / 2 - min(values) / 2
            drawn = [float(c.get(attribute)) for c in tracked]
            for i in range(len(values)):
                for j in range(i + 1, len(values)):
                    apart = values[j] / 2 - values[i] / 2
                    if abs(apart) > half_span / 100 and (drawn[j] - drawn[i]) * sign * apart <= 0:
                        faults.append(f"{path}: tracked points {i + 1} and {j + 1} drawn out of "
                                      f"order along {attribute}")
                        break
                else:
                    continue
                break

    # The legend's ranges are those of the points, in full (not cut, not rounded away).
    points = [e["position"] for e in events if e["kind"] in POINT_KINDS and
              all(is_number(c) for c in e["position"])]
    texts = [t.text or "" for t in root.iter(f"{SVG}text")]
    for axis, index in ((plane[0], h), (plane[1], v)):
        line = next((t for t in texts if t.startswith(axis + " ")), None)
        if not points:
            continue
        match = re.fullmatch(rf"{axis} (\S+) \.\. (\S+)", line or "")
        if not match:
            faults.append(f"legend range of {axis}: {line!r}")
            continue
        expected = (min(p[index] for p in points), max(p[index] for p in points))
        for shown, actual in zip(map(float, match.groups()), expected):
            if not math.isclose(shown, actual, rel_tol=1e-5, abs_tol=0.006):
                faults.append(f"legend range of {axis}: {line!r}, points span {expected}")
                break

    # The drawing's scale, from the tracked points and the points of the strokes.
    pairs = [(p[h], p[v], float(c.get("cx")), float(c.get("cy"))) for p, c in zip(track, tracked)]
    strokes = []  # the drawn points of each stroke, and the positions behind them
    for number, element in enumerate(paths, 1):
        drawn = path_points(element.get("d"))
        taken = [e["position"] for e in events if e["kind"] == "StrokePoint" and
                 e.get("stroke") == number and usable(e["position"])]
        if len(taken) == 1 and len(drawn) == 2:
            drawn = drawn[:1]  # a dot: one point drawn twice
        strokes.append(drawn)
        if len(drawn) == len(taken):
            pairs += [(p[h], p[v], x, y) for p, (x, y) in zip(taken, drawn)]
    projection = fit_projection(pairs) if len(track) == len(tracked) else None

    # Each stroke: a ring on its first point, and an arrow on the line pointing the way it
    # was drawn (from the segment it sits on towards the later point).
    for number, drawn in enumerate(strokes, 1):
        ring = by_id.get(f"stroke-{number}-start")
        if not drawn:
            continue
        if ring is None or ring.get("class") != "stroke-start" or \
                math.dist((float(ring.get("cx")), float(ring.get("cy"))), drawn[0]) > 0.02:
            faults.append(f"stroke {number}: no start ring on its first point {drawn[0]}")
        length = sum(math.dist(a, b) for a, b in zip(drawn, drawn[1:]))
        arrow = by_id.get(f"stroke-{number}-arrow")
        if arrow is None:
            if length >= 5:
                faults.append(f"stroke {number}: {length:.1f} px long but without an arrow")
            continue
        corners = floats(arrow.get("points"))
        tip, base = corners[0:2], ((corners[2] + corners[4]) / 2, (corners[3] + corners[5]) / 2)
        centre = ((tip[0] + base[0]) / 2, (tip[1] + base[1]) / 2)
        # Where the line passes the arrow more than once (a line drawn back over itself), one
        # of those segments must run the arrow's way.
        under = [(a, b) for a, b in zip(drawn, drawn[1:])
                 if a != b and segment_distance(centre, a, b) <= 0.5]
        if arrow.get("class") != "stroke-arrow" or not under:
            faults.append(f"stroke {number}: the arrow at {centre} is not on the line")
            continue
        if all((tip[0] - base[0]) * (bx - ax) + (tip[1] - base[1]) * (by - ay) <= 0
               for (ax, ay), (bx, by) in under):
            faults.append(f"stroke {number}: the arrow points against the direction of travel")

    # Button calls with a position: one marker of the call's kind each, centred on it.
    for kind, cls in BUTTON_CLASSES.items():
        taken = [e["position"] for e in events if e["kind"] == kind and usable(e.get("position"))]
        markers = [m for m in root.iter() if m.get("class") == cls]
        if len(markers) != len(taken):
            faults.append(f"{len(markers)} {cls} markers, {len(taken)} {kind} with a position")
            continue
        if projection is None:
            continue
        s, ox, oy = projection
        for position, marker in zip(taken, markers):
            if marker.tag == f"{SVG}rect":
                centre = (float(marker.get("x")) + float(marker.get("width")) / 2,
                          float(marker.get("y")) + float(marker.get("height")) / 2)
            elif marker.tag == f"{SVG}circle":
                centre = (float(marker.get("cx")), float(marker.get("cy")))
            else:
                corners = floats(marker.get("points"))
                centre = (sum(corners[0::2]) / len(corners[0::2]),
                          sum(corners[1::2]) / len(corners[1::2]))
            expected = (ox + s * position[h], oy - s * position[v])
            if math.dist(centre, expected) > 0.5:
                faults.append(f"{kind} at {position}: marker at {centre}, expected {expected}")
    kinds_of_markers = {e.tag[len(SVG):] for e in root.iter() if e.get("class") in
                        BUTTON_CLASSES.values()}
    if len(kinds_of_markers) != len({e.get("class") for e in root.iter()} &
                                    set(BUTTON_CLASSES.values())):
        faults.append(f"button markers of different kinds share a shape: {kinds_of_markers}")

    # The scale bar: a length of 1, 2 or 5 times a power of ten in the unit, drawn to scale.
    bar = by_id.get("scale-bar")
    line = next((e for e in bar.iter(f"{SVG}line") if e.get("class") == "scale-line"), None) \
        if bar is not None else None
    label = next((e for e in bar.iter(f"{SVG}text") if e.get("class") == "scale-label"), None) \
        if bar is not None else None
    if line is None or label is None:
        faults.append("no scale bar with a scale-line and a scale-label")
    else:
        length = float(bar.get("data-length"))
        drawn = abs(float(line.get("x2")) - float(line.get("x1")))
        mantissa = length / 10 ** math.floor(math.log10(length))
        if bar.get("data-unit") != unit or label.text != f"{bar.get('data-length')} {unit}":
            faults.append(f"scale bar {label.text!r}, unit {bar.get('data-unit')!r}, "
                          f"expected {unit!r}")
        if not any(math.isclose(mantissa, m, rel_tol=1e-6) for m in (1, 2, 5)) or \
                not 20 <= drawn <= 121:
            faults.append(f"scale bar of {length} drawn {drawn} px long")
        if projection and not math.isclose(drawn, length * projection[0], rel_tol=0.01):
            faults.append(f"scale bar of {length} {unit} drawn {drawn} px long; the drawing "
                          f"has {projection[0]} px per {unit}")
    labels = [t.text for t in root.iter(f"{SVG}text") if t.get("class") == "axis-label"]
    if labels != [plane[0], plane[1]]:
        faults.append(f"axis labels {labels!r}, expected {[plane[0], plane[1]]}")

    # The title block: the settings in the summary's words, the probe, the trace.
    def text_of(name):
        element = by_id.get(name)
        return " ".join(t.strip() for t in element.itertext()) if element is not None else None
    if text_of("settings") != summary_value(summary, "settings"):
        faults.append(f"title block settings {text_of('settings')!r}, summary "
                      f"{summary_value(summary, 'settings')!r}")
    probe = start.get("probe") or {}
    if not re.fullmatch(rf"probe: sensor {probe.get('sensor')}, ball radius \S+ "
                        rf"{re.escape(unit)}", text_of("probe") or ""):
        faults.append(f"title block probe {text_of('probe')!r}")
    trace = start.get("trace")
    name = re.split(r"[/\\]", trace["path"])[-1] if trace else None
    expected = f"trace: {name} ({trace['samples']} samples)" if trace else "trace: none"
    shown = text_of("trace") or ""
    if shown.endswith("\N{HORIZONTAL ELLIPSIS} (" + expected.rpartition(" (")[2]):
        cut = shown.rpartition(" (")[0][:-1]  # a long name, cut
        shown = expected if expected.startswith(cut) else shown
    if shown != expected:
        faults.append(f"title block trace {shown!r}, expected {expected!r}")


def segment_distance(p, a, b):
    (px, py), (ax, ay), (bx, by) = p, a, b
    length = (bx - ax) ** 2 + (by - ay) ** 2
    t = 0 if length == 0 else max(0, min(1, ((px - ax) * (bx - ax) + (py - ay) * (by - ay)) / length))
    return math.hypot(px - (ax + t * (bx - ax)), py - (ay + t * (by - ay)))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--jsonl", required=True)
    parser.add_argument("--summary", required=True)
    parser.add_argument("--svg")
    parser.add_argument("--kinds", default="")
    parser.add_argument("--counts", default="")
    parser.add_argument("--stopped", default="")
    parser.add_argument("--plane", default="xy", choices=sorted(AXES))
    parser.add_argument("--unit", default="mm")
    parser.add_argument("--arm-dir", default="")
    parser.add_argument("--arm-version", default="")
    parser.add_argument("--plugin-version", default="")
    args = parser.parse_args()

    faults = []
    start, events, end = read_lines(args.jsonl, faults)
    kinds = [e["kind"] for e in events]
    count = {kind: kinds.count(kind) for kind in KINDS}

    if kinds[:1] != ["AcquisitionBegin"] or count["AcquisitionBegin"] != 1:
        faults.append("AcquisitionBegin is not the first and only one")
    if args.kinds and collapse(kinds) != args.kinds.split():
        faults.append(f"kinds:    {' '.join(collapse(kinds))}\nexpected: {args.kinds}")
    for item in args.counts.split():
        kind, expected = item.split("=")
        if count.get(kind) != int(expected):
            faults.append(f"{count.get(kind)} {kind}, expected {expected}")

    # The summary must agree with the lines: nothing lost between the sink and the file.
    # "points" are the points delivered to the sink; "samples" only ever counts the trace.
    with open(args.summary, "rb") as file:
        summary = as_harness_text(file.read())
    for label, expected in (("points", count["TrackPoint"] + count["StrokePoint"]),
                            ("tracked points", count["TrackPoint"]),
                            ("strokes", count["StrokeBegin"])):
        if summary_value(summary, label) != str(expected):
            faults.append(f"summary {label}: {summary_value(summary, label)}, lines say {expected}")
    if summary_value(summary, "samples") is not None:
        faults.append("summary: a line 'samples' (points are called points)")
    trace = summary_value(summary, "trace")
    if trace is not None and not re.search(r"\((\d+) samples, (\d+) served\)$", trace):
        faults.append(f"summary trace: {trace!r}, expected '(N samples, M served)'")
    duration = summary_value(summary, "duration") or ""
    if args.stopped and f"(stopped: {args.stopped})" not in duration:
        faults.append(f"summary duration: {duration!r}, expected stopped: {args.stopped}")

    if start:
        check_start(start, summary, args, faults)
    if end:
        check_end(end, summary, events, faults)
    if args.svg:
        check_svg(args.svg, args.plane, events, count, start or {}, summary, args.unit, faults)

    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
