#!/usr/bin/python3
"""Compares the sink calls of a kvo-harness session with a golden file, or writes one.

  compare_golden.py GOLDEN SESSION.jsonl           compare; exit status 1 on a difference
  compare_golden.py --write GOLDEN SESSION.jsonl   make GOLDEN from the session

A golden file holds the session's sink calls as JSON lines in the harness's own format,
without the session records (SessionStart, SessionEnd) and without t_ms, the one field that
changes from run to run. Numbers are compared as the harness printed them, character for
character ("1" and "1.0" differ, as do "0.1" and "0.10000000000000001"), so a change in how
a number is printed shows as a difference. The first difference is printed with its line
numbers, the call's kind and the fields that differ.
"""
import json
import sys

SESSION_RECORDS = ("SessionStart", "SessionEnd")


class Number(str):
    """A number kept as the text it was written as."""


def parse(line):
    return json.loads(line, parse_int=Number, parse_float=Number, parse_constant=Number,
                      object_pairs_hook=list)


def text(value):
    """The value written back in the harness's way: no spaces, fields in their order."""
    if isinstance(value, Number):
        return str(value)
    if isinstance(value, list) and all(isinstance(p, tuple) for p in value) and value:
        return "{" + ",".join(json.dumps(k, ensure_ascii=False) + ":" + text(v)
                              for k, v in value) + "}"
    if isinstance(value, list):
        return "[" + ",".join(text(v) for v in value) + "]"
    return json.dumps(value, ensure_ascii=False)


def sink_calls(path):
    """(line number, the call's text without t_ms, its fields) of each sink call."""
    calls = []
    with open(path, "rb") as lines:
        for number, line in enumerate(lines, 1):
            if not line.strip():
                continue
            try:
                fields = parse(line.decode("utf-8"))
            except UnicodeDecodeError as error:
                raise SystemExit(f"{path}:{number}: not UTF-8: {error}")
            except ValueError as error:
                raise SystemExit(f"{path}:{number}: not a JSON object: {error}")
            if not isinstance(fields, list) or (fields and not isinstance(fields[0], tuple)):
                raise SystemExit(f"{path}:{number}: not a JSON object")
            fields = [(k, v) for k, v in fields if k != "t_ms"]
            if dict(fields).get("kind") in SESSION_RECORDS:
                continue
            calls.append((number, text(fields) if fields else "{}", dict(fields)))
    return calls


def describe(golden, actual):
    """The fields in which two calls differ, one per line."""
    out = []
    for name in list(golden) + [n for n in actual if n not in golden]:
        if name not in actual:
            out.append(f"  {name}: expected {text(golden[name])}, missing")
        elif name not in golden:
            out.append(f"  {name}: not expected, got {text(actual[name])}")
        elif text(golden[name]) != text(actual[name]):
            out.append(f"  {name}: expected {text(golden[name])}, got {text(actual[name])}")
    if not out:
        out.append("  the same fields in another order")
    return "\n".join(out)


def compare(golden_path, session_path):
    golden = sink_calls(golden_path)
    actual = sink_calls(session_path)
    for index, (want, got) in enumerate(zip(golden, actual)):
        if want[1] != got[1]:
            print(f"sink call {index + 1} differs ({golden_path}:{want[0]}, "
                  f"{session_path}:{got[0]}), a {want[2].get('kind')} in the golden file:")
            print(describe(want[2], got[2]))
            print(f"  expected: {want[1]}\n  got:      {got[1]}")
            return 1
    if len(golden) != len(actual):
        shorter, longer, name = (actual, golden, "missing") if len(actual) < len(golden) else \
            (golden, actual, "not expected")
        extra = longer[len(shorter)]
        print(f"{len(actual)} sink calls, the golden file has {len(golden)}; from call "
              f"{len(shorter) + 1} on {name}, the first: {extra[1]}")
        return 1
    return 0


def main(argv):
    if len(argv) == 4 and argv[1] == "--write":
        calls = sink_calls(argv[3])
        with open(argv[2], "w", encoding="utf-8", newline="\n") as out:
            out.writelines(call[1] + "\n" for call in calls)
        return 0
    if len(argv) == 3:
        return compare(argv[1], argv[2])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
