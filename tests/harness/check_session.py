#!/usr/bin/python3
"""Checks what one kvo-harness run left behind: its JSON lines, its summary and its drawing.

  check_session.py --jsonl F --summary F [--svg F --plane P] [--kinds "A B ..."]
                   [--counts "K=N ..."] [--stopped REASON]

--kinds is the expected sequence of kinds with runs of TrackPoint and of StrokePoint collapsed
to one; --counts gives exact numbers of some kinds. The drawing must hold a path per stroke
and a circle per tracked point, every coordinate a finite number on the canvas, and a legend
whose ranges are those of the points in the lines. Prints one line per fault; exit status 1
when there is any.
"""
import argparse
import json
import math
import re
import sys
import xml.etree.ElementTree as ET

KINDS = {"AcquisitionBegin", "TrackPoint", "StrokeBegin", "StrokePoint", "StrokeEnd",
         "ButtonDown", "ButtonClick", "ButtonPress"}
POINT_KINDS = {"TrackPoint", "StrokePoint"}
SVG = "{http://www.w3.org/2000/svg}"
AXES = {"xy": (0, 1), "xz": (0, 2), "yz": (1, 2)}
NUMBER = re.compile(r"-?\d+(\.\d+)?")


def read_events(path, faults):
    events = []
    last_t = -math.inf
    with open(path, encoding="utf-8") as lines:
        for number, line in enumerate(lines, 1):
            where = f"{path}:{number}"
            try:
                event = json.loads(line)
            except ValueError as error:
                faults.append(f"{where}: not JSON: {error}")
                continue
            kind = event.get("kind")
            if kind not in KINDS:
                faults.append(f"{where}: unknown kind {kind!r}")
                continue
            t = event.get("t_ms")
            if not isinstance(t, (int, float)) or t < last_t:
                faults.append(f"{where}: t_ms {t!r} missing or going back")
            else:
                last_t = t
            if kind in POINT_KINDS:
                for field in ("position", "direction"):
                    value = event.get(field)
                    if not (isinstance(value, list) and len(value) == 3 and
                            all(isinstance(v, (int, float)) for v in value)):
                        faults.append(f"{where}: {field} is not three numbers: {value!r}")
            if kind == "ButtonDown" and event.get("value") != 1:
                faults.append(f"{where}: ButtonDown value {event.get('value')!r}, expected 1")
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


def check_svg(path, plane, events, count, faults):
    try:
        root = ET.parse(path).getroot()
    except (ET.ParseError, OSError) as error:
        faults.append(f"{path}: not well-formed XML: {error}")
        return
    paths = root.findall(f".//{SVG}path")
    tracked = [c for c in root.iter(f"{SVG}circle") if c.get("class") == "track"]
    if len(paths) != count["StrokeBegin"]:
        faults.append(f"{len(paths)} <path> in the drawing, {count['StrokeBegin']} strokes")
    if len(tracked) != count["TrackPoint"]:
        faults.append(f"{len(tracked)} tracked circles, {count['TrackPoint']} TrackPoint")

    # Every coordinate is a plain finite number on the canvas.
    width, height = float(root.get("width")), float(root.get("height"))
    for element in root.iter():
        values = [element.get(name) for name in ("x", "y", "cx", "cy", "x1", "y1", "x2", "y2")]
        values += (element.get("d") or "").replace("M", " ").replace("L", " ").split()
        for value in filter(None, values):
            if not NUMBER.fullmatch(value) or not -1 <= float(value) <= max(width, height) + 1:
                faults.append(f"{path}: coordinate {value!r} in <{element.tag[len(SVG):]}>")
                return

    # Tracked points keep their order along both axes (the vertical one upside down), for
    # any pair that lies clearly apart.
    h, v = AXES[plane]
    track = [e["position"] for e in events if e["kind"] == "TrackPoint" and
             all(isinstance(e["position"][i], (int, float)) for i in (h, v))]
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
              all(isinstance(c, (int, float)) for c in e["position"])]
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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--jsonl", required=True)
    parser.add_argument("--summary", required=True)
    parser.add_argument("--svg")
    parser.add_argument("--kinds", default="")
    parser.add_argument("--counts", default="")
    parser.add_argument("--stopped", default="")
    parser.add_argument("--plane", default="xy", choices=sorted(AXES))
    args = parser.parse_args()

    faults = []
    events = read_events(args.jsonl, faults)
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
    with open(args.summary, encoding="utf-8", errors="replace") as file:
        summary = file.read()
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

    if args.svg:
        check_svg(args.svg, args.plane, events, count, faults)

    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
