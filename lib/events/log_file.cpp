// The event log's file (log_file.h): opening it for one writer, the mapping
// the records go into, the ring that bounds it, and what a truncation
// under the program does.
#include "log_file.h"

#include <emmintrin.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "escaped.h"

namespace log_file {

namespace {

const char *log_path = nullptr;
// The path as messages show it: a path can hold any byte but NUL, and none
// of them reaches the terminal raw.
char shown_path[4 * PATH_MAX + 1] = "";
int log_fd = -1;

// The whole of [0, limit) is mapped at once; the file itself grows in
// steps, each as large as the file was (so that a short run writes a short
// file and a long one few steps), up to a step of largest_step, never past
// the bound. It grows only by blanks written to it, never by a length
// that the kernel fills with zeros: a process killed while it grows leaves
// blank space after its records. A disk with no room for them fails the
// step, and not some later write through the mapping (a SIGBUS).
constexpr std::size_t first_step = std::size_t{16} << 10;
constexpr std::size_t largest_step = std::size_t{1} << 20;
constexpr std::size_t page_bytes = 4096;

char *mapping = nullptr;
std::size_t mapping_size = 0;
std::size_t allocated = 0;  // the file's length: [0, allocated) is blank where unwritten

// Where the file system keeps no account of dirty pages (tmpfs), a page
// read through the mapping is mapped writable, and with it the pages around
// it (the kernel's fault-around, 64 KiB), so the new part is mapped ahead
// by a read every 64 KiB: one fault for 16 pages, where MADV_POPULATE_READ
// takes each page on its own. Elsewhere a page's first write must reach the
// file system anyway, and is left to fault as it comes.
bool map_ahead = false;
constexpr std::size_t fault_around_bytes = std::size_t{64} << 10;

// The blanks each step writes, a page of them written again and again.
alignas(page_bytes) char blank_page[page_bytes];

// Offsets in the file. Before the ring starts, records go to `write_at`
// one after the other. Then:
//   start        where the ring begins
//   ring_end     where it ends: the bound, less room for the closing "\n]\n"
//   write_at     where the next record goes
//   oldest       the oldest record
//   lap_end      the end of the records of the lap before, while some of
//                them are left ahead of write_at (they run from oldest to
//                lap_end); 0 otherwise (the records run from start to
//                write_at, and oldest is start)
//   room_end     how far the next records may go without more work
std::size_t start = 0;
std::size_t ring_end = 0;
std::size_t write_at = 0;
std::size_t oldest = 0;
std::size_t lap_end = 0;
std::size_t room_end = 0;
unsigned long long dropped = 0;

// The offsets of the ring record's three fields, and their width.
constexpr std::size_t field_width = 16;
std::size_t start_field = 0;
std::size_t oldest_field = 0;
std::size_t dropped_field = 0;

// Said on stderr by the SIGBUS handler, which can build nothing.
char truncated_message[4200];
std::size_t truncated_length = 0;

bool has_failed = false;
bool exiting = false;

// A log that cannot be written ends the process. Within exit (the last
// records) it ends at once, having flushed what the program printed.
[[noreturn]] void give_up(const char *what, const char *reason) {
    std::fprintf(stderr, "velkthread: event log %s: %s%s\n", shown_path, what, reason);
    has_failed = true;
    if (exiting) {
        std::fflush(stdout);
        _exit(1);
    }
    std::exit(1);
}

// ---- Opening -------------------------------------------------------------------

bool same_file(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Opens the file without changing it, and refuses anything but a plain
// file with one name that is not standard output: a name that turns out to
// be a link, a device, a FIFO, a hard link to some other file or the file
// the program's own output goes to is left alone.
void open_file() {
    log_fd = ::open(log_path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, 0644);
    if (log_fd < 0) {
        give_up("", std::strerror(errno));
    }
    struct stat facts {};
    if (fstat(log_fd, &facts) != 0) {
        give_up("", std::strerror(errno));
    }
    if (!S_ISREG(facts.st_mode)) {
        give_up("", "not a plain file");
    }
    if (facts.st_nlink > 1) {
        give_up("", "has other names (hard links); not overwritten");
    }
    struct stat output {};
    if (fstat(STDOUT_FILENO, &output) == 0 && same_file(facts, output)) {
        give_up("", "is the program's standard output; not overwritten");
    }
}

// The file's length after the step that makes room for `needed` bytes.
std::size_t next_length(std::size_t needed) {
    std::size_t step = allocated == 0 ? first_step : allocated;
    if (step > largest_step) {
        step = largest_step;
    }
    std::size_t length = allocated + step;
    if (length < needed) {
        length = (needed + page_bytes - 1) / page_bytes * page_bytes;
    }
    return length < mapping_size ? length : mapping_size;
}

// Where the limit on a file's size (ulimit -f) stops the file, which would
// otherwise raise SIGXFSZ in the middle of a step: it is said instead.
std::size_t within_size_limit(std::size_t length, std::size_t needed) {
    struct rlimit size_limit {};
    if (getrlimit(RLIMIT_FSIZE, &size_limit) != 0 || size_limit.rlim_cur == RLIM_INFINITY ||
        length <= size_limit.rlim_cur) {
        return length;
    }
    if (needed > size_limit.rlim_cur) {
        char reason[128];
        std::snprintf(reason, sizeof reason, "the limit on a file's size (ulimit -f) is %llu bytes",
                      static_cast<unsigned long long>(size_limit.rlim_cur));
        give_up("cannot grow: ", reason);
    }
    return size_limit.rlim_cur;
}

// Whether another program has truncated the file: it is shorter than the
// steps made it, or (once a step has grown it again) its first byte is not
// the log's "[" but the zero of a hole.
bool truncated_by_another() {
    struct stat facts {};
    return (fstat(log_fd, &facts) == 0 && facts.st_size < static_cast<off_t>(allocated)) || mapping[0] != '[';
}

// Grows the file by a step that holds `needed` bytes, blank. A file that
// another program truncated would be grown again over the hole it left, and
// the writes through the mapping, which would have faulted, would go on:
// so, but for the first step, the truncation is looked for before the step
// and after it (it cannot come in the middle of one).
void grow_to(std::size_t needed) {
    if (allocated > 0 && truncated_by_another()) {
        truncated_under_us();
    }
    const std::size_t length = within_size_limit(next_length(needed), needed);
    constexpr int pages_per_call = 64;
    iovec blanks[pages_per_call];
    for (iovec &blank : blanks) {
        blank = {blank_page, sizeof blank_page};
    }
    std::size_t at = allocated;
    while (at < length) {
        const std::size_t left = length - at;
        int count = 0;
        for (std::size_t covered = 0; covered < left && count < pages_per_call; covered += page_bytes) {
            blanks[count].iov_len = left - covered < page_bytes ? left - covered : page_bytes;
            count++;
        }
        const ssize_t written = pwritev(log_fd, blanks, count, static_cast<off_t>(at));
        if (written <= 0) {
            give_up("cannot grow: ", written < 0 ? std::strerror(errno) : "nothing written");
        }
        at += static_cast<std::size_t>(written);
    }
    if (map_ahead) {
        for (std::size_t ahead = allocated; ahead < length; ahead += fault_around_bytes) {
            static_cast<void>(*static_cast<volatile char *>(mapping + ahead));
        }
    }
    if (allocated > 0 && truncated_by_another()) {
        truncated_under_us();
    }
    allocated = length;
}

// ---- Truncation under the program ------------------------------------------------

struct sigaction previous_bus_error {};

// A fault in the log's mapping ends the program with a message; any other
// SIGBUS is handled as it would be without this handler.
void on_bus_error(int signal, siginfo_t *info, void *context) {
    if (holds(info->si_addr)) {
        truncated_under_us();
    }
    if ((previous_bus_error.sa_flags & SA_SIGINFO) != 0) {
        previous_bus_error.sa_sigaction(signal, info, context);
    } else if (previous_bus_error.sa_handler != SIG_DFL && previous_bus_error.sa_handler != SIG_IGN) {
        previous_bus_error.sa_handler(signal);
    } else {
        // A fault comes back at once from the instruction that made it, to
        // the disposition restored here; a SIGBUS that was sent is sent
        // again (it is blocked until this handler returns).
        sigaction(SIGBUS, &previous_bus_error, nullptr);
        if (info->si_code <= 0 && previous_bus_error.sa_handler == SIG_DFL) {
            raise(SIGBUS);
        }
    }
}

void catch_truncation() {
    truncated_length = static_cast<std::size_t>(
        std::snprintf(truncated_message, sizeof truncated_message,
                      "velkthread: event log %s: truncated by another program while in use\n", shown_path));
    if (truncated_length >= sizeof truncated_message) {
        truncated_length = sizeof truncated_message - 1;
    }
    struct sigaction action {};
    action.sa_sigaction = on_bus_error;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    sigaction(SIGBUS, &action, &previous_bus_error);
}

// ---- The ring ------------------------------------------------------------------

// Rewrites a field of the ring record with one store, so that it is always
// a whole number (see log_file.h).
void rewrite_field(std::size_t field, unsigned long long value) {
    alignas(16) char text[field_width];
    std::memset(text, ' ', sizeof text);
    std::size_t at = sizeof text;
    do {
        text[--at] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0 && at > 0);
    _mm_store_si128(reinterpret_cast<__m128i *>(mapping + field),
                    _mm_load_si128(reinterpret_cast<const __m128i *>(text)));
}

// Where the record at `offset` (of the lap ahead) ends: where the next one
// begins, or lap_end. A record is one line: its ",\n" is the only line
// break in it (the log escapes every other).
std::size_t end_of_record(std::size_t offset) {
    const void *line_break = std::memchr(mapping + offset + 2, '\n', lap_end - offset - 2);
    return line_break != nullptr
               ? static_cast<std::size_t>(static_cast<const char *>(line_break) - mapping) - 1
               : lap_end;
}

// Whether the record at `offset` is an instant: ,\n{"name":"NAME","ph":"i"
bool is_instant(std::size_t offset, std::size_t end) {
    constexpr std::size_t name_at = sizeof ",\n{\"name\":\"" - 1;
    constexpr std::size_t phase_after_name = sizeof "\",\"ph\":\"" - 1;
    const char *name = mapping + offset + name_at;
    const auto *quote = static_cast<const char *>(std::memchr(name, '"', end - offset - name_at));
    return quote != nullptr && quote + phase_after_name < mapping + end && quote[phase_after_name] == 'i';
}

// Overwrites the oldest record with blanks: first the ring record stops
// naming it, then its bytes go, its head last, so that at any moment it is
// either whole or reads as a cut record right after the newest ones. A
// reader tells the whole one, left by a process that died in between, by
// its time: earlier than that of the record before it.
void drop_oldest() {
    const std::size_t end = end_of_record(oldest);
    const bool instant = is_instant(oldest, end);
    const std::size_t next = end == lap_end ? start : end;
    rewrite_field(oldest_field, next);
    if (instant) {
        dropped++;
        rewrite_field(dropped_field, dropped);
    }
    constexpr std::size_t head = 3;  // ",\n{"
    std::memset(mapping + oldest + head, ' ', end - oldest - head);
    asm volatile("" ::: "memory");  // the head goes after the rest
    std::memset(mapping + oldest, ' ', head);
    if (end == lap_end) {
        lap_end = 0;  // the lap before is gone
    }
    oldest = next;
}

// Makes room for a record of `size` bytes at write_at, which does not fit
// before room_end: grows the file, drops the oldest records, or wraps.
[[gnu::noinline]] void make_room(std::size_t size) {
    if (size > ring_end - start) {
        give_up("", "a record larger than the bound allows");
    }
    for (;;) {
        if (lap_end != 0) {
            if (write_at + size <= oldest) {
                room_end = oldest;
                return;
            }
            drop_oldest();
        } else if (write_at + size <= ring_end) {
            if (write_at + size > allocated) {
                grow_to(write_at + size);
            }
            room_end = allocated < ring_end ? allocated : ring_end;
            return;
        } else {
            // The record does not fit before the end: the ring wraps, and
            // the records from start on are the oldest now.
            lap_end = write_at;
            write_at = start;
            oldest = start;
        }
    }
}

// Where the velkthread_ring record's fields go: after `offset`, at the next
// multiple of 16, past the blanks that pad the field there.
std::size_t aligned(std::size_t offset) {
    return (offset + field_width - 1) / field_width * field_width;
}

}  // namespace

bool open(const char *path, std::size_t limit) {
    log_path = path;
    escaped::into(shown_path, sizeof shown_path, path);
    open_file();
    // One writer: the lock is taken before anything is changed, and held
    // until the process ends (the descriptor is never inherited: it is
    // closed on exec). Another program's log is not touched.
    if (flock(log_fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(log_fd);
        log_fd = -1;
        if (error == EWOULDBLOCK) {
            std::fprintf(stderr,
                         "velkthread: event log %s: in use by another program; this run keeps no log\n",
                         shown_path);
            return false;
        }
        give_up("cannot lock: ", std::strerror(error));
    }
    struct stat facts {};
    if (fstat(log_fd, &facts) != 0) {
        give_up("", std::strerror(errno));
    }
    void *mapped = mmap(nullptr, limit, PROT_READ | PROT_WRITE, MAP_SHARED, log_fd, 0);
    if (mapped == MAP_FAILED) {
        give_up("cannot map: ", std::strerror(errno));
    }
    mapping = static_cast<char *>(mapped);
    mapping_size = limit;
    struct statfs file_system {};
    map_ahead = fstatfs(log_fd, &file_system) == 0 && file_system.f_type == TMPFS_MAGIC;
    std::memset(blank_page, ' ', sizeof blank_page);
    catch_truncation();
    // Emptied as a shell's > would, but by blanks written over the old
    // bytes and the rest cut off after them, so that the file never holds
    // the beginning of the log it held before. (A file cut to nothing is
    // written back by ext4 when it is closed, as for a file replaced that
    // way: a long wait at every short run.)
    grow_to(first_step);
    if (facts.st_size > static_cast<off_t>(allocated) &&
        ftruncate(log_fd, static_cast<off_t>(allocated)) != 0) {
        give_up("", std::strerror(errno));
    }
    return true;
}

void append_opening(const char *bytes, std::size_t size) {
    if (write_at + size > mapping_size) {
        give_up("", "the bound is too small for the opening records");
    }
    if (write_at + size > allocated) {
        grow_to(write_at + size);
    }
    std::memcpy(mapping + write_at, bytes, size);
    write_at += size;
}

void start_ring(const char *rest, std::size_t size) {
    // The record, its fields filled in below, once their offsets are known.
    char record[256];
    std::size_t length = 0;
    // (No std::string_view::copy: a function of the standard library that
    // an unoptimised build leaves out of line would be exported with it.)
    const auto add = [&](std::string_view text) {
        std::memcpy(record + length, text.data(), text.size());
        length += text.size();
    };
    const auto add_field = [&](std::size_t *field) {
        const std::size_t at = aligned(write_at + length);
        std::memset(record + length, ' ', at - (write_at + length) + field_width);
        length = at - write_at + field_width;
        *field = at;
    };
    add(",\n{\"name\":\"velkthread_ring\",\"ph\":\"M\",\"ts\":0,\"pid\":1,\"tid\":1,\"args\":{\"start\":");
    add_field(&start_field);
    add(",\"oldest\":");
    add_field(&oldest_field);
    add(",\"dropped\":");
    add_field(&dropped_field);
    add("}}");
    append_opening(record, length);
    append_opening(rest, size);
    start = write_at;
    oldest = start;
    rewrite_field(start_field, start);
    rewrite_field(oldest_field, oldest);
    rewrite_field(dropped_field, 0);
    ring_end = mapping_size - (sizeof "\n]\n" - 1);
    if (ring_end < start + min_limit / 2) {
        give_up("", "the bound is too small for the opening records");
    }
    room_end = allocated;
}

void append(const char *bytes, std::size_t size) {
    if (size > room_end - write_at) [[unlikely]] {
        make_room(size);
    }
    std::memcpy(mapping + write_at, bytes, size);
    write_at += size;
}

char *place(std::size_t size) {
    return size <= room_end - write_at ? mapping + write_at : nullptr;
}

void placed(std::size_t size) {
    write_at += size;
}

void closing() {
    exiting = true;
}

bool failed() {
    return has_failed;
}

void close() {
    std::size_t end = write_at > lap_end ? write_at : lap_end;
    const std::string_view bracket = "\n]\n";
    // The ring keeps room for the bracket before the bound, not before the
    // file's end: a log that ends within its length of a step grows first.
    if (end + bracket.size() > allocated) {
        grow_to(end + bracket.size());
    }
    std::memcpy(mapping + end, bracket.data(), bracket.size());
    end += bracket.size();
    munmap(mapping, mapping_size);
    mapping = nullptr;
    if (ftruncate(log_fd, static_cast<off_t>(end)) != 0) {
        std::fprintf(stderr, "velkthread: event log %s: cannot trim: %s\n", shown_path, std::strerror(errno));
    }
    ::close(log_fd);
}

bool holds(const void *address) {
    const auto *byte = static_cast<const char *>(address);
    return mapping != nullptr && byte >= mapping && byte < mapping + mapping_size;
}

void truncated_under_us() {
    [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, truncated_message, truncated_length);
    _exit(1);
}

}  // namespace log_file
