// What kind of file a library candidate is, from its headers: a Windows PE file or an ELF
// file, whether it is a library, its word size and machine. Read the same way on every OS.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace harness {

struct BinaryFormat {
    enum class Kind { Unreadable, Other, Pe, Elf };
    Kind kind = Kind::Unreadable;
    bool library = false;  // PE: the DLL flag; ELF: a shared object (ET_DYN)
    int bits = 0;          // 32 or 64; 0 when the header does not say
    uint16_t machine = 0;  // PE Machine or ELF e_machine
    std::string error;     // why an Unreadable file could not be read
};

BinaryFormat readBinaryFormat(const std::string& path);

// The names a Windows DLL exports, read from its file without loading it (a 32-bit DLL that a
// 64-bit process cannot load, say). False with the reason in `error` when the file is no PE
// file or its export table cannot be read; a DLL without one exports nothing.
bool readExportNames(const std::string& path, std::vector<std::string>& names, std::string& error);

// "i386", "x86-64", ... or "machine 0x1234".
std::string machineName(BinaryFormat::Kind kind, uint16_t machine);

}  // namespace harness
