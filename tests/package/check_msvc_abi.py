#!/usr/bin/env python3
"""Checks the public header as Microsoft's compiler sees it, without that compiler: clang with
the i686-pc-windows-msvc target lays out every record and the sink's table of virtual
functions the way MSVC does, and prints them. A host class derived from MeasureSink makes the
table appear. Usage: check_msvc_abi.py HEADER_DIR [CLANG]"""
import re
import subprocess
import sys

HOST = r'''
#include "KvoScannerCimcore.h"
class HostSink : public MeasureSink {
  public:
    HostSink();
    void Unused() override;
    void ButtonClick() override;
    void ButtonPress() override;
    void AcquisitionBegin() override;
    void StrokePoint(PointRecord*) override;
    void StrokeBegin() override;
    void StrokeEnd() override;
    void TrackPoint(PointRecord*) override;
    void ButtonDown(int32_t) override;
};
HostSink::HostSink() {}
int sizes(PointRecord* p, SensorEntry* e) { return int(sizeof *p + sizeof *e); }
// The exports as a host resolves them: cdecl function pointers.
decltype(&Connect) connect = nullptr;
int32_t (__cdecl* connectAgain)(int32_t) = &Connect;
bool (__cdecl* soundGet)() = &SoundGet;
int32_t (__cdecl* setDiameter)(float) = &SetDiameter;
int32_t (__cdecl* measureStart)(MeasureSink*) = &MeasureStart;
'''

EXPECTED = {
    "PointRecord": [(0, "position"), (4, "direction"), (8, "reserved08"), (12, "reserved0C"),
                    (16, "positionValues"), (40, "directionValues"), ("size", 64)],
    "SensorEntry": [(0, "number"), (8, "value"), (16, "flag"), (20, "label"), ("size", 168)],
}
SLOTS = ["Unused", "ButtonClick", "ButtonPress", "AcquisitionBegin", "StrokePoint",
         "StrokeBegin", "StrokeEnd", "TrackPoint", "ButtonDown"]


def main(argv):
    if len(argv) not in (2, 3):
        print(__doc__, file=sys.stderr)
        return 2
    clang = argv[2] if len(argv) == 3 else "clang++"
    run = subprocess.run([clang, "--target=i686-pc-windows-msvc", "-ffreestanding", "-std=c++17",
                          "-Werror", "-x", "c++", "-I", argv[1], "-c", "-o", "/dev/null",
                          "-Xclang", "-fdump-record-layouts", "-Xclang", "-fdump-vtable-layouts",
                          "-"], input=HOST, capture_output=True, text=True)
    out = run.stdout + run.stderr
    problems = []
    if run.returncode:
        problems.append("the header does not compile for the MSVC ABI:\n" + out[-2000:])
    for record, fields in EXPECTED.items():
        block = re.search(r"\*\*\* Dumping AST Record Layout\n\s+0 \| struct %s\n(.*?)\[sizeof=(\d+)"
                          % record, out, re.S)
        if not block:
            problems.append("%s: no layout printed" % record)
            continue
        offsets = {m.group(2): int(m.group(1))
                   for m in re.finditer(r"^\s+(\d+) \|\s+\S.*?\b(\w+)$", block.group(1), re.M)}
        for offset, name in fields:
            if offset == "size":
                if int(block.group(2)) != name:
                    problems.append("%s: sizeof %s, not %d" % (record, block.group(2), name))
            elif offsets.get(name) != offset:
                problems.append("%s.%s at %s, not %d" % (record, name, offsets.get(name), offset))
    table = re.search(r"VFTable indices for 'HostSink' \((\d+) entries\)\.\n(.*?)\n\n", out, re.S)
    if not table:
        problems.append("no table of virtual functions printed for the host's sink")
    else:
        slots = re.findall(r"^\s+(\d+) \| \S+ HostSink::(\w+)\(", table.group(2), re.M)
        got = sorted((int(i), name) for i, name in slots)
        if got != list(enumerate(SLOTS)):
            problems.append("sink slots %s, not %s" % (got, list(enumerate(SLOTS))))
    for p in problems:
        print("FAIL msvc-abi: %s" % p)
    print("msvc-abi: %d problem(s)" % len(problems))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
