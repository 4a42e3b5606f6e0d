#!/usr/bin/env python3
"""Checks the public header as Microsoft's compiler sees it, without that compiler, for 32-bit
and for 64-bit hosts: clang with the i686-pc-windows-msvc and x86_64-pc-windows-msvc targets
lays out every record and the sink's table of virtual functions the way MSVC does, and prints
them. A host class derived from MeasureSink makes the table appear; a function calling each of
the sink's nine functions shows the byte offset in the table that each call goes through.
The header compiles with warnings as errors for both targets, so its own layout checks
(32-bit and 64-bit) must hold.
Usage: check_msvc_abi.py HEADER_DIR [CLANG]"""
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

# The sink's nine functions, called in slot order: the calls' offsets into the table.
CALLS = r'''
#include "KvoScannerCimcore.h"
void callAll(MeasureSink* s, PointRecord* p) {
    s->Unused(); s->ButtonClick(); s->ButtonPress(); s->AcquisitionBegin(); s->StrokePoint(p);
    s->StrokeBegin(); s->StrokeEnd(); s->TrackPoint(p); s->ButtonDown(1);
}
'''

SENSOR_ENTRY = [(0, "number"), (8, "value"), (16, "flag"), (20, "label"), ("size", 168)]
# Per target: the records' offsets and the size of a slot of the sink's table.
# PointRecord on x64: the two pointers take 8 bytes each (0x00, 0x08), so the two int32 fields
# move to 0x10 and 0x14; positionValues follows at 0x18, already 8-aligned, and
# directionValues at 0x18 + 24 = 0x30; 0x30 + 24 = 0x48 = 72 bytes, a multiple of 8, so no
# tail padding. SensorEntry has no pointer: the same on both. Each table slot is one pointer.
TARGETS = {
    "i686-pc-windows-msvc": {
        "PointRecord": [(0, "position"), (4, "direction"), (8, "reserved08"), (12, "reserved0C"),
                        (16, "positionValues"), (40, "directionValues"), ("size", 64)],
        "SensorEntry": SENSOR_ENTRY,
        "slot": 4,
    },
    "x86_64-pc-windows-msvc": {
        "PointRecord": [(0, "position"), (8, "direction"), (16, "reserved08"),
                        (20, "reserved0C"), (24, "positionValues"), (48, "directionValues"),
                        ("size", 72)],
        "SensorEntry": SENSOR_ENTRY,
        "slot": 8,
    },
}
SLOTS = ["Unused", "ButtonClick", "ButtonPress", "AcquisitionBegin", "StrokePoint",
         "StrokeBegin", "StrokeEnd", "TrackPoint", "ButtonDown"]


def check_target(clang, include, target, expected):
    """The problems of one target's layout, as texts."""
    run = subprocess.run([clang, "--target=" + target, "-ffreestanding", "-std=c++17",
                          "-Werror", "-x", "c++", "-I", include, "-c", "-o", "/dev/null",
                          "-Xclang", "-fdump-record-layouts", "-Xclang", "-fdump-vtable-layouts",
                          "-"], input=HOST, capture_output=True, text=True)
    out = run.stdout + run.stderr
    problems = []
    if run.returncode:
        problems.append("the header does not compile for the MSVC ABI:\n" + out[-2000:])
    for record in ("PointRecord", "SensorEntry"):
        fields = expected[record]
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

    # The byte offsets the calls go through: slot index times the size of a pointer.
    run = subprocess.run([clang, "--target=" + target, "-ffreestanding", "-std=c++17", "-O1",
                          "-x", "c++", "-I", include, "-S", "-o", "-", "-"],
                         input=CALLS, capture_output=True, text=True)
    offsets = [int(m.group(1) or 0) for m in
               re.finditer(r"^\s+(?:call|jmp)[lq]?\s+\*(-?\d*)\(%\w+\)", run.stdout, re.M)]
    want = [expected["slot"] * i for i in range(len(SLOTS))]
    if run.returncode:
        problems.append("the sink's calls do not compile:\n" + run.stderr[-2000:])
    elif offsets != want:
        problems.append("the sink's calls go through table offsets %s, not %s" % (offsets, want))
    return problems


def main(argv):
    if len(argv) not in (2, 3):
        print(__doc__, file=sys.stderr)
        return 2
    clang = argv[2] if len(argv) == 3 else "clang++"
    total = 0
    for target, expected in TARGETS.items():
        problems = check_target(clang, argv[1], target, expected)
        for p in problems:
            print("FAIL msvc-abi (%s): %s" % (target, p))
        print("msvc-abi (%s): %d problem(s)" % (target, len(problems)))
        total += len(problems)
    return 1 if total else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
