#!/usr/bin/env python3
"""Checks the release ZIP: every file a host author needs is there, SHA256SUMS lists every
file with its right checksum, every program and DLL is built for the machine it must run on,
and the DLL carries no debug sections but a link to its debug file (name and CRC), which holds
them, with line information for the plug-in's own code: the exported MeasureStart's address
must resolve, through the debug file, to a line of one of the plug-in's source files in this
repository. The win64 ZIP (its name ends in -win64.zip) holds the x64 DLL, harness and sample
host, and the i686 bridge beside the DLL (stripped likewise, with its debug file), virtual arm
and recording arm library. The shipped programs pass tests/pe/check_pe.py --program: the
bridge (win64) and the harness carry their manifest and version block, are of the right
subsystem, and import only the system's known DLLs, as the example hosts do. With --signed CAFILE, every program and DLL must also carry a valid
Authenticode signature that chains to CAFILE (osslsigncode verify). Usage:
check_package.py [--signed CAFILE] ZIP [OBJDUMP [ADDR2LINE]] (the binutils for the plug-in DLL;
by default mingw-w64's of its architecture)"""
import hashlib
import io
import os
import re
import subprocess
import sys
import tempfile
import zipfile
import zlib

REQUIRED = [
    "KvoScannerCimcore.dll",
    "KvoScannerCimcore.dll.debug",
    "include/KvoScannerCimcore.h",
    "examples/host/host.cpp",
    "examples/host/kvo_sample_host.exe",
    "examples/gui-host/gui_host.cpp",
    "examples/gui-host/kvo_gui_host.exe",
    "docs/gui-host.png",
    "virtual-arm/winrds.dll",
    "virtual-arm/virtual_arm.h",
    "virtual-arm/trace_replay.h",
    "arm-recorder/winrds.dll",
    "kvo-harness.exe",
    "docs/integration.md",
    "docs/settings-dialog.png",
    "examples/circle.csv",
    "examples/golden/circle.jsonl",
    "examples/golden/README.md",
    "examples/golden/compare_golden.py",
    "SHA256SUMS",
]
# The win64 package: the same, and the bridge the x64 DLL starts from its folder.
REQUIRED_WIN64 = REQUIRED + ["kvo-arm-bridge.exe", "kvo-arm-bridge.exe.debug",
                             "virtual-arm/kvo_arm_control.dll", "virtual-arm/kvo_arm_control.h"]

I386, AMD64 = 0x14C, 0x8664
MACHINE_NAMES = {I386: "i386", AMD64: "AMD64"}
# The machine of each binary: the arm libraries are 32-bit in both packages (in win64 the
# bridge loads them), the rest follows the host.
MACHINES = {
    "win32": {"KvoScannerCimcore.dll": I386, "kvo-harness.exe": I386,
              "examples/host/kvo_sample_host.exe": I386,
              "examples/gui-host/kvo_gui_host.exe": I386, "virtual-arm/winrds.dll": I386,
              "arm-recorder/winrds.dll": I386},
    "win64": {"KvoScannerCimcore.dll": AMD64, "kvo-harness.exe": AMD64,
              "examples/host/kvo_sample_host.exe": AMD64,
              "examples/gui-host/kvo_gui_host.exe": AMD64, "kvo-arm-bridge.exe": I386,
              "virtual-arm/kvo_arm_control.dll": AMD64,
              "virtual-arm/winrds.dll": I386, "arm-recorder/winrds.dll": I386},
}
# mingw-w64's binutils for each machine.
BINUTILS = {I386: "i686-w64-mingw32", AMD64: "x86_64-w64-mingw32"}


