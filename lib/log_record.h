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

// The record being put together. Every record of the ring is far smaller
// (its longest parts are bounded: the pieces an event carries, a fatal
// message, a thread's name); an opening record that is not (a path of
// thousands of characters to escape) is written in parts.
extern char text_buffer[1 << 16];
extern std::size_t used;

// Writes the record put together, whole, where records go now.
void flush_record();

[[gnu::noinline]] void put_in_parts(const char *bytes, std::size_t size);

inline void put(const char *bytes, std::size_t size) {
    if (size > sizeof text_buffer - used) [[unlikely]] {
        put_in_parts(bytes, size);
        return;
    }
    std::memcpy(text_buffer + used, bytes, size);  // inlined where the size is known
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

void decimal(unsigned long value);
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
