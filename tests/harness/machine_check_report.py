#!/usr/bin/python3
"""Checks one `kvo-harness --machine-check` run: its JSON report, or its text output.

  machine_check_report.py --json F --status N --mode native|wine|wine64 --exit N
                          --arm found|not-found --bridge not-used|started|not-started
                          [--bridge-error TEXT]
                          [--signature NAME=STATE ...] [--program-files NAME=yes|no ...]
  machine_check_report.py --text F --status N --mode M --exit N

--status: the exit code the run ended with. --bridge-error: a text the reason a bridge did not
start must hold (without it, any reason but none). --signature: the signature state the files
whose path ends with NAME (a file name, or FOLDER/NAME) must have; "signed" accepts "signed
(valid)" and "signed, not trusted" (the trust a chain gets differs between Windows and Wine),
and "signed, not trusted:0x80096010" asks for that code too. --program-files: whether those
files are found under Program Files. Prints one line per fault; exit status 1 when there is
any.
"""
import argparse
import json
import sys

SIGNATURES = ("signed (valid)", "signed, not trusted", "not signed", "not checked")
NUMBER = (int, float)


def states_for(mode):
    return ["no window"] if mode == "native" else ["shown", "minimized", "covered"]


def typed(record, fields, where, faults):
    """Each field present with one of its types (None allowed where listed)."""
    for name, types in fields.items():
        if name not in record:
            faults.append(f"{where}: no field {name!r}")
        elif not isinstance(record[name], types) or (
                isinstance(record[name], bool) and bool not in types):
            faults.append(f"{where}.{name}: {record[name]!r} is not {types}")


def check_pauses(pauses, mode, faults):
    typed(pauses, {"designed_ms": NUMBER, "seconds_per_state": NUMBER, "rate_basis": str,
                   "states": list}, "pauses", faults)
    if pauses.get("designed_ms") != 1:
        faults.append(f"pauses.designed_ms {pauses.get('designed_ms')!r}, expected 1")
    names = [state.get("name") for state in pauses.get("states", [])]
    if names != states_for(mode):
        faults.append(f"window states {names}, expected {states_for(mode)}")
    for state in pauses.get("states", []):
        where = f"pauses.states[{state.get('name')!r}]"
        typed(state, {"name": str, "reached": (bool,), "how": str, "samples": (int,),
                      "median_ms": NUMBER, "p99_ms": NUMBER, "max_ms": NUMBER,
                      "samples_per_s": NUMBER}, where, faults)
        if state.get("reached") is not True:
            faults.append(f"{where}: the window did not reach the state: {state.get('how')!r}")
        median, p99, top = (state.get(k, 0) for k in ("median_ms", "p99_ms", "max_ms"))
        if not (isinstance(median, NUMBER) and isinstance(p99, NUMBER)
                and isinstance(top, NUMBER)):
            continue
        if not 0 < median <= p99 <= top:
            faults.append(f"{where}: expected 0 < median {median} <= p99 {p99} <= max {top}")
        # A pause of 1 ms cannot end much sooner; a busy machine only makes it longer.
        if median < 0.5:
            faults.append(f"{where}: median {median} ms, shorter than a 1 ms pause can be")
        if not state.get("samples", 0) > 0:
            faults.append(f"{where}: no pauses timed")
        # The rate is 1000 / median, rounded to whole samples per second.
        if median > 0 and abs(state.get("samples_per_s", 0) - 1000 / median) > 1:
            faults.append(f"{where}: samples_per_s {state.get('samples_per_s')} is not "
                          f"1000 / median ({1000 / median:.1f})")
        # The pauses fill the state's time: half of them last the median or longer, and none is
        # shorter than 1 ms.
        seconds = pauses.get("seconds_per_state", 0)
        samples = state.get("samples", 0)
        if isinstance(seconds, NUMBER) and seconds > 0 and not (
                samples * median / 2 <= seconds * 1000 + top and samples <= seconds * 1100):
            faults.append(f"{where}: {samples} pauses of median {median} ms do not fit "
                          f"{seconds} s")