def machine_problems(root, system):
    import pefile
    problems = []
    for name, want in MACHINES[system].items():
        path = os.path.join(root, name)
        if not os.path.exists(path):
            continue  # reported as missing
        try:
            pe = pefile.PE(path, fast_load=True)
        except pefile.PEFormatError as err:
            problems.append("%s is not a PE file: %s" % (name, err))
            continue
        got = pe.FILE_HEADER.Machine
        if got != want:
            problems.append("%s is built for machine 0x%04X (%s), not %s" % (
                name, got, MACHINE_NAMES.get(got, "?"), MACHINE_NAMES[want]))
        else:
            print("package-check: %s is %s" % (name, MACHINE_NAMES[want]))
    return problems


def stripped_problems(objdump, binary, name, require_lines):
    """A binary shipped stripped beside its debug file: no debug sections left in it, a debug
    link to NAME.debug with that file's CRC; the debug file holds .debug_info (a problem when
    require_lines, else a note)."""
    problems = []
    debug = binary + ".debug"
    leftover = [s for s in sections(objdump, binary) if s.startswith(".debug")]
    if leftover:
        problems.append("%s still carries %s" % (name, ", ".join(leftover)))
    if ".debug_info" not in sections(objdump, debug):
        if require_lines:
            problems.append("the debug file of %s holds no .debug_info" % name)
        else:
            print("package-check: note: %s.debug holds no .debug_info (built without -g)" % name)
    try:
        link, crc = debuglink(objdump, binary)
        if link != name + ".debug":
            problems.append("%s links to %r" % (name, link))
        if crc != zlib.crc32(open(debug, "rb").read()):
            problems.append("the debug link CRC of %s does not match its debug file" % name)
    except (subprocess.CalledProcessError, ValueError):
        problems.append("%s has no .gnu_debuglink" % name)
    return problems


def sections(objdump, path):
    out = subprocess.run([objdump, "-h", path], check=True, capture_output=True, text=True).stdout
    names = []
    for line in out.splitlines():
        parts = line.split()
        if len(parts) >= 2 and parts[0].isdigit():
            names.append(parts[1])
    return names


def debuglink(objdump, path):
    out = subprocess.run([objdump, "-s", "-j", ".gnu_debuglink", path], check=True,
                         capture_output=True, text=True).stdout
    data = bytearray()
    for line in out.splitlines()[3:] if "Contents" in out else []:
        words = line.split()[1:5]
        for w in words:
            if all(c in "0123456789abcdef" for c in w) and len(w) % 2 == 0:
                data += bytes.fromhex(w)
    name_end = data.index(0)
    crc_at = (name_end + 4) & ~3
    return data[:name_end].decode(), int.from_bytes(data[crc_at:crc_at + 4], "little")


ROOT = os.path.realpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
# The plug-in's own code: the folders its DLL is built from.
OWN_SOURCES = ("plugin", "driver", "acquisition", "winrds", "platform", "include")


def own_source_line(location):
    """'path:line' as addr2line prints it -> (repository-relative file, line) when the path is
    one of the plug-in's source files in this repository and the line exists; else None."""
    match = re.match(r"^(.*):(\d+)(?: \(discriminator \d+\))?$", location.strip())
    if not match or match.group(1) == "??" or int(match.group(2)) == 0:
        return None
    path = os.path.realpath(match.group(1).replace("\\", "/"))
    relative = os.path.relpath(path, ROOT).replace(os.sep, "/")
    if relative.startswith("../") or relative.split("/")[0] not in OWN_SOURCES:
        return None
    line = int(match.group(2))
    if not os.path.isfile(path):
        return None
    with open(path, encoding="utf-8", errors="replace") as source:
        if line > sum(1 for _ in source):
            return None
    return relative, line


