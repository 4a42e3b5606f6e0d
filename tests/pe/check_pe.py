#!/usr/bin/python3
"""PE checks for the plug-in DLL: the 32-bit one, or with --x64 the 64-bit twin (the same
exports, imports, version block and dialog; AMD64, PE32+); and with --program for the programs
we ship, chosen by their file name (kvo-arm-bridge.exe, kvo-harness.exe, kvo_sample_host.exe,
kvo_gui_host.exe; --x64 for the 64-bit builds of the last three).

Run with Debian's python3-pefile:
    /usr/bin/python3 tests/pe/check_pe.py build/win32/KvoScannerCimcore.dll
    /usr/bin/python3 tests/pe/check_pe.py --x64 build/win64/KvoScannerCimcore.dll
    /usr/bin/python3 tests/pe/check_pe.py --program build/win32/kvo-arm-bridge.exe
    /usr/bin/python3 tests/pe/check_pe.py --program --x64 build/win64/kvo-harness.exe

The bridge and the harness must carry our manifest (asInvoker, the supported Windows versions
7 to 10/11, per-monitor DPI awareness, the common controls of version 6) and a version block
like the plug-in's, and import only DLLs that Windows takes from its known DLLs (never from the
program's folder); the bridge is a program of the Windows subsystem. The example hosts are
held to the known DLLs only (they are built as an integrator builds a host: no manifest of
ours).

pefile is used for the headers, exports and imports. The version block, the manifest and the
settings dialog are parsed here from the raw resource bytes, so the verdict does not depend on
pefile's own resource interpretation.
"""
import os
import struct
import sys
import xml.etree.ElementTree as ElementTree

import pefile

EXPORT_DLL_NAME = "KvoScannerMouse.dll"
EXPORT_BASE = 1
EXPORTS = [
    "ButtonModeAvailable", "ButtonModeGet", "ButtonModeSet", "Config", "Connect",
    "DetectGet", "DetectSet", "GetPluginVersion", "IsConnected", "MeasureStart",
    "MeasureStop", "MouseGet", "MouseSet", "Reset", "SensorGet", "SensorGetList",
    "SensorSet", "SetDiameter", "SoundGet", "SoundSet",
]  # ordinal = position + 1

# Windows system DLLs the plug-in may import; anything else (libstdc++, libgcc,
# libwinpthread, ...) would have to ship next to it.
SYSTEM_DLLS = {
    "kernel32.dll", "user32.dll", "advapi32.dll", "msvcrt.dll", "winmm.dll",
    "gdi32.dll", "comctl32.dll", "comdlg32.dll", "shell32.dll", "shlwapi.dll",
    "ole32.dll", "oleaut32.dll", "version.dll", "ws2_32.dll", "ntdll.dll",
}

# The system's known DLLs (HKLM\\SYSTEM\\CurrentControlSet\\Control\\Session Manager\\KnownDLLs,
# those of Windows 7 that Windows 10 and 11 still list), and ntdll, which the system maps into
# every process: Windows loads them from the system folder only, whatever lies beside a program.
# Any other import (winmm.dll, version.dll, comctl32.dll, ...) is looked for in the program's
# own folder first.
KNOWN_DLLS = {
    "advapi32.dll", "clbcatq.dll", "comdlg32.dll", "difxapi.dll", "gdi32.dll", "imagehlp.dll",
    "imm32.dll", "kernel32.dll", "msctf.dll", "msvcrt.dll", "normaliz.dll", "nsi.dll",
    "ole32.dll", "oleaut32.dll", "psapi.dll", "rpcrt4.dll", "sechost.dll", "setupapi.dll",
    "shell32.dll", "shlwapi.dll", "user32.dll", "wldap32.dll", "ws2_32.dll", "ntdll.dll",
}

RT_DIALOG, RT_VERSION, RT_MANIFEST = 5, 16, 24
MANIFEST_ID = 1  # CREATEPROCESS_MANIFEST_RESOURCE_ID
VERSION_ID = 1
DIALOG_ID = 1003

