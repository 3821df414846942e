// The event log's file: one writer, records straight into a shared mapping,
// and a bound. Internal to the library.
//
// The file is a JSON array, one record a line: "[", then each record as
// "\n{...}" (the first) or ",\n{...}", then "\n]\n" when the process exits.
// Its unwritten space is blank (spaces, which JSON ignores). Every record is
// in the file the moment it is written, so a run that ends in exit(1), a
// crash or a kill keeps every event up to its end; such a log has no
// closing bracket, and its newest record may be cut in half.
//
// The file grows in steps, by blanks written to it: the first of
// first_step, each next as long as the file already is, up to a step of
// largest_step, none past the bound; at exit it is cut to the end of the
// data. So a short run writes a short file, and at every moment the file
// is records, then blank space.
//
// The bound (the flight recorder). The file never grows beyond `limit`
// bytes. The opening records come first and are never overwritten; after
// them, from offset `start`, the other records fill a ring that reaches at
// most to the bound. When the next record does not fit, the ring wraps: new
// records are written from `start` again, over the oldest. Before a record
// is overwritten or cut by a new one, it is blanked whole: its bytes become
// spaces (its head last, so that a half-blanked record reads as a cut one),
// after the ring record below says it is gone. So the records are always
// whole JSON but for one cut record at the end of the newest ones, and they
// run, oldest first, from offset `oldest` to the end of the data, then from
// `start` up to `oldest`. The opening record velkthread_ring says where:
//   {"name":"velkthread_ring",...,"args":{"start":S,"oldest":O,"dropped":D}}
// S, O and D are decimal numbers padded with leading spaces to 16
// characters, each at an offset of the file that is a multiple of 16, so
// that each is rewritten by one 16-byte store: a process that dies at any
// moment leaves each of them whole. O is the offset of the oldest record
// (S until the ring first wraps, and again once the records of the lap
// before are all overwritten); D counts the event records (instants) that
// have been overwritten. Both are rewritten before a record is blanked (O
// first, so that for the moment of one store D may lag one behind). A
// process that dies between those stores and the blanking leaves the record
// whole right after the newest ones, with a time earlier than that of the
// record before it: readers leave such a last record out.
#ifndef VELKTHREAD_LOG_FILE_H
#define VELKTHREAD_LOG_FILE_H

#include <cstddef>

namespace log_file {

// The bound when none is chosen, in bytes: the log of a long run of a demo
// (yield_loop 100000 writes about 136 MB) fits whole, and a program that
// never ends (about 100 MB a second) stops growing within seconds.
constexpr std::size_t default_limit = std::size_t{256} << 20;
// The smallest bound: room for the opening records of any program (up to
// 64 modules with their paths) and a ring that holds thousands of events.
constexpr std::size_t min_limit = std::size_t{1} << 20;

// Opens `path` for writing, as a shell's `>` would, but only a plain file
// with one name that is not the program's own standard output, without
// following a symbolic link in its last component; a file that cannot be
// used ends the process with a message on stderr, status 1. A file that
// another process is writing (it holds the file's lock) is left untouched:
// false, after saying so on stderr. The file is emptied only once this
// process holds its lock. A file that cannot grow, then or later, ends the
// process with a message that says why (a full file system, the limit on
// a file's size), status 1.
bool open(const char *path, std::size_t limit);

// An opening record (before the ring), whole.
void append_opening(const char *bytes, std::size_t size);

// Writes the velkthread_ring record, then `rest` (the opening records that
// follow it); the ring starts after them.
void start_ring(const char *rest, std::size_t size);

// A record of the ring, whole.
void append(const char *bytes, std::size_t size);

// Where a record of the ring of at most `size` bytes can be put together
// in the file itself, at the place it goes, with no work first: blank room
// that no record holds, before the ring's end. Null where there is less
// (the file must grow first, or the ring move on).
char *place(std::size_t size);

// The record of `size` bytes put together at place() is whole: the next
// one goes after it.
void placed(std::size_t size);

// At exit, before the last records: from now on a failure to write the
// log ends the process at once (exit is running already).
void closing();

// At exit: the closing bracket after the data, and the file trimmed to it.
void close();

// Whether writing the log has failed (the process is ending for it).
bool failed();

// For a SIGBUS handler (async-signal-safe): whether the fault at `address`
// lies in the log's mapping, which happens only when another program has
// truncated the file under this one.
bool holds(const void *address);

// For a SIGBUS handler (async-signal-safe): says on stderr that the log was
// truncated under the program, naming it, and ends the process, status 1.
[[noreturn]] void truncated_under_us();

}  // namespace log_file

#endif  // VELKTHREAD_LOG_FILE_H
