// A record of the event log (log_record.h).
#include "log_record.h"

#include <cstring>

#include "log_file.h"

namespace log_record {

char text_buffer[1 << 16];
std::size_t used = 0;

namespace {

destination writing_to = destination::opening;
char after_ring_record[1 << 14];
std::size_t after_ring_used = 0;
bool first_record = true;

}  // namespace

void write_to(destination where) {
    writing_to = where;
}

void start_ring() {
    log_file::start_ring(after_ring_record, after_ring_used);
    writing_to = destination::ring;
}

void flush_record() {
    switch (writing_to) {
        case destination::opening:
            log_file::append_opening(text_buffer, used);
            break;
        case destination::after_ring_record:
            if (used <= sizeof after_ring_record - after_ring_used) {
                std::memcpy(after_ring_record + after_ring_used, text_buffer, used);
                after_ring_used += used;
            }
            break;
        case destination::ring:
            log_file::append(text_buffer, used);
            break;
    }
    used = 0;
}

void put_in_parts(const char *bytes, std::size_t size) {
    while (size > 0) {
        const std::size_t room = sizeof text_buffer - used;
        const std::size_t part = size < room ? size : room;
        std::memcpy(text_buffer + used, bytes, part);
        used += part;
        if (used == sizeof text_buffer) {
            flush_record();
        }
        bytes += part;
        size -= part;
    }
}

namespace {

// Two digits a division: every record has several numbers.
constexpr char digit_pairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

}  // namespace

void decimal(unsigned long value) {
    char digits[24];
    std::size_t at = sizeof digits;
    while (value >= 100) {
        const unsigned long pair = value % 100 * 2;
        value /= 100;
        digits[--at] = digit_pairs[pair + 1];
        digits[--at] = digit_pairs[pair];
    }
    if (value >= 10) {
        digits[--at] = digit_pairs[value * 2 + 1];
        digits[--at] = digit_pairs[value * 2];
    } else {
        digits[--at] = static_cast<char>('0' + value);
    }
    put(digits + at, sizeof digits - at);
}

void signed_decimal(long value) {
    if (value < 0) {
        text("-");
        decimal(0UL - static_cast<unsigned long>(value));
    } else {
        decimal(static_cast<unsigned long>(value));
    }
}

// A JSON string: quotes, backslashes and control characters escaped; the
// runs of characters in between are copied whole.
void quoted(const char *s, std::size_t size) {
    text("\"");
    std::size_t plain = 0;  // where the current run of plain characters starts
    for (std::size_t i = 0; i < size; i++) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\' && c != 0x7f) {
            continue;
        }
        put(s + plain, i - plain);
        plain = i + 1;
        if (c == '"' || c == '\\') {
            const char escaped[2] = {'\\', static_cast<char>(c)};
            put(escaped, 2);
        } else if (c == '\n') {
            text("\\n");
        } else {
            text("\\u00");
            const char hex[2] = {"0123456789abcdef"[c / 16], "0123456789abcdef"[c % 16]};
            put(hex, 2);
        }
    }
    put(s + plain, size - plain);
    text("\"");
}

void quoted(const char *s) {
    quoted(s, std::strlen(s));
}

void quoted(std::string_view s) {
    quoted(s.data(), s.size());
}

void start_record(std::string_view name, char phase, unsigned long ts, unsigned long tid) {
    if (first_record) {
        text("\n{\"name\":\"");
        first_record = false;
    } else {
        text(",\n{\"name\":\"");
    }
    text(name);  // the log's own names: nothing to escape
    text("\",\"ph\":\"");
    put(&phase, 1);
    text("\",\"ts\":");
    decimal(ts);
    text(",\"pid\":1,\"tid\":");
    decimal(tid);
}

void end_record() {
    text("}");
    flush_record();
}

}  // namespace log_record
