// A record of the event log (log_record.h).
#include "log_record.h"

#include <cstring>

#include "log_file.h"

namespace log_record {

namespace {

char buffer[largest_record];
destination writing_to = destination::opening;
char after_ring_record[1 << 14];
std::size_t after_ring_used = 0;
bool first_record = true;

}  // namespace

char *record = buffer;
std::size_t used = 0;
std::size_t capacity = largest_record;

namespace {

// Where the next record is put together: in the file, where it has room
// for any record of the ring, else in the buffer.
void choose_place() {
    char *in_file = log_file::place(largest_record);
    record = in_file != nullptr ? in_file : buffer;
    capacity = largest_record;
}

}  // namespace

void write_to(destination where) {
    writing_to = where;
}

void start_ring() {
    log_file::start_ring(after_ring_record, after_ring_used);
    writing_to = destination::ring;
    choose_place();
}

void flush_record() {
    switch (writing_to) {
        case destination::opening:
            log_file::append_opening(record, used);
            break;
        case destination::after_ring_record:
            if (used <= sizeof after_ring_record - after_ring_used) {
                std::memcpy(after_ring_record + after_ring_used, record, used);
                after_ring_used += used;
            }
            break;
        case destination::ring:
            if (record == buffer) {
                log_file::append(record, used);
            } else {
                log_file::placed(used);
            }
            used = 0;
            choose_place();
            return;
    }
    used = 0;
}

void put_in_parts(const char *bytes, std::size_t size) {
    while (size > 0) {
        const std::size_t room = capacity - used;
        const std::size_t part = size < room ? size : room;
        std::memcpy(record + used, bytes, part);
        used += part;
        if (used == capacity) {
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

// The digits of `value`, written backwards so that they end at `end`.
void write_digits(char *end, unsigned long value) {
    while (value >= 100) {
        const unsigned long pair = value % 100 * 2;
        value /= 100;
        *--end = digit_pairs[pair + 1];
        *--end = digit_pairs[pair];
    }
    if (value >= 10) {
        *--end = digit_pairs[value * 2 + 1];
        *--end = digit_pairs[value * 2];
    } else {
        *--end = static_cast<char>('0' + value);
    }
}

// The most digits a number has (2^64 - 1 has 20).
constexpr std::size_t widest_number = 20;

std::size_t digit_count(unsigned long value) {
    std::size_t count = 1;
    for (unsigned long bound = 10; count < widest_number && value >= bound; bound *= 10) {
        count++;
    }
    return count;
}

// The digits of `value` at `out`; where they end.
char *written_decimal(char *out, unsigned long value) {
    out += digit_count(value);
    write_digits(out, value);
    return out;
}

}  // namespace

void decimal_of_many_digits(unsigned long value) {
    if (widest_number <= capacity - used) {
        used = static_cast<std::size_t>(written_decimal(record + used, value) - record);
        return;
    }
    char digits[widest_number] = {};
    const char *end = written_decimal(digits, value);
    put(digits, static_cast<std::size_t>(end - digits));
}

void signed_decimal(long value) {
    if (value < 0) {
        text("-");
        decimal(0UL - static_cast<unsigned long>(value));
    } else {
        decimal(static_cast<unsigned long>(value));
    }
}

namespace {

// The bytes a JSON string cannot hold as they are.
struct escapes {
    bool needed[256];
};
constexpr escapes json_escapes = [] {
    escapes table{};
    for (int c = 0; c < 256; c++) {
        table.needed[c] = c < 0x20 || c == '"' || c == '\\' || c == 0x7f;
    }
    return table;
}();

constexpr char hex_digits[] = "0123456789abcdef";

// The escaped form of c, one of json_escapes, at `out`; where it ends.
char *escaped(char *out, unsigned char c) {
    *out++ = '\\';
    if (c == '"' || c == '\\') {
        *out++ = static_cast<char>(c);
    } else if (c == '\n') {
        *out++ = 'n';
    } else {
        *out++ = 'u';
        *out++ = '0';
        *out++ = '0';
        *out++ = hex_digits[c / 16];
        *out++ = hex_digits[c % 16];
    }
    return out;
}

// The longest a string's escaped form can be: \u00XX for every byte.
constexpr std::size_t widest_escape = 6;

}  // namespace

// A JSON string: quotes, backslashes and control characters escaped. One
// that fits in the record however it is escaped (the pieces of an event,
// a name) is written there byte by byte; a longer one in runs of plain
// bytes, each copied whole.
void quoted(const char *s, std::size_t size) {
    const std::size_t room = capacity - used;
    if (room >= 2 && size <= (room - 2) / widest_escape) {
        char *out = record + used;
        *out++ = '"';
        for (std::size_t i = 0; i < size; i++) {
            const auto c = static_cast<unsigned char>(s[i]);
            if (json_escapes.needed[c]) [[unlikely]] {
                out = escaped(out, c);
            } else {
                *out++ = static_cast<char>(c);
            }
        }
        *out++ = '"';
        used = static_cast<std::size_t>(out - record);
        return;
    }
    text("\"");
    std::size_t plain = 0;  // where the current run of plain characters starts
    for (std::size_t i = 0; i < size; i++) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (!json_escapes.needed[c]) {
            continue;
        }
        put(s + plain, i - plain);
        plain = i + 1;
        char escape[widest_escape] = {};
        const char *end = escaped(escape, c);
        put(escape, static_cast<std::size_t>(end - escape));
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

namespace {

// A step's ts, as text: the records come in runs of one ts, each run's the
// one before or one more, so the text is kept and counted on rather than
// made again. Spaces follow the digits, up to the widest a ts can be, so
// that the text is copied whole and the bytes past its digits, which
// what follows overwrites, are blank until then.
char ts_text[widest_number] = {'0', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
                               ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
std::size_t ts_length = 1;
unsigned long ts_value = 0;

// The text of ts, at `out`; where it ends.
char *written_ts(char *out, unsigned long ts) {
    if (ts == ts_value + 1) {
        std::size_t at = ts_length;
        while (at > 0 && ts_text[at - 1] == '9') {
            ts_text[--at] = '0';
        }
        if (at > 0) {
            ts_text[at - 1]++;
            ts_value = ts;
        }
    }
    if (ts != ts_value) {
        std::memset(ts_text, ' ', sizeof ts_text);
        ts_length = static_cast<std::size_t>(written_decimal(ts_text, ts) - ts_text);
        ts_value = ts;
    }
    std::memcpy(out, ts_text, sizeof ts_text);
    return out + ts_length;
}

}  // namespace

void start_record(std::string_view name, char phase, unsigned long ts, unsigned long tid) {
    constexpr std::string_view head = ",\n{\"name\":\"";
    constexpr std::string_view before_phase = "\",\"ph\":\"";
    constexpr std::string_view before_ts = "\",\"ts\":";
    constexpr std::string_view before_tid = ",\"pid\":1,\"tid\":";
    constexpr std::size_t fixed = head.size() + before_phase.size() + 1 + before_ts.size() + widest_number +
                                  before_tid.size() + widest_number;
    if (first_record || name.size() + fixed > capacity - used) [[unlikely]] {
        // (Not head.substr(1): a function of the standard library that an
        // unoptimised build leaves out of line would be exported with it.)
        text(first_record ? std::string_view("\n{\"name\":\"") : head);
        first_record = false;
        text(name);
        text(before_phase);
        put(&phase, 1);
        text(before_ts);
        decimal(ts);
        text(before_tid);
        decimal(tid);
        return;
    }
    // Put together where it goes, without a test of the room at each part.
    char *out = record + used;
    std::memcpy(out, head.data(), head.size());
    out += head.size();
    std::memcpy(out, name.data(), name.size());  // the log's own names: nothing to escape
    out += name.size();
    std::memcpy(out, before_phase.data(), before_phase.size());
    out += before_phase.size();
    *out++ = phase;
    std::memcpy(out, before_ts.data(), before_ts.size());
    out = written_ts(out + before_ts.size(), ts);
    std::memcpy(out, before_tid.data(), before_tid.size());
    out += before_tid.size();
    out = written_decimal(out, tid);
    used = static_cast<std::size_t>(out - record);
}

void end_record() {
    text("}");
    flush_record();
}

}  // namespace log_record