def export_line_problems(dll, debug, addr2line, export="MeasureStart"):
    """Resolves an exported function's address (image base + RVA, from the packaged DLL's
    export table) in the debug file; it must name a line of the plug-in's own code, either the
    function itself or code inlined into it there."""
    import pefile
    pe = pefile.PE(dll)
    rvas = [e.address for e in getattr(pe, "DIRECTORY_ENTRY_EXPORT").symbols
            if e.name == export.encode()]
    if len(rvas) != 1:
        return ["the DLL does not export %s once" % export]
    address = pe.OPTIONAL_HEADER.ImageBase + rvas[0]
    run = subprocess.run([addr2line, "-e", debug, "-f", "-i", "0x%x" % address],
                         capture_output=True, text=True)
    lines = run.stdout.splitlines()
    # -f -i: pairs of lines, function then file:line, from the innermost inlined frame out.
    frames = list(zip(lines[0::2], lines[1::2]))
    if run.returncode or not frames:
        return ["%s cannot resolve %s at 0x%x: %s" % (addr2line, export, address,
                                                      run.stderr.strip())]
    if not any(own_source_line(location) for _, location in frames):
        return ["%s at 0x%x has no line of the plug-in's own code in the debug file: %s" %
                (export, address, "; ".join("%s %s" % f for f in frames))]
    print("package-check: %s at 0x%x is %s" % (
        export, address, "; ".join("%s (%s:%d)" % ((f[0],) + own_source_line(f[1]))
                                   for f in frames if own_source_line(f[1]))))
    return []


# The shipped programs (their machine as MACHINES says), checked by check_pe.py --program.
PROGRAMS = ["kvo-arm-bridge.exe", "kvo-harness.exe", "examples/host/kvo_sample_host.exe",
            "examples/gui-host/kvo_gui_host.exe"]


def program_problems(root, system):
    """Each shipped program that the package holds (missing ones are reported as such): its
    manifest and version block where it has ours, its subsystem, imports of known DLLs only."""
    check_pe = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "pe", "check_pe.py")
    problems = []
    for name in PROGRAMS:
        path = os.path.join(root, name)
        if name not in MACHINES[system] or not os.path.exists(path):
            continue
        x64 = ["--x64"] if MACHINES[system][name] == AMD64 else []
        run = subprocess.run([sys.executable, check_pe, "--program"] + x64 + [path],
                             capture_output=True, text=True)
        if run.returncode:
            failures = [l[5:] for l in run.stdout.splitlines() if l.startswith("FAIL ")]
            problems.append("%s fails the PE check: %s" % (
                name, "; ".join(failures) or (run.stderr.strip() or "exit code %d" % run.returncode)))
        else:
            print("package-check: %s passes the PE check (%s)" % (name, run.stdout.splitlines()[-1]))
    return problems


# The recording arm library offers the arm library's 26 names and the virtual arm's three
# trace calls, by name, nothing else.
RECORDER_EXPORTS = sorted("RDS_" + n for n in (
    "GetErrorMessage InitializeAndConnect OutputSpeakerSound SetCommunicationTimeout ResetArm "
    "Disconnect WaitAndRecordOnProbeFunction WaitAndRecordOnProbeFunctionEx GetVersion "
    "GetVersionEx SpecialFunctionsDialog EditProfileSettings ValidateCurrentProbe "
    "GetBallProbeDiameter GetProbeNumber RemoteMouseFunction IsRMouseLButtonDown "
    "GetSystemUpdate GetProbeData PowerProbeBiasCalibration SetVolumeLevel SetScalingFactor "
    "SetHeadLights GetHeadLights SetProbeAutoDetect SetProbeNumber").split()) + [
    "va_trace_finished", "va_trace_served", "va_trace_status"]


def recorder_export_problems(path):
    import pefile
    pe = pefile.PE(path)
    if pe.FILE_HEADER.Machine != 0x14C:
        return ["arm-recorder/winrds.dll is not an i686 DLL"]
    names = sorted(e.name.decode() for e in pe.DIRECTORY_ENTRY_EXPORT.symbols if e.name)
    if names != RECORDER_EXPORTS:
        return ["arm-recorder/winrds.dll exports %s" % ", ".join(names)]
    return []