def check_json(args, faults):
    try:
        with open(args.json, encoding="utf-8") as file:
            report = json.loads(file.read())
    except (OSError, ValueError) as error:
        faults.append(f"--machine-check --json: no JSON object: {error}")
        return
    typed(report, {"system": dict, "pauses": dict, "bridge": dict, "signature_method": str,
                   "files": list, "arm_library": dict, "problems": list, "verdict": str,
                   "exit_code": (int,)}, "report", faults)
    windows = args.mode != "native"

    system = report.get("system", {})
    typed(system, {"windows": (bool,), "version": str, "product": (str, type(None)),
                   "display_version": (str, type(None)), "wine": (str, type(None))},
          "system", faults)
    if system.get("windows") is not windows:
        faults.append(f"system.windows {system.get('windows')!r}, expected {windows}")
    if windows:
        typed(system, {"major": (int,), "minor": (int,), "build": (int,)}, "system", faults)
        if not system.get("wine"):
            faults.append(f"system.wine {system.get('wine')!r}: under Wine it names Wine's version")
        if not system.get("major", 0) > 0:
            faults.append(f"system.major {system.get('major')!r}")

    check_pauses(report.get("pauses", {}), args.mode, faults)

    bridge = report.get("bridge", {})
    typed(bridge, {"used": (bool,), "state": str, "path": (str, type(None)),
                   "start_ms": NUMBER + (type(None),), "ended_cleanly": (bool, type(None)),
                   "error": (str, type(None))}, "bridge", faults)
    expected_state = args.bridge.replace("-", " ")
    if bridge.get("state") != expected_state:
        faults.append(f"bridge.state {bridge.get('state')!r}, expected {expected_state!r} "
                      f"({bridge.get('error')!r})")
    if bridge.get("used") is not (args.bridge != "not-used"):
        faults.append(f"bridge.used {bridge.get('used')!r} with state {args.bridge}")
    if args.bridge == "started":
        start = bridge.get("start_ms")
        if not (isinstance(start, NUMBER) and 0 < start < 60000):
            faults.append(f"bridge.start_ms {start!r}, expected a time above 0")
        if bridge.get("ended_cleanly") is not True:
            faults.append(f"bridge.ended_cleanly {bridge.get('ended_cleanly')!r}")
    elif args.bridge == "not-started" and (not bridge.get("error")
                                           or args.bridge_error not in bridge.get("error")):
        faults.append(f"bridge: not started, its reason {bridge.get('error')!r} does not say "
                      f"{args.bridge_error!r}")

    files = report.get("files", [])
    paths = []
    for entry in files:
        where = f"files[{entry.get('path')!r}]"
        typed(entry, {"path": str, "signature": str, "signature_code": (str, type(None)),
                      "signature_text": (str, type(None)), "under_program_files": (bool,),
                      "note": (str, type(None))}, where, faults)
        if entry.get("signature") not in SIGNATURES:
            faults.append(f"{where}: signature {entry.get('signature')!r}")
        if windows and (entry.get("note") is None) != entry.get("under_program_files"):
            faults.append(f"{where}: note {entry.get('note')!r} with under_program_files "
                          f"{entry.get('under_program_files')!r}")
        paths.append("/" + str(entry.get("path", "")).replace("\\", "/").lower())

    def listed(name):
        """The files whose path ends with NAME (a file name, or FOLDER/NAME)."""
        return [entry for entry, path in zip(files, paths) if path.endswith("/" + name.lower())]

    shipped = ["KvoScannerCimcore.dll", "kvo-harness.exe"] if windows else ["kvo-harness"]
    if args.mode == "wine64":
        shipped.append("kvo-arm-bridge.exe")
    for name in shipped:
        if not listed(name):
            faults.append(f"files: {name} is not listed ({paths})")
    for item in args.signature:
        name, wanted = item.split("=", 1)
        wanted, _, code = wanted.partition(":")
        if not listed(name):
            faults.append(f"files: {name} is not listed ({paths})")
        for entry in listed(name):
            got = entry.get("signature")
            ok = got.startswith("signed") if wanted == "signed" else got == wanted
            if not ok or (code and entry.get("signature_code") != code):
                faults.append(f"files: {entry.get('path')} {got!r} "
                              f"({entry.get('signature_code')}, {entry.get('signature_text')!r}),"
                              f" expected {wanted!r} {code}")
    for item in args.program_files:
        name, wanted = item.split("=", 1)
        if not listed(name):
            faults.append(f"files: {name} is not listed ({paths})")
        for entry in listed(name):
            if entry.get("under_program_files") is not (wanted == "yes"):
                faults.append(f"files: {entry.get('path')} under_program_files "
                              f"{entry.get('under_program_files')!r}, expected {wanted}")

    arm = report.get("arm_library", {})
    typed(arm, {"found": (bool,), "path": (str, type(None)), "file": (str, type(None)),
                "reason": (str, type(None))}, "arm_library", faults)
    if arm.get("found") is not (args.arm == "found"):
        faults.append(f"arm_library.found {arm.get('found')!r}, expected {args.arm} "
                      f"({arm.get('reason')!r})")
    if arm.get("found") and not (arm.get("file") and arm.get("path")):
        faults.append(f"arm_library found without its path and file: {arm}")
    if arm.get("found") is False and not arm.get("reason"):
        faults.append("arm_library not found without a reason")

    exit_code = int(args.exit)
    if report.get("exit_code") != exit_code or int(args.status) != exit_code:
        faults.append(f"exit code: JSON {report.get('exit_code')}, process {args.status}, "
                      f"expected {exit_code}")
    if report.get("verdict") != ("ok" if exit_code == 0 else "FAIL"):
        faults.append(f"verdict {report.get('verdict')!r} with exit code {exit_code}")
    problems = report.get("problems", [])
    if (len(problems) == 0) != (exit_code == 0) or not all(isinstance(p, str) for p in problems):
        faults.append(f"problems {problems!r} with exit code {exit_code}")


