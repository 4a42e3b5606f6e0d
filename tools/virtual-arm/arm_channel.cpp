// The virtual arm's control channel: messages and the pipe they travel on (arm_channel.h).
#include "tools/virtual-arm/arm_channel.h"

#include <cstring>

namespace armchannel {

// The type tag is set to match the payload, so encode picks the right branch.
Value Value::of(int32_t v) {
    Value value;
    value.type = Type::Int;
    value.i = v;
    return value;
}

Value Value::of(double v) {
    Value value;
    value.type = Type::Double;
    value.d = v;
    return value;
}

// A null pointer gives NoString, which encode writes as its tag byte alone, with `s` left empty.
Value Value::of(const char* v) {
    Value value;
    value.type = v ? Type::String : Type::NoString;
    if (v) value.s = v;
    return value;
}

// Any index past the end or a value of another type gives the fallback; for example, a Double at
// index 0 read as integer(0, -1) yields -1.
int32_t Message::integer(size_t index, int32_t fallback) const {
    return index < values.size() && values[index].type == Value::Type::Int ? values[index].i
                                                                           : fallback;
}

double Message::real(size_t index, double fallback) const {
    return index < values.size() && values[index].type == Value::Type::Double ? values[index].d
                                                                              : fallback;
}

// The pointer refers into this message's own string, so it stays usable only while the message
// lives and that value is unchanged.
const char* Message::text(size_t index) const {
    return index < values.size() && values[index].type == Value::Type::String
               ? values[index].s.c_str()
               : nullptr;
}

namespace {

// Little-endian, low byte first: 0x01020304 appends the bytes 04 03 02 01.
void put32(std::string& out, uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((v >> shift) & 0xFF);
}

// Precondition: four bytes exist from `at`; decode checks this with need(4) before each call.
uint32_t get32(const std::string& in, size_t at) {
    uint32_t v = 0;
    for (int b = 3; b >= 0; --b) v = v << 8 | static_cast<unsigned char>(in[at + b]);
    return v;
}

}  // namespace

// Body layout is kind, call number, then per value a tag byte and its payload. The frame prepends
// the body length. For example, a Call with one Int has a 13-byte body (4+4+1+4), so the frame is
// 17 bytes, starting with 13.
std::string encode(const Message& message) {
    std::string body;
    put32(body, static_cast<uint32_t>(message.kind));
    put32(body, message.id);
    for (const Value& value : message.values) {
        body += static_cast<char>(value.type);
        switch (value.type) {
            case Value::Type::Int:
                put32(body, static_cast<uint32_t>(value.i));
                break;
            case Value::Type::Double: {
                uint64_t bits;
                // Copying the bits through memcpy sends the double unchanged, low 32 bits first.
                memcpy(&bits, &value.d, sizeof bits);
                put32(body, static_cast<uint32_t>(bits));
                put32(body, static_cast<uint32_t>(bits >> 32));
                break;
            }
            case Value::Type::String:
                put32(body, static_cast<uint32_t>(value.s.size()));
                body += value.s;
                break;
            case Value::Type::NoString:
                break;
        }
    }
    std::string framed;
    put32(framed, static_cast<uint32_t>(body.size()));
    return framed + body;
}

// Takes the body without its length prefix. Fewer than 8 bytes leaves no room for kind and call
// number. On failure the message may be partly filled.
bool decode(const std::string& bytes, Message& message) {
    if (bytes.size() < 8) return false;
    message.kind = static_cast<Kind>(get32(bytes, 0));
    message.id = get32(bytes, 4);
    message.values.clear();
    for (size_t at = 8; at < bytes.size();) {
        Value value;
        value.type = static_cast<Value::Type>(bytes[at++]);
        // The subtraction cannot wrap, because `at` never passes the end: every advance is checked
        // first.
        auto need = [&](size_t n) { return bytes.size() - at >= n; };
        switch (value.type) {
            case Value::Type::Int:
                if (!need(4)) return false;
                value.i = static_cast<int32_t>(get32(bytes, at));
                at += 4;
                break;
            case Value::Type::Double: {
                if (!need(8)) return false;
                uint64_t bits = get32(bytes, at) | static_cast<uint64_t>(get32(bytes, at + 4))
                                                       << 32;
                memcpy(&value.d, &bits, sizeof bits);
                at += 8;
                break;
            }
            case Value::Type::String: {
                if (!need(4)) return false;
                uint32_t length = get32(bytes, at);
                at += 4;
                // A declared string length beyond the remaining bytes fails the message instead of
                // reading past the body.
                if (!need(length)) return false;
                value.s = bytes.substr(at, length);
                at += length;
                break;
            }
            case Value::Type::NoString:
                break;
            // An unknown tag byte rejects the whole message.
            default:
                return false;
        }
        message.values.push_back(std::move(value));
    }
    return true;
}

Pipe::~Pipe() {
    if (m_handle != INVALID_HANDLE_VALUE) CloseHandle(m_handle);
}

// One overlapped read or write of exactly `size` bytes, waited for.
bool Pipe::transfer(bool reading, char* data, DWORD size) {
    // A fresh manual-reset event per transfer keeps a reader and a concurrent writer from sharing
    // one.
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!event) return false;
    bool ok = true;
    // Loops until every byte has moved, since one call may move fewer than asked.
    while (ok && size > 0) {
        OVERLAPPED overlapped;
        memset(&overlapped, 0, sizeof overlapped);
        overlapped.hEvent = event;
        DWORD done = 0;
        BOOL started = reading ? ReadFile(m_handle, data, size, &done, &overlapped)
                               : WriteFile(m_handle, data, size, &done, &overlapped);
        if (!started && GetLastError() != ERROR_IO_PENDING) {
            ok = false;
        } else if (!GetOverlappedResult(m_handle, &overlapped, &done, TRUE) || done == 0) {
            ok = false;
        }
        data += done;
        size -= done;
    }
    CloseHandle(event);
    return ok;
}

bool Pipe::read(Message& message) {
    char header[4];
    if (!transfer(true, header, sizeof header)) return false;
    uint32_t length = get32(std::string(header, sizeof header), 0);
    // Checked before allocating, so a broken length cannot make a huge buffer.
    if (length > kMessageLimit) return false;
    std::string body(length, '\0');
    // An empty body skips the read; decode then rejects it as shorter than 8 bytes.
    if (length > 0 && !transfer(true, &body[0], length)) return false;
    return decode(body, message);
}

bool Pipe::write(const Message& message) {
    std::string bytes = encode(message);
    // Encoding happens outside the lock. The lock keeps two writers' messages from interleaving on
    // the pipe.
    std::lock_guard<std::mutex> lock(m_writeMutex);
    return transfer(false, &bytes[0], static_cast<DWORD>(bytes.size()));
}

}  // namespace armchannel