def arm_control_problems(root):
    """virtual-arm/kvo_arm_control.dll (win64) exports every control function that its header
    and the two headers it includes declare, and nothing else."""
    import pefile
    declared = set()
    for header in ("virtual_arm.h", "trace_replay.h", "kvo_arm_control.h"):
        path = os.path.join(root, "virtual-arm", header)
        if os.path.exists(path):
            text = re.sub(r"/\*.*?\*/", "", open(path, encoding="utf-8").read(), flags=re.S)
            declared |= set(re.findall(r"^\w[\w ]*?\**\b(va_\w+)\(", text, re.M))
    pe = pefile.PE(os.path.join(root, "virtual-arm", "kvo_arm_control.dll"))
    exported = set(e.name.decode() for e in pe.DIRECTORY_ENTRY_EXPORT.symbols if e.name)
    problems = []
    if declared - exported:
        problems.append("virtual-arm/kvo_arm_control.dll lacks %s" % ", ".join(sorted(declared - exported)))
    if exported - declared:
        problems.append("virtual-arm/kvo_arm_control.dll exports %s, which no header declares"
                        % ", ".join(sorted(exported - declared)))
    print("package-check: virtual-arm/kvo_arm_control.dll exports %d control functions"
          % len(exported & declared))
    return problems


# Top-level folders of the package, and folders of the source repository that it does not hold.
PACKAGE_FOLDERS = ("examples", "virtual-arm", "arm-recorder", "include", "docs")
REPOSITORY_FOLDERS = ("tools", "tests", "scripts", "platform", "cmake", "plugin", "driver",
                      "acquisition", "winrds", "bench")


# Headings of sections about one package only: the other package need not hold what they name.
ONLY_FOR = {"win32": re.compile(r"\b(win32|32-bit)\b"), "win64": re.compile(r"\b(win64|64-bit)\b")}


def guide_problems(guide, files, system):
    """The shipped guide against the shipped files: every path it names in a package folder is
    in the package (a section whose heading names the other package, or the other word size
    alone, describes that package and is left out), and a path of the source repository is
    named only in a section that says it is the source repository's (the host author has the
    package, not the repository)."""
    problems = []
    guide = re.sub(r"^```.*?^```", "", guide, flags=re.M | re.S)  # a '#' there is no heading
    sections = re.split(r"^#+ .*$", guide, flags=re.M)
    headings = [""] + re.findall(r"^#+ .*$", guide, flags=re.M)
    for heading, text in zip(headings, sections):
        about_repository = "source repository" in " ".join((heading + text).split())
        other = "win32" if system == "win64" else "win64"
        if ONLY_FOR[other].search(heading) and not ONLY_FOR[system].search(heading):
            continue
        for token in re.findall(r"`([A-Za-z0-9_.-]+(?:/[A-Za-z0-9_.*-]+)+/?)`", text):
            top = token.split("/")[0]
            if top in PACKAGE_FOLDERS:
                if "*" in token:
                    continue
                if token.rstrip("/") not in files and not any(
                        f.startswith(token.rstrip("/") + "/") for f in files):
                    problems.append("the guide names %s (%s), which is not in the package"
                                    % (token, heading.strip() or "start"))
            elif top in REPOSITORY_FOLDERS and not about_repository:
                problems.append("the guide names %s of the source repository in %s, which "
                                "does not say so" % (token, heading.strip() or "its start"))
    return problems


def signature_problems(root, files, ca_file):
    """Every program and DLL signed, each signature valid and chained to ca_file."""
    problems = []
    binaries = [f for f in files if f.lower().endswith((".dll", ".exe"))]
    if not binaries:
        problems.append("no program or DLL to verify")
    for name in binaries:
        run = subprocess.run(["osslsigncode", "verify", "-CAfile", ca_file,
                              "-in", os.path.join(root, name)], capture_output=True, text=True)
        if run.returncode != 0:
            lines = [l for l in (run.stdout + run.stderr).splitlines() if l.strip()]
            problems.append("%s: no valid signature (%s)" %
                            (name, lines[-1] if lines else "osslsigncode failed"))
    return problems


