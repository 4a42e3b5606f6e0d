#!/usr/bin/python3
"""Checks one `kvo-harness --check` case against what was expected and against a real session.

  check_diagnosis.py --json F --text F --status N --session-status N --session-err F
                     --exit N [--verdicts "step=verdict, ..."] [--path P] [--details "a && b"]
                     [--message M]

--json is the output of --check --json, --text that of --check alone (both exited with
--status); the session is kvo-harness connecting through the plug-in with the same setup.
--path: the path handed to the loader, exactly ("=winrds") or as its end; "-" for none.
--details: texts that must each appear in some step's detail. --message: what the plug-in
shows at Connect(1), "-" for none. Prints one line per fault; exit status 1 when there is any.
"""
import argparse
import json
import sys


def main():
    parser = argparse.ArgumentParser()
    for name in ("--json", "--text", "--session-err", "--exit", "--status", "--session-status"):
        parser.add_argument(name, required=True)
    parser.add_argument("--verdicts", default="")
    parser.add_argument("--path", default="")
    parser.add_argument("--details", default="")
    parser.add_argument("--message", default="-")
    args = parser.parse_args()
    faults = []
    try:
        with open(args.json, encoding="utf-8") as file:
            report = json.loads(file.read())
    except (OSError, ValueError) as error:
        print(f"--check --json: no JSON object: {error}")
        return 1
    steps = report.get("steps", [])
    by_name = {step["name"]: step for step in steps}
    if len(by_name) != len(steps):
        faults.append("a step name repeats")
    for step in steps:
        if step.get("verdict") not in ("ok", "FAIL", "note") or not step.get("detail"):
            faults.append(f"step without a verdict or detail: {step}")

    exit_code = int(args.exit)
    if report.get("exit_code") != exit_code or int(args.status) != exit_code:
        faults.append(f"exit code: JSON {report.get('exit_code')}, process {args.status}, "
                      f"expected {exit_code}")
    if report.get("verdict") != ("ok" if exit_code == 0 else "FAIL"):
        faults.append(f"overall verdict {report.get('verdict')!r} with exit code {exit_code}")
    for item in filter(None, (i.strip() for i in args.verdicts.split(","))):
        name, verdict = item.rsplit("=", 1)
        got = by_name.get(name, {}).get("verdict")
        if got != verdict:
            faults.append(f"step {name!r}: {got!r}, expected {verdict!r}")
    path = report.get("arm_path")
    if args.path == "-":
        if path is not None:
            faults.append(f"arm_path {path!r}, expected none")
    elif args.path:
        exact = args.path.startswith("=")
        if path is None or (path != args.path[1:] if exact else not path.endswith(args.path)):
            faults.append(f"arm_path {path!r}, expected {'' if exact else '... '}{args.path}")
    details = " | ".join(step["detail"] for step in steps)
    for text in filter(None, (t.strip() for t in args.details.split("&&"))):
        if text not in details:
            faults.append(f"no step says {text!r}")
    message = None if args.message == "-" else args.message
    if report.get("message") != message:
        faults.append(f"message {report.get('message')!r}, expected {message!r}")
    # Where the plug-in stops, the walk stops: the last step then is a failure.
    if message is not None and (not steps or steps[-1]["verdict"] != "FAIL"):
        faults.append("the plug-in stops, but the last step is no failure")

    # The text output: one line per step with the same verdict, and the result.
    with open(args.text, encoding="utf-8", errors="replace") as file:
        text = file.read()
    lines = text.splitlines()
    for step in steps:
        wanted = f"  {step['verdict']:<5} {step['name']:<18} "
        if not any(line.startswith(wanted) for line in lines):
            faults.append(f"text output: no line for {step['name']!r} ({step['verdict']})")
    if not any(line.startswith("result: " + ("ok" if exit_code == 0 else "FAIL"))
               for line in lines):
        faults.append("text output: no result line")
    if message is not None and f'shows "{message}"' not in text:
        faults.append("text output: the plug-in's message is not quoted")

    # The diagnosis must agree with what a session gets.
    with open(args.session_err, encoding="utf-8", errors="replace") as file:
        session_err = file.read()
    if int(args.session_status) != exit_code:
        faults.append(f"a session ends with {args.session_status}, the check said {exit_code}: "
                      f"{session_err.strip()}")
    # A session shows the message when it gets as far as connecting (not past a bad plug-in).
    if (message is not None and exit_code == 4
            and f"the plug-in said: {message}" not in session_err):
        faults.append(f"the session's plug-in did not say {message!r}: {session_err.strip()}")
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
