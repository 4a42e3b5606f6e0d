#!/usr/bin/env python3
"""Comparisons for the recorder's tests.
  check_recording.py sinks A.jsonl B.jsonl       the sink calls of two sessions are the same
                                                 (each JSON line without its t_ms; the session
                                                 records, which name paths and times, left out)
  check_recording.py rows SOURCE.csv RECORDED.csv
      the recorded trace holds the source trace's rows in order: its samples (a sample equal
      to the one before it collapsed, since the recorder keeps no unchanged record) and its
      button events; times are not compared.
Exit 0 when equal, 1 with the first difference on stdout."""
import json
import sys


def sink_calls(path):
    calls = []
    for line in open(path, encoding="utf-8"):
        record = json.loads(line)
        if record.get("kind") in ("SessionStart", "SessionEnd"):
            continue
        record.pop("t_ms", None)
        calls.append(record)
    return calls


def rows(path, collapse):
    out = []
    header = True
    previous_sample = None
    for line in open(path, encoding="utf-8-sig"):
        text = line.strip()
        if not text or text.startswith("#"):
            continue
        fields = [f.strip() for f in text.split(",")]
        if header and fields[0].lower() == "t_ms":
            header = False
            continue
        header = False
        if len(fields) == 4 and fields[1] == "event":
            out.append(("event", int(fields[2]), int(fields[3])))
            continue
        sample = tuple(float(f) for f in fields[1:7]) + (int(fields[7]), int(fields[8]))
        if collapse and sample == previous_sample:
            continue
        previous_sample = sample
        out.append(("sample",) + sample)
    return out


def first_difference(a, b):
    for n, (x, y) in enumerate(zip(a, b)):
        if x != y:
            return "item %d: %s != %s" % (n + 1, x, y)
    if len(a) != len(b):
        return "%d items != %d items" % (len(a), len(b))
    return None


def main(argv):
    if len(argv) != 4 or argv[1] not in ("sinks", "rows"):
        print(__doc__)
        return 2
    if argv[1] == "sinks":
        difference = first_difference(sink_calls(argv[2]), sink_calls(argv[3]))
    else:
        difference = first_difference(rows(argv[2], True), rows(argv[3], False))
    if difference:
        print(difference)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