def main(argv):
    ca_file = None
    if len(argv) >= 3 and argv[1] == "--signed":
        ca_file = argv[2]
        argv = argv[:1] + argv[3:]
    if len(argv) not in (2, 3, 4):
        print(__doc__, file=sys.stderr)
        return 2
    system = "win64" if argv[1].endswith("-win64.zip") else "win32"
    dll_machine = AMD64 if system == "win64" else I386
    objdump = argv[2] if len(argv) >= 3 else BINUTILS[dll_machine] + "-objdump"
    addr2line = argv[3] if len(argv) == 4 else BINUTILS[dll_machine] + "-addr2line"
    problems = []
    with zipfile.ZipFile(argv[1]) as archive, tempfile.TemporaryDirectory() as tmp:
        archive.extractall(tmp)
        tops = os.listdir(tmp)
        root = os.path.join(tmp, tops[0]) if len(tops) == 1 else tmp
        files = sorted(os.path.relpath(os.path.join(d, f), root).replace(os.sep, "/")
                       for d, _, fs in os.walk(root) for f in fs)
        for name in (REQUIRED_WIN64 if system == "win64" else REQUIRED):
            if name not in files:
                problems.append("missing %s" % name)
        guide = os.path.join(root, "docs", "integration.md")
        if os.path.exists(guide):
            problems += guide_problems(open(guide, encoding="utf-8").read(), files, system)

        listed = {}
        sums = os.path.join(root, "SHA256SUMS")
        if os.path.exists(sums):
            for line in open(sums, encoding="ascii"):
                digest, _, name = line.rstrip("\n").partition("  ")
                listed[name] = digest
        for name in files:
            if name == "SHA256SUMS":
                continue
            digest = hashlib.sha256(open(os.path.join(root, name), "rb").read()).hexdigest()
            if name not in listed:
                problems.append("SHA256SUMS does not list %s" % name)
            elif listed[name] != digest:
                problems.append("SHA256SUMS has a wrong checksum for %s" % name)
        for name in listed:
            if name not in files:
                problems.append("SHA256SUMS lists %s, which is not in the package" % name)

        problems += machine_problems(root, system)

        dll = os.path.join(root, "KvoScannerCimcore.dll")
        debug = os.path.join(root, "KvoScannerCimcore.dll.debug")
        if os.path.exists(dll) and os.path.exists(debug):
            problems += stripped_problems(objdump, dll, "KvoScannerCimcore.dll", True)
            problems += export_line_problems(dll, debug, addr2line)
            check_pe = os.path.join(os.path.dirname(__file__), "..", "pe", "check_pe.py")
            pe_args = ["--x64", dll] if system == "win64" else [dll]
            if subprocess.run([sys.executable, check_pe] + pe_args,
                              capture_output=True).returncode:
                problems.append("the packaged DLL fails the PE check")

        problems += program_problems(root, system)

        bridge = os.path.join(root, "kvo-arm-bridge.exe")
        if system == "win64" and os.path.exists(bridge) and os.path.exists(bridge + ".debug"):
            problems += stripped_problems(BINUTILS[I386] + "-objdump", bridge,
                                          "kvo-arm-bridge.exe", False)

        if system == "win64" and os.path.exists(
                os.path.join(root, "virtual-arm", "kvo_arm_control.dll")):
            problems += arm_control_problems(root)

        recorder = os.path.join(root, "arm-recorder", "winrds.dll")
        if os.path.exists(recorder):
            problems += recorder_export_problems(recorder)

        if ca_file:
            problems += signature_problems(root, files, ca_file)

    for p in problems:
        print("FAIL package: %s" % p)
    print("package-check: %s, %d files, %d problem(s)" % (argv[1], len(files), len(problems)))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