VERSION = (1, 2, 0, 0)
TRANSLATION = (0x040C, 1200)
STRING_TABLE_KEY = "040c04b0"
VERSION_STRINGS = {
    "FileDescription": "KvoScannerCimcore DLL",
    "FileVersion": "1, 2, 0, 0",
    "ProductVersion": "1, 2, 0, 0",
    "InternalName": "KvoScannerCimcore",
    "OriginalFilename": "KvoScannerCimcore.DLL",
    "ProductName": "Biblioth\u00e8que de liaison dynamique KvoScannerCimcore",
}

DIALOG_HEADER = {
    "style": 0x80C800C8, "exStyle": 0, "helpID": 0, "rect": (0, 0, 123, 73),
    "menu": None, "class": None, "caption": "Cimcore Settings",
    "font": (8, 400, 0, 1, "MS Shell Dlg"),  # points, weight, italic, charset, face
}
BUTTON = 0x0080
# (id, class, text, style, (x, y, cx, cy), exStyle, helpID, extra bytes)
DIALOG_CONTROLS = [
    (1, BUTTON, "OK", 0x50010001, (37, 45, 50, 14), 0, 0, 0),
    (1029, BUTTON, "Settings", 0x50010000, (19, 7, 86, 14), 0, 0, 0),
    (1030, BUTTON, "Special Functions", 0x50010000, (20, 26, 84, 14), 0, 0, 0),
]
CONTROL_FIELDS = ("id", "class", "text", "style", "rect", "exStyle", "helpID", "extra")


# ---------------------------------------------------------------- raw helpers

def align4(n):
    return (n + 3) & ~3


def wstr(data, off):
    """NUL-terminated UTF-16LE string at off -> (text, offset after the NUL)."""
    end = off
    while data[end:end + 2] != b"\0\0":
        if end + 2 > len(data):
            raise ValueError("unterminated UTF-16 string at 0x%x" % off)
        end += 2
    return data[off:end].decode("utf-16-le"), end + 2


def sz_or_ord(data, off):
    """sz_Or_Ord field -> (None | ordinal | text, offset after it)."""
    (first,) = struct.unpack_from("<H", data, off)
    if first == 0x0000:
        return None, off + 2
    if first == 0xFFFF:
        return struct.unpack_from("<H", data, off + 2)[0], off + 4
    return wstr(data, off)


