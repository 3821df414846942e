// A record of the event log, put together here and then written whole
// (log_file.h), and the JSON it is made of. Internal to the library.
//
// A record is "\n{...}" (the log's first) or ",\n{...}", one line, so that
// a record's only line break is the one before it: every string in it is
// escaped (quoted()).
#ifndef VELKTHREAD_LOG_RECORD_H
#define VELKTHREAD_LOG_RECORD_H

#include <cstddef>
#include <cstring>
#include <string_view>

namespace log_record {

// Where finished records go: the opening records, then those that follow
// the ring record (kept here until start_ring writes it), then the ring.
enum class destination : unsigned char { opening, after_ring_record, ring };

void write_to(destination where);

// Writes the ring record and the records kept for after it (log_file.h);
// from now on records go to the ring.
void start_ring();

// The record being put together: `used` bytes at `record`, which has room
// for `capacity`. Every record of the ring is far smaller than
// largest_record (its longest parts are bounded: the pieces an event
// carries, a fatal message, a thread's name); an opening record that is
// not (a path of thousands of characters to escape) is written in parts.
// A record of the ring is put together in the file itself, at the place it
// goes, wherever the file has that much room there, so that it is written
// once; elsewhere in a buffer, and copied there whole.
constexpr std::size_t largest_record = std::size_t{1} << 16;
extern char *record;
extern std::size_t used;
extern std::size_t capacity;

// Writes the record put together, whole, where records go now.
void flush_record();

[[gnu::noinline]] void put_in_parts(const char *bytes, std::size_t size);

inline void put(const char *bytes, std::size_t size) {
    if (size > capacity - used) [[unlikely]] {
        put_in_parts(bytes, size);
        return;
    }
    std::memcpy(record + used, bytes, size);  // inlined where the size is known
    used += size;
}

// A string literal: its length is known here, so the copy is inlined.
template <std::size_t N>
inline void text(const char (&literal)[N]) {
    put(literal, N - 1);
}

inline void text(std::string_view s) {
    put(s.data(), s.size());
}

[[gnu::noinline]] void decimal_of_many_digits(unsigned long value);

// Most numbers of a record are a context's, or a step early in a run.
inline void decimal(unsigned long value) {
    if (value < 10 && used < capacity) {
        record[used++] = static_cast<char>('0' + value);
        return;
    }
    decimal_of_many_digits(value);
}

void signed_decimal(long value);

// A JSON string: quotes, backslashes and control characters escaped.
void quoted(const char *s, std::size_t size);
void quoted(const char *s);
void quoted(std::string_view s);

// The start of a record: its name (one of the log's own, which need no
// escaping), phase, ts, pid 1 and tid. The caller adds the rest.
void start_record(std::string_view name, char phase, unsigned long ts, unsigned long tid);

// The record's closing brace, and the record written.
void end_record();

}  // namespace log_record

#endif  // VELKTHREAD_LOG_RECORD_H
