#!/usr/bin/python3
"""Checks what one kvo-harness run left behind: its JSON lines, its summary and its drawing.

  check_session.py --jsonl F --summary F [--svg F] [--kinds "A B ..."] [--counts "K=N ..."]
                   [--stopped REASON]

--kinds is the expected sequence of kinds with runs of TrackPoint and of StrokePoint collapsed
to one; --counts gives exact numbers of some kinds. Prints one line per fault; exit status 1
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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--jsonl", required=True)
    parser.add_argument("--summary", required=True)
    parser.add_argument("--svg")
    parser.add_argument("--kinds", default="")
    parser.add_argument("--counts", default="")
    parser.add_argument("--stopped", default="")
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
    with open(args.summary, encoding="utf-8", errors="replace") as file:
        summary = file.read()
    for label, expected in (("samples", count["TrackPoint"] + count["StrokePoint"]),
                            ("tracked points", count["TrackPoint"]),
                            ("strokes", count["StrokeBegin"])):
        if summary_value(summary, label) != str(expected):
            faults.append(f"summary {label}: {summary_value(summary, label)}, lines say {expected}")
    duration = summary_value(summary, "duration") or ""
    if args.stopped and f"(stopped: {args.stopped})" not in duration:
        faults.append(f"summary duration: {duration!r}, expected stopped: {args.stopped}")

    if args.svg:
        try:
            root = ET.parse(args.svg).getroot()
        except (ET.ParseError, OSError) as error:
            faults.append(f"{args.svg}: not well-formed XML: {error}")
        else:
            paths = root.findall(f".//{SVG}path")
            tracked = [c for c in root.iter(f"{SVG}circle") if c.get("class") == "track"]
            if len(paths) != count["StrokeBegin"]:
                faults.append(f"{len(paths)} <path> in the drawing, {count['StrokeBegin']} strokes")
            if len(tracked) != count["TrackPoint"]:
                faults.append(f"{len(tracked)} tracked circles, {count['TrackPoint']} TrackPoint")

    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
