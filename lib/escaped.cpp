// Text shown with its control characters escaped (escaped.h).
#include "escaped.h"

#include <cstddef>

namespace escaped {

namespace {

// How many bytes the well-formed UTF-8 sequence at `at` takes (2 to 4), or
// 0 when the bytes there are none: no overlong form, no surrogate, nothing
// beyond U+10FFFF.
std::size_t sequence_length(const unsigned char *at) {
    const unsigned lead = at[0];
    std::size_t length = 0;
    unsigned low = 0x80;
    unsigned high = 0xbf;  // the range of the byte after the lead
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        low = lead == 0xe0 ? 0xa0 : 0x80;
        high = lead == 0xed ? 0x9f : 0xbf;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        low = lead == 0xf0 ? 0x90 : 0x80;
        high = lead == 0xf4 ? 0x8f : 0xbf;
    } else {
        return 0;
    }
    if (at[1] < low || at[1] > high) {
        return 0;
    }
    for (std::size_t i = 2; i < length; i++) {
        if (at[i] < 0x80 || at[i] > 0xbf) {
            return 0;  // a NUL ends the text here too
        }
    }
    return length;
}

}  // namespace

void put(std::FILE *stream, const char *text) {
    const auto *at = reinterpret_cast<const unsigned char *>(text);
    while (*at != 0) {
        const unsigned byte = *at;
        if (byte >= 0x20 && byte < 0x7f) {
            std::fputc(static_cast<int>(byte), stream);
            at++;
        } else if (byte == '\n' || byte == '\t' || byte == '\r') {
            std::fputs(byte == '\n' ? "\\n" : byte == '\t' ? "\\t" : "\\r", stream);
            at++;
        } else if (const std::size_t length = byte < 0x80 ? 0 : sequence_length(at); length == 0) {
            std::fprintf(stream, "\\x%02x", byte);  // a control, or a byte of no UTF-8
            at++;
        } else if (byte == 0xc2 && at[1] < 0xa0) {
            std::fprintf(stream, "\\u%04x", static_cast<unsigned>(at[1]));
            at += 2;
        } else {
            std::fwrite(at, 1, length, stream);
            at += length;
        }
    }
}

void into(char *buffer, std::size_t size, const char *text) {
    if (size == 0) {
        return;
    }
    buffer[0] = '\0';
    // The stream writes at most size - 1 bytes, so that the last is left
    // for the NUL, which it writes only where there is room for it.
    std::FILE *stream = size > 1 ? fmemopen(buffer, size - 1, "w") : nullptr;
    if (stream == nullptr) {
        return;
    }
    std::setvbuf(stream, nullptr, _IONBF, 0);
    put(stream, text);
    const long written = std::ftell(stream);
    std::fclose(stream);
    buffer[written >= 0 ? static_cast<std::size_t>(written) : 0] = '\0';
}

}  // namespace escaped