def check_text(args, faults):
    with open(args.text, encoding="utf-8", errors="replace") as file:
        lines = file.read().splitlines()
    # The sections, in order, each a line of its own.
    at = 0
    for heading in ("system", "pauses:", "bridge", "files", "arm library", "result:"):
        found = next((n for n in range(at, len(lines)) if lines[n].startswith(heading)), None)
        if found is None:
            faults.append(f"text output: no section {heading!r} (after line {at})")
        else:
            at = found + 1
    text = "\n".join(lines)
    for name in states_for(args.mode):
        if not any(line.startswith(f"  {name:<10} median ") and " p99 " in line
                   and "samples/s" in line for line in lines):
            faults.append(f"text output: no pause line for {name!r}")
    if args.mode != "native" and "  under Wine " not in text:
        faults.append("text output: Wine not named")
    exit_code = int(args.exit)
    result = "result: ok" if exit_code == 0 else f"result: FAIL (exit code {exit_code})"
    if result not in lines:
        faults.append(f"text output: no line {result!r}")
    if int(args.status) != exit_code:
        faults.append(f"text output: exit code {args.status}, expected {exit_code}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--json")
    parser.add_argument("--text")
    parser.add_argument("--status", required=True)
    parser.add_argument("--mode", required=True, choices=("native", "wine", "wine64"))
    parser.add_argument("--exit", required=True)
    parser.add_argument("--arm", choices=("found", "not-found"), default="found")
    parser.add_argument("--bridge", choices=("not-used", "started", "not-started"),
                        default="not-used")
    parser.add_argument("--bridge-error", default="")
    parser.add_argument("--signature", action="append", default=[])
    parser.add_argument("--program-files", action="append", default=[])
    args = parser.parse_args()
    faults = []
    if args.json:
        check_json(args, faults)
    if args.text:
        check_text(args, faults)
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
