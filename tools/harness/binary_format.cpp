#include "tools/harness/binary_format.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace harness {

namespace {

uint16_t le16(const unsigned char* bytes) {
    return static_cast<uint16_t>(bytes[0] | bytes[1] << 8);
}

uint32_t le32(const unsigned char* bytes) {
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

constexpr uint16_t kPeDllFlag = 0x2000;  // IMAGE_FILE_DLL
constexpr uint16_t kPe32Magic = 0x10B;
constexpr uint16_t kPe32PlusMagic = 0x20B;
constexpr uint16_t kElfSharedObject = 3;  // ET_DYN
constexpr unsigned char kElfMagic[4] = {0x7F, 'E', 'L', 'F'};

// A PE file: "MZ", the offset of "PE\0\0" at 0x3C, then the file header and the optional
// header's magic, which tells PE32 from PE32+.
void readPe(FILE* file, const unsigned char* dos, size_t length, BinaryFormat& format) {
    format.kind = BinaryFormat::Kind::Other;
    if (length < 0x40) return;
    uint32_t offset = le32(dos + 0x3C);
    unsigned char header[26];
    if (fseek(file, static_cast<long>(offset), SEEK_SET) != 0 ||
        fread(header, 1, sizeof header, file) != sizeof header ||
        memcmp(header, "PE\0\0", 4) != 0) {
        return;  // a DOS program, or cut short
    }
    format.kind = BinaryFormat::Kind::Pe;
    format.machine = le16(header + 4);
    format.library = (le16(header + 22) & kPeDllFlag) != 0;
    uint16_t magic = le16(header + 24);
    format.bits = magic == kPe32Magic ? 32 : magic == kPe32PlusMagic ? 64 : 0;
}

void readElf(const unsigned char* header, size_t length, BinaryFormat& format) {
    format.kind = BinaryFormat::Kind::Elf;
    if (length < 20) return;
    format.bits = header[4] == 1 ? 32 : header[4] == 2 ? 64 : 0;
    if (header[5] != 1) return;  // not little-endian: type and machine unread
    format.library = le16(header + 16) == kElfSharedObject;
    format.machine = le16(header + 18);
}

}  // namespace

BinaryFormat readBinaryFormat(const std::string& path) {
    BinaryFormat format;
    FILE* file = fopen(path.c_str(), "rb");
    if (!file) {
        format.error = strerror(errno);
        return format;
    }
    unsigned char start[64];
    size_t length = fread(start, 1, sizeof start, file);
    format.kind = BinaryFormat::Kind::Other;
    if (length >= 2 && start[0] == 'M' && start[1] == 'Z') {
        readPe(file, start, length, format);
    } else if (length >= 4 && memcmp(start, kElfMagic, sizeof kElfMagic) == 0) {
        readElf(start, length, format);
    }
    fclose(file);
    return format;
}

namespace {

// A PE file's bytes, read whole (arm libraries are small), with the mapping of relative
// virtual addresses to file offsets through its section table.
struct PeFile {
    std::vector<unsigned char> bytes;
    uint32_t sections = 0;  // offset of the section table
    uint16_t sectionCount = 0;

    bool has(uint64_t offset, uint64_t size) const { return offset + size <= bytes.size(); }
    // The file offset of `rva`, or -1 where no section holds it.
    int64_t offsetOf(uint32_t rva) const {
        for (uint16_t i = 0; i < sectionCount; ++i) {
            const unsigned char* section = bytes.data() + sections + 40u * i;
            uint32_t virtualSize = le32(section + 8), address = le32(section + 12);
            uint32_t rawSize = le32(section + 16), rawOffset = le32(section + 20);
            uint32_t size = virtualSize > rawSize ? virtualSize : rawSize;
            if (rva >= address && rva - address < size) return int64_t(rawOffset) + (rva - address);
        }
        return -1;
    }
};

}  // namespace

bool readExportNames(const std::string& path, std::vector<std::string>& names, std::string& error) {
    names.clear();
    FILE* file = fopen(path.c_str(), "rb");
    if (!file) {
        error = strerror(errno);
        return false;
    }
    PeFile pe;
    unsigned char chunk[65536];
    for (size_t n; (n = fread(chunk, 1, sizeof chunk, file)) > 0;) {
        pe.bytes.insert(pe.bytes.end(), chunk, chunk + n);
    }
    fclose(file);
    error = "not a Windows DLL";
    if (!pe.has(0, 0x40) || pe.bytes[0] != 'M' || pe.bytes[1] != 'Z') return false;
    uint32_t header = le32(pe.bytes.data() + 0x3C);
    if (!pe.has(header, 24) || memcmp(pe.bytes.data() + header, "PE\0\0", 4) != 0) return false;
    pe.sectionCount = le16(pe.bytes.data() + header + 6);
    uint16_t optionalSize = le16(pe.bytes.data() + header + 20);
    uint32_t optional = header + 24;
    pe.sections = optional + optionalSize;
    if (!pe.has(optional, 2) || !pe.has(pe.sections, 40u * pe.sectionCount)) return false;
    uint16_t magic = le16(pe.bytes.data() + optional);
    // The export table's entry in the data directories: after 96 bytes (PE32) or 112 (PE32+).
    uint32_t directory = optional + (magic == kPe32PlusMagic ? 112 : 96);
    if ((magic != kPe32Magic && magic != kPe32PlusMagic) || directory + 8 > pe.sections) {
        return false;
    }
    error = "its export table cannot be read";
    uint32_t exportsRva = le32(pe.bytes.data() + directory);
    if (exportsRva == 0) return true;
    int64_t exports = pe.offsetOf(exportsRva);
    if (exports < 0 || !pe.has(static_cast<uint64_t>(exports), 40)) return false;
    uint32_t count = le32(pe.bytes.data() + exports + 24);
    int64_t table = pe.offsetOf(le32(pe.bytes.data() + exports + 32));
    if (count > 0 && (table < 0 || !pe.has(static_cast<uint64_t>(table), 4ull * count))) {
        return false;
    }
    for (uint32_t i = 0; i < count; ++i) {
        int64_t name = pe.offsetOf(le32(pe.bytes.data() + table + 4ull * i));
        if (name < 0 || !pe.has(static_cast<uint64_t>(name), 1)) return false;
        const char* start = reinterpret_cast<const char*>(pe.bytes.data() + name);
        const void* end = memchr(start, 0, pe.bytes.size() - static_cast<size_t>(name));
        if (!end) return false;
        names.emplace_back(start, static_cast<const char*>(end) - start);
    }
    error.clear();
    return true;
}

std::string machineName(BinaryFormat::Kind kind, uint16_t machine) {
    struct Name {
        uint16_t code;
        const char* name;
    };
    static const Name pe[] = {{0x014C, "i386"},
                              {0x8664, "x86-64"},
                              {0xAA64, "ARM64"},
                              {0x01C4, "ARM"},
                              {0x0200, "IA-64"}};
    static const Name elf[] = {{3, "i386"}, {62, "x86-64"}, {183, "AArch64"}, {40, "ARM"}};
    if (kind == BinaryFormat::Kind::Pe) {
        for (const Name& n : pe) {
            if (n.code == machine) return n.name;
        }
    } else if (kind == BinaryFormat::Kind::Elf) {
        for (const Name& n : elf) {
            if (n.code == machine) return n.name;
        }
    }
    char text[24];
    snprintf(text, sizeof text, "machine 0x%04X", machine);
    return text;
}

}  // namespace harness