def resource(pe, type_id, res_id):
    """Raw bytes of resource type_id/res_id, walking the directory by hand.

    Exactly one language is expected under the id.
    """
    rdir = pe.OPTIONAL_HEADER.DATA_DIRECTORY[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_RESOURCE"]]
    if not rdir.VirtualAddress:
        raise LookupError("no resource directory")
    rsrc = pe.get_data(rdir.VirtualAddress, rdir.Size)

    def entries(off):
        named, ids = struct.unpack_from("<HH", rsrc, off + 12)
        return [struct.unpack_from("<II", rsrc, off + 16 + 8 * i) for i in range(named + ids)]

    def subdir(off, key, what):
        for name, target in entries(off):
            if name == key:  # id entries have the high bit clear
                if not target & 0x80000000:
                    raise LookupError("%s is a leaf, expected a directory" % what)
                return target & 0x7FFFFFFF
        raise LookupError("%s not found" % what)

    names = subdir(0, type_id, "resource type %d" % type_id)
    langs = entries(subdir(names, res_id, "resource %d/%d" % (type_id, res_id)))
    if len(langs) != 1:
        raise LookupError("resource %d/%d has %d languages, expected 1"
                          % (type_id, res_id, len(langs)))
    lang, target = langs[0]
    if target & 0x80000000:
        raise LookupError("resource %d/%d language entry is not a leaf" % (type_id, res_id))
    rva, size = struct.unpack_from("<II", rsrc, target)
    return pe.get_data(rva, size)


# ---------------------------------------------------------------- version block

def version_node(data, off):
    """One VS_VERSIONINFO-style node: wLength, wValueLength, wType, szKey, Value, Children."""
    length, value_len, vtype = struct.unpack_from("<HHH", data, off)
    end = off + length
    if length < 6 or end > len(data):
        raise ValueError("version node at 0x%x has bad length %d" % (off, length))
    key, pos = wstr(data, off + 6)
    pos = align4(pos)
    nbytes = value_len * 2 if vtype == 1 else value_len  # text values count WCHARs
    value = data[pos:pos + nbytes]
    if vtype == 1 and nbytes:  # block nodes carry no value
        text, after = wstr(value + b"\0\0", 0)
        if after != nbytes:
            raise ValueError("%r: declared length %d WCHARs, text has %d + NUL"
                             % (key, value_len, len(text)))
        value = text
    pos = align4(pos + nbytes)
    children = []
    while pos < end:
        child = version_node(data, pos)
        children.append(child)
        pos = align4(pos + struct.unpack_from("<H", data, pos)[0])
    return key, value, children


def only_child(node, key):
    found = [c for c in node[2] if c[0] == key]
    if len(found) != 1:
        raise LookupError("%r under %r: found %d, expected 1" % (key, node[0], len(found)))
    return found[0]


def check_version(pe, strings=None, file_type=None):
    """The version block: VERSION, TRANSLATION and exactly `strings` (default: the plug-in's);
    with file_type, the fixed info's dwFileType too (1 a program, 2 a DLL)."""
    want_strings = VERSION_STRINGS if strings is None else strings
    root = version_node(resource(pe, RT_VERSION, VERSION_ID), 0)
    problems = []
    if root[0] != "VS_VERSION_INFO":
        problems.append("root key %r" % root[0])
    fixed = root[1]
    if len(fixed) != 52:
        return problems + ["fixed file info is %d bytes, expected 52" % len(fixed)]
    sig, _, fms, fls, pms, pls = struct.unpack_from("<6I", fixed)
    if sig != 0xFEEF04BD:
        problems.append("fixed file info signature 0x%08X" % sig)
    (got_type,) = struct.unpack_from("<I", fixed, 36)
    if file_type is not None and got_type != file_type:
        problems.append("file type %d, expected %d" % (got_type, file_type))
    for label, ms, ls in (("FileVersion", fms, fls), ("ProductVersion", pms, pls)):
        got = (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)
        if got != VERSION:
            problems.append("fixed %s %s, expected %s" % (label, dotted(got), dotted(VERSION)))

    tables = only_child(root, "StringFileInfo")[2]
    if [t[0] for t in tables] != [STRING_TABLE_KEY]:
        problems.append("string tables %s, expected [%r]" % ([t[0] for t in tables], STRING_TABLE_KEY))
    else:
        strings = {s[0]: s[1] for s in tables[0][2]}
        for name in sorted(set(strings) | set(want_strings)):
            got, want = strings.get(name), want_strings.get(name)
            if got != want:
                problems.append("string %s: %r, expected %r" % (name, got, want))

    translation = only_child(only_child(root, "VarFileInfo"), "Translation")[1]
    if translation != struct.pack("<HH", *TRANSLATION):
        problems.append("Translation %s, expected %s" % (translation.hex(), struct.pack("<HH", *TRANSLATION).hex()))
    return problems


def dotted(v):
    return ".".join(map(str, v))


# ---------------------------------------------------------------- dialog template

def parse_dialog(data):
    """DLGTEMPLATEEX -> (header dict, list of control tuples like DIALOG_CONTROLS)."""
    ver, sig, help_id, ex_style, style, count, *rect = struct.unpack_from("<HHIIIH4h", data, 0)
    if (ver, sig) != (1, 0xFFFF):
        raise ValueError("not a DLGTEMPLATEEX (dlgVer %d, signature 0x%04X)" % (ver, sig))
    hdr = {"style": style, "exStyle": ex_style, "helpID": help_id, "rect": tuple(rect)}
    pos = 26
    hdr["menu"], pos = sz_or_ord(data, pos)
    hdr["class"], pos = sz_or_ord(data, pos)
    hdr["caption"], pos = wstr(data, pos)
    hdr["font"] = None
    if style & 0x48:  # DS_SETFONT | DS_SHELLFONT
        points, weight, italic, charset = struct.unpack_from("<HHBB", data, pos)
        face, pos = wstr(data, pos + 6)
        hdr["font"] = (points, weight, italic, charset, face)

    controls = []
    for _ in range(count):
        pos = align4(pos)
        help_id, ex_style, style, *rect = struct.unpack_from("<III4h", data, pos)
        (cid,) = struct.unpack_from("<I", data, pos + 20)
        cls, pos = sz_or_ord(data, pos + 24)
        text, pos = sz_or_ord(data, pos)
        (extra,) = struct.unpack_from("<H", data, pos)
        pos += 2 + extra
        controls.append((cid, cls, text, style, tuple(rect), ex_style, help_id, extra))
    return hdr, controls


def fmt(v):
    return "0x%08X" % v if isinstance(v, int) and v > 0xFFFF else repr(v)


def check_dialog(pe):
    hdr, controls = parse_dialog(resource(pe, RT_DIALOG, DIALOG_ID))
    problems = ["%s %s, expected %s" % (k, fmt(hdr[k]), fmt(want))
                for k, want in DIALOG_HEADER.items() if hdr[k] != want]
    if len(controls) != len(DIALOG_CONTROLS):
        problems.append("%d controls, expected %d" % (len(controls), len(DIALOG_CONTROLS)))
    for i, (got, want) in enumerate(zip(controls, DIALOG_CONTROLS)):
        problems += ["control #%d (id %d) %s %s, expected %s" % (i, want[0], f, fmt(g), fmt(w))
                     for f, g, w in zip(CONTROL_FIELDS, got, want) if g != w]
    return problems


# ---------------------------------------------------------------- header, exports, imports

def machine_check(machine, name, magic, magic_name):
    """A check that the image is a DLL for this machine, with this optional header."""
    def check(pe):
        problems = []
        if pe.FILE_HEADER.Machine != pefile.MACHINE_TYPE[machine]:
            problems.append("machine 0x%04X, expected 0x%04X (%s)"
                            % (pe.FILE_HEADER.Machine, pefile.MACHINE_TYPE[machine], name))
        if pe.OPTIONAL_HEADER.Magic != magic:
            problems.append("optional header magic 0x%03X, expected 0x%03X (%s)"
                            % (pe.OPTIONAL_HEADER.Magic, magic, magic_name))
        if not pe.FILE_HEADER.Characteristics & pefile.IMAGE_CHARACTERISTICS["IMAGE_FILE_DLL"]:
            problems.append("IMAGE_FILE_DLL not set")
        return problems
    return check


check_machine = machine_check("IMAGE_FILE_MACHINE_I386", "i386", pefile.OPTIONAL_HEADER_MAGIC_PE,
                              "PE32")
check_machine_x64 = machine_check("IMAGE_FILE_MACHINE_AMD64", "AMD64",
                                  pefile.OPTIONAL_HEADER_MAGIC_PE_PLUS, "PE32+")


def check_exports(pe):
    exp = getattr(pe, "DIRECTORY_ENTRY_EXPORT", None)
    if exp is None:
        return ["no export directory"]
    problems = []
    name = pe.get_string_at_rva(exp.struct.Name).decode("ascii", "replace")
    if name != EXPORT_DLL_NAME:
        problems.append("export name %r, expected %r" % (name, EXPORT_DLL_NAME))
    if exp.struct.Base != EXPORT_BASE:
        problems.append("ordinal base %d, expected %d" % (exp.struct.Base, EXPORT_BASE))
    for field in ("NumberOfFunctions", "NumberOfNames"):
        if getattr(exp.struct, field) != len(EXPORTS):
            problems.append("%s %d, expected %d" % (field, getattr(exp.struct, field), len(EXPORTS)))
    got = {}
    for sym in exp.symbols:
        label = sym.name.decode("ascii", "replace") if sym.name else "<ordinal %d>" % sym.ordinal
        got[label] = sym.ordinal
        if sym.forwarder or not sym.address:
            problems.append("%s is forwarded or has no address" % label)
    want = {n: i + EXPORT_BASE for i, n in enumerate(EXPORTS)}
    for label in sorted(set(got) | set(want)):
        if label not in want:
            problems.append("unexpected export %s @%d" % (label, got[label]))
        elif label not in got:
            problems.append("missing export %s @%d" % (label, want[label]))
        elif got[label] != want[label]:
            problems.append("export %s @%d, expected @%d" % (label, got[label], want[label]))
    return problems


def imported_dlls(pe):
    """The DLLs the image imports from, loaded at its start or delayed."""
    return [e.dll.decode("ascii", "replace")
            for attr in ("DIRECTORY_ENTRY_IMPORT", "DIRECTORY_ENTRY_DELAY_IMPORT")
            for e in getattr(pe, attr, [])]


def check_imports(pe):
    dlls = imported_dlls(pe)
    if not dlls:
        return ["no imports found"]
    return ["imports non-system DLL %s" % d for d in dlls if d.lower() not in SYSTEM_DLLS]


def check_known_dlls(pe):
    dlls = imported_dlls(pe)
    if not dlls:
        return ["no imports found"]
    return ["imports %s, which is not one of the system's known DLLs: a file of that name "
            "beside the program would be loaded instead" % d
            for d in dlls if d.lower() not in KNOWN_DLLS]


IMAGE_DLLCHARACTERISTICS_NO_SEH = 0x0400


def check_seh(pe):
    """The plug-in stops C++ exceptions of Microsoft-compiled code with a handler of its own on
    the thread's exception chain. Windows calls such a handler only if the image allows it: the
    image must not be marked NO_SEH, and it must carry no SafeSEH table (a table would have to
    list the handler, and the GNU linker writes none)."""
    problems = []
    if pe.OPTIONAL_HEADER.DllCharacteristics & IMAGE_DLLCHARACTERISTICS_NO_SEH:
        problems.append("marked NO_SEH: its exception handler would never be called")
    pe.parse_data_directories(directories=[
        pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_LOAD_CONFIG"]])
    config = getattr(pe, "DIRECTORY_ENTRY_LOAD_CONFIG", None)
    if config is not None and getattr(config.struct, "SEHandlerTable", 0):
        problems.append("carries a SafeSEH table that does not list the plug-in's handler")
    return problems


# ---------------------------------------------------------------- programs

ASM_V1 = "urn:schemas-microsoft-com:asm.v1"
ASM_V3 = "urn:schemas-microsoft-com:asm.v3"
ASM_V2 = "urn:schemas-microsoft-com:asm.v2"
COMPATIBILITY = "urn:schemas-microsoft-com:compatibility.v1"
SETTINGS_2005 = "http://schemas.microsoft.com/SMI/2005/WindowsSettings"
SETTINGS_2016 = "http://schemas.microsoft.com/SMI/2016/WindowsSettings"
SUPPORTED_OS = {
    "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}": "Windows 7",
    "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}": "Windows 8",
    "{1f676c76-80e1-4239-95bb-83d0f6d0da78}": "Windows 8.1",
    "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}": "Windows 10 and 11",
}
COMMON_CONTROLS = {"type": "win32", "name": "Microsoft.Windows.Common-Controls",
                   "version": "6.0.0.0", "publicKeyToken": "6595b64144ccf1df"}


def q(namespace, tag):
    return "{%s}%s" % (namespace, tag)


def check_manifest(pe):
    """RT_MANIFEST 1, one language, parsed as XML: asInvoker without UI access, every supported
    Windows version declared, per-monitor DPI awareness (v2 first, the older form beside it),
    the common controls of version 6 as a dependency."""
    data = resource(pe, RT_MANIFEST, MANIFEST_ID)
    try:
        root = ElementTree.fromstring(data)
    except ElementTree.ParseError as err:
        return ["not well-formed XML: %s" % err]
    problems = []
    if root.tag != q(ASM_V1, "assembly") or root.get("manifestVersion") != "1.0":
        problems.append("root %s manifestVersion %r, expected an asm.v1 assembly 1.0"
                        % (root.tag, root.get("manifestVersion")))

    levels = [e for ns in (ASM_V3, ASM_V2)
              for e in root.iterfind("%s/%s/%s/%s" % (q(ns, "trustInfo"), q(ns, "security"),
                                                      q(ns, "requestedPrivileges"),
                                                      q(ns, "requestedExecutionLevel")))]
    if len(levels) != 1:
        problems.append("%d requestedExecutionLevel elements, expected 1" % len(levels))
    elif (levels[0].get("level"), levels[0].get("uiAccess")) != ("asInvoker", "false"):
        problems.append("requestedExecutionLevel level %r uiAccess %r, expected asInvoker false"
                        % (levels[0].get("level"), levels[0].get("uiAccess")))

    declared = {e.get("Id", "").lower() for e in root.iterfind(
        "%s/%s/%s" % (q(COMPATIBILITY, "compatibility"), q(COMPATIBILITY, "application"),
                      q(COMPATIBILITY, "supportedOS")))}
    for guid, name in SUPPORTED_OS.items():
        if guid not in declared:
            problems.append("supportedOS for %s (%s) missing" % (name, guid))

    settings = "%s/%s/" % (q(ASM_V3, "application"), q(ASM_V3, "windowsSettings"))
    aware = [e.text.strip() if e.text else "" for e in root.iterfind(settings + q(SETTINGS_2005, "dpiAware"))]
    awareness = [e.text.strip() if e.text else "" for e in root.iterfind(settings + q(SETTINGS_2016, "dpiAwareness"))]
    if aware != ["true/pm"]:
        problems.append("dpiAware %s, expected ['true/pm']" % aware)
    if len(awareness) != 1 or [v.strip() for v in awareness[0].split(",")] != ["PerMonitorV2", "PerMonitor"]:
        problems.append("dpiAwareness %s, expected ['PerMonitorV2,PerMonitor']" % awareness)

    identities = list(root.iterfind("%s/%s/%s" % (q(ASM_V1, "dependency"), q(ASM_V1, "dependentAssembly"),
                                                  q(ASM_V1, "assemblyIdentity"))))
    controls = [i for i in identities if i.get("name") == COMMON_CONTROLS["name"]]
    if len(controls) != 1:
        problems.append("%d dependencies on %s, expected 1" % (len(controls), COMMON_CONTROLS["name"]))
    else:
        for key, want in COMMON_CONTROLS.items():
            if controls[0].get(key) != want:
                problems.append("common controls %s %r, expected %r" % (key, controls[0].get(key), want))
    return problems


IMAGE_SUBSYSTEM_WINDOWS_GUI, IMAGE_SUBSYSTEM_WINDOWS_CUI = 2, 3
SUBSYSTEM_NAMES = {IMAGE_SUBSYSTEM_WINDOWS_GUI: "Windows GUI", IMAGE_SUBSYSTEM_WINDOWS_CUI: "console"}


def subsystem_check(want):
    def check(pe):
        got = pe.OPTIONAL_HEADER.Subsystem
        if got != want:
            return ["subsystem %d (%s), expected %d (%s)" % (got, SUBSYSTEM_NAMES.get(got, "?"),
                                                              want, SUBSYSTEM_NAMES[want])]
        return []
    return check


def program_machine_check(x64):
    machine, name, magic, magic_name = (
        ("IMAGE_FILE_MACHINE_AMD64", "AMD64", pefile.OPTIONAL_HEADER_MAGIC_PE_PLUS, "PE32+")
        if x64 else ("IMAGE_FILE_MACHINE_I386", "i386", pefile.OPTIONAL_HEADER_MAGIC_PE, "PE32"))

    def check(pe):
        problems = machine_check(machine, name, magic, magic_name)(pe)
        # A program, not a DLL: the DLL check's complaint turns round.
        if "IMAGE_FILE_DLL not set" in problems:
            problems.remove("IMAGE_FILE_DLL not set")
        else:
            problems.append("IMAGE_FILE_DLL set: a DLL, not a program")
        return problems
    return check


def program_strings(description, name):
    return dict(VERSION_STRINGS, FileDescription=description, InternalName=name,
                OriginalFilename=name + ".exe")


# Each shipped program by its file name: (32-bit only, subsystem, version strings or None for
# no manifest and version block of ours).
PROGRAMS = {
    "kvo-arm-bridge.exe": (True, IMAGE_SUBSYSTEM_WINDOWS_GUI,
                           program_strings("KvoScannerCimcore arm bridge (32-bit)", "kvo-arm-bridge")),
    "kvo-harness.exe": (False, IMAGE_SUBSYSTEM_WINDOWS_CUI,
                        program_strings("KvoScannerCimcore host harness", "kvo-harness")),
    "kvo_sample_host.exe": (False, IMAGE_SUBSYSTEM_WINDOWS_CUI, None),
    "kvo_gui_host.exe": (False, IMAGE_SUBSYSTEM_WINDOWS_GUI, None),
}


def program_checks(path, x64):
    """The checks for the program at `path`, by its file name; None when it is not one of ours."""
    entry = PROGRAMS.get(os.path.basename(path).lower())
    if entry is None:
        return None
    only32, subsystem, strings = entry
    if only32 and x64:
        return None
    checks = [("%s program" % ("AMD64 PE32+" if x64 else "i386 PE32"), program_machine_check(x64)),
              ("subsystem %s" % SUBSYSTEM_NAMES[subsystem], subsystem_check(subsystem)),
              ("imports only the system's known DLLs", check_known_dlls)]
    if strings is not None:
        checks += [("manifest", check_manifest),
                   ("version block", lambda pe: check_version(pe, strings, file_type=1))]
    return checks


CHECKS = [
    ("i386 PE32 DLL", check_machine),
    ("export table", check_exports),
    ("imports only system DLLs", check_imports),
    ("structured exception handlers allowed", check_seh),
    ("version block", check_version),
    ("dialog %d" % DIALOG_ID, check_dialog),
]
# x64: exceptions are unwound through the image's tables (.pdata), never through a chain of
# handlers on the stack, so there is no NO_SEH flag or SafeSEH table to check.
CHECKS_X64 = [
    ("AMD64 PE32+ DLL", check_machine_x64),
    ("export table", check_exports),
    ("imports only system DLLs", check_imports),
    ("version block", check_version),
    ("dialog %d" % DIALOG_ID, check_dialog),
]


def main(argv):
    args = argv[1:]
    program = "--program" in args
    x64 = "--x64" in args
    args = [a for a in args if a not in ("--program", "--x64")]
    if len(args) != 1 or len(argv) - 1 != len(args) + program + x64:
        print("usage: %s [--x64] path/to/KvoScannerCimcore.dll\n"
              "       %s --program [--x64] path/to/PROGRAM.exe (one of %s)"
              % (argv[0], argv[0], ", ".join(sorted(PROGRAMS))), file=sys.stderr)
        return 2
    path = args[0]
    if program:
        checks = program_checks(path, x64)
        if checks is None:
            print("pe-check: %s is not a program we ship%s (%s)"
                  % (os.path.basename(path), " for x64" if x64 else "",
                     ", ".join(sorted(PROGRAMS))), file=sys.stderr)
            return 2
    else:
        checks = CHECKS_X64 if x64 else CHECKS
    argv = [argv[0], path]
    try:
        pe = pefile.PE(argv[1], fast_load=True)
        pe.parse_data_directories(directories=[
            pefile.DIRECTORY_ENTRY[d] for d in ("IMAGE_DIRECTORY_ENTRY_EXPORT",
                                                "IMAGE_DIRECTORY_ENTRY_IMPORT",
                                                "IMAGE_DIRECTORY_ENTRY_DELAY_IMPORT")])
    except (OSError, pefile.PEFormatError) as err:
        print("pe-check: cannot read %s: %s" % (argv[1], err), file=sys.stderr)
        return 2

    passed = failed = 0
    for title, check in checks:
        try:
            problems = check(pe)
        except (LookupError, ValueError, struct.error, pefile.PEFormatError) as err:
            problems = ["cannot parse: %s" % err]
        if problems:
            failed += 1
            for p in problems:
                print("FAIL %s: %s" % (title, p))
        else:
            passed += 1
            print("ok   %s" % title)
    print("pe-check: %s: %d passed, %d failed" % (os.path.basename(path), passed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
