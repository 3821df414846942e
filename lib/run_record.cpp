// The run's record (run_record.h): its file, mapped, described by the
// table of fields, and what the run writes into it.
#include "run_record.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdio_ext.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fatal.h"

namespace run_record {

bool on = false;
bool explorers_fork = false;

namespace {

constexpr const char *variable = "VELKTHREAD_RECORD";

// ---- The table ------------------------------------------------------------------

#define VELKTHREAD_FIELD_ID(name, ...) name,
enum field : unsigned { VELKTHREAD_RECORD_FIELDS(VELKTHREAD_FIELD_ID, VELKTHREAD_FIELD_ID) field_count };
#undef VELKTHREAD_FIELD_ID

struct field_description {
    const char *name;
    const char *type;  // of an array's elements; null for a number
    std::size_t element_size;
};

#define VELKTHREAD_NUMBER_ROW(name) {#name, nullptr, 8},
#define VELKTHREAD_ARRAY_ROW(name, element, type) {#name, #type, sizeof(element)},
constexpr field_description fields[] = {
    VELKTHREAD_RECORD_FIELDS(VELKTHREAD_NUMBER_ROW, VELKTHREAD_ARRAY_ROW)};
#undef VELKTHREAD_NUMBER_ROW
#undef VELKTHREAD_ARRAY_ROW

// The first slot's word of each field, and the words of all the slots.
constexpr std::size_t first_word(unsigned which) {
    std::size_t words = 0;
    for (unsigned i = 0; i < which; i++) {
        words += fields[i].type == nullptr ? 1 : 3;
    }
    return words;
}
constexpr std::size_t slot_words = first_word(field_count);

// What an array's slot holds.
struct array_slot {
    std::uint64_t offset;    // of its elements, in the file
    std::uint64_t capacity;  // elements there is room for there
    std::uint64_t count;     // elements it holds
};

// Elements an array has room for at first: its elements and the slots all
// fit in the file's first page, which is all most runs write.
constexpr std::uint64_t first_capacity = 64;

constexpr std::size_t page = 4096;

// ---- The file ---------------------------------------------------------------------

int file = -1;
char *base = nullptr;           // the mapping of the whole file
std::size_t file_size = 0;      // and of the mapping
std::size_t slots_at = 0;       // where the slots begin
std::uint64_t *used = nullptr;  // the word after the slots: the end of the bytes used

// The last two pieces printed: a misuse's error text, and before it its
// call's head (record_misuse). Pieces are the library's own constant text.
const char *last_piece = nullptr;
const char *piece_before = nullptr;

[[noreturn]] void cannot(const char *what) {
    std::fprintf(stderr, "velkthread: %s: cannot %s: %s\n", variable, what, std::strerror(errno));
    std::exit(1);
}

// The file holds `size` bytes at least, and the mapping shows them all.
void hold(std::size_t size) {
    if (size <= file_size) {
        return;
    }
    std::size_t grown = file_size * 2;
    while (grown < size) {
        grown *= 2;
    }
    if (ftruncate(file, static_cast<off_t>(grown)) != 0) {
        cannot("grow its record");
    }
    void *moved = mremap(base, file_size, grown, MREMAP_MAYMOVE);
    if (moved == MAP_FAILED) {
        cannot("map its record");
    }
    base = static_cast<char *>(moved);
    file_size = grown;
    used = reinterpret_cast<std::uint64_t *>(base + slots_at + slot_words * 8);
}

std::uint64_t &number(field which) {
    return reinterpret_cast<std::uint64_t *>(base + slots_at)[first_word(which)];
}

array_slot &array(field which) {
    return *reinterpret_cast<array_slot *>(base + slots_at + first_word(which) * 8);
}

template <typename element>
element *elements(const array_slot &slot) {
    return reinterpret_cast<element *>(base + slot.offset);
}

// Room in an array for `more` elements: a full one moves to the end, in a
// stretch twice as large (or as large as `more` needs). Its offset is
// written once the elements are there, so that a process that dies in
// between leaves its count and its old elements, still whole.
void make_room(field which, std::uint64_t more) {
    array_slot *slot = &array(which);
    if (slot->count + more <= slot->capacity) {
        return;
    }
    const std::size_t size = fields[which].element_size;
    std::uint64_t capacity = slot->capacity * 2;
    while (capacity < slot->count + more) {
        capacity *= 2;
    }
    const std::uint64_t at = (*used + 7) / 8 * 8;
    hold(at + capacity * size);
    slot = &array(which);  // the mapping may have moved
    std::memcpy(base + at, base + slot->offset, slot->count * size);
    *used = at + capacity * size;
    slot->capacity = capacity;
    slot->offset = at;
}

template <typename element>
void append(field which, element value) {
    make_room(which, 1);
    array_slot &slot = array(which);
    elements<element>(slot)[slot.count] = value;
    slot.count++;
}

// The layout text and the slots of a new record, every array empty with
// room for first_capacity elements.
void lay_out() {
    std::size_t at = 0;
    // The text runs on from piece to piece, with no NUL between them.
    const auto put = [&at](const char *text) {
        const std::size_t length = std::strlen(text);
        std::memcpy(base + at, text, length);  // NOLINT(bugprone-not-null-terminated-result)
        at += length;
    };
    put("velkthread record 1\n");
    for (const field_description &each : fields) {
        put(each.type == nullptr ? "number " : "array ");
        put(each.name);
        if (each.type != nullptr) {
            put(" ");
            put(each.type);
        }
        put("\n");
    }
    put("\n");
    slots_at = (at + 7) / 8 * 8;
    used = reinterpret_cast<std::uint64_t *>(base + slots_at + slot_words * 8);
    std::uint64_t data = slots_at + slot_words * 8 + 8;
    for (unsigned which = 0; which < field_count; which++) {
        if (fields[which].type == nullptr) {
            continue;
        }
        data = (data + 7) / 8 * 8;
        array(static_cast<field>(which)) = {data, first_capacity, 0};
        data += first_capacity * fields[which].element_size;
    }
    *used = data;
}

// The bytes of `text` appended to the array `which`.
void append_text(field which, const char *text) {
    for (; text != nullptr && *text != '\0'; text++) {
        append(which, static_cast<std::uint8_t>(*text));
    }
}

// The symbol of a function of the library itself, to find its file.
void library_marker() {}

// The program and the library, which the explorer reads to tell whether
// the run's data races are checked.
void name_modules() {
    char path[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    path[length > 0 ? length : 0] = '\0';
    append_text(program, path);
    Dl_info library_info{};
    dladdr(reinterpret_cast<void *>(&library_marker), &library_info);
    append_text(library, library_info.dli_fname);
}

// A process the program forks (not the explorer) writes nothing more: its
// record is the process's it was forked from.
void forget_in_child() {
    if (!explorers_fork) {
        on = false;
    }
}

// Maps the new record's file, `descriptor`, as a copy of the record this
// process had (if any), or laid out afresh.
void start(int descriptor) {
    const bool copying = on;
    const std::size_t size = copying ? (*used + page - 1) / page * page : page;
    if (ftruncate(descriptor, static_cast<off_t>(size)) != 0) {
        cannot("size its record");
    }
    void *mapped = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, descriptor, 0);
    if (mapped == MAP_FAILED) {
        cannot("map its record");
    }
    if (copying) {
        std::memcpy(mapped, base, *used);
        munmap(base, file_size);
        close(file);
    }
    file = descriptor;
    base = static_cast<char *>(mapped);
    file_size = size;
    if (copying) {
        used = reinterpret_cast<std::uint64_t *>(base + slots_at + slot_words * 8);
    } else {
        lay_out();
        name_modules();
        pthread_atfork(nullptr, nullptr, forget_in_child);
    }
    on = true;
}

}  // namespace

void open() {
    const char *path = secure_getenv(variable);
    if (!on && path != nullptr && *path != '\0') {
        if (*path != '/') {
            fatal::refused_value(variable, path, "not an absolute path");
        }
        const int descriptor =
            ::open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
        struct stat facts = {};
        if (descriptor < 0 || fstat(descriptor, &facts) != 0 || !S_ISREG(facts.st_mode)) {
            const int error = descriptor < 0 ? errno : EINVAL;
            char problem[128];
            std::snprintf(problem, sizeof problem, "cannot write it: %s",
                          error == EINVAL ? "not a regular file" : std::strerror(error));
            fatal::refused_value(variable, path, problem);
        }
        start(descriptor);
    }
    unsetenv(variable);  // a program this one starts does not inherit it
}

void start_in(int folder, const char *name) {
    const int descriptor = openat(folder, name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (descriptor < 0) {
        cannot("make its record");
    }
    start(descriptor);
}

void record_piece(const char *piece) {
    piece_before = last_piece;
    last_piece = piece;
    if (number(trace_unplaced) != 0) {
        return;
    }
    const off_t written = lseek(fileno(stdout), 0, SEEK_CUR);
    if (written < 0) {
        number(trace_unplaced) = 1;
        return;
    }
    // The piece goes after what the program left waiting in the buffer.
    const std::uint64_t at = static_cast<std::uint64_t>(written) + __fpending(stdout);
    const std::uint64_t length = std::strlen(piece);
    array_slot *slot = &array(trace);
    std::uint64_t *pairs = elements<std::uint64_t>(*slot);
    if (slot->count >= 2 && pairs[slot->count - 2] + pairs[slot->count - 1] == at) {
        pairs[slot->count - 1] += length;  // right after the last stretch: it grows
        return;
    }
    make_room(trace, 2);
    slot = &array(trace);
    pairs = elements<std::uint64_t>(*slot);
    pairs[slot->count] = at;
    pairs[slot->count + 1] = length;
    slot->count += 2;
}

void record_choice(std::uint8_t kind, std::uint32_t width, std::uint32_t position) {
    append(choice_kinds, kind);
    append(choice_widths, width);
    append(choice_positions, position);
}

void record_thread_made() {
    number(threads)++;
}

void record_waitall(int result) {
    append(waitall, static_cast<std::int64_t>(result));
}

void record_step_limit() {
    number(step_limit_reached) = 1;
}

namespace {

void record_error(const char *head, const char *text) {
    append_text(error, head);
    append_text(error, text);
}

}  // namespace

void record_misuse() {
    const char *text = last_piece != nullptr ? last_piece : "";
    // thread_wait checks its lock before it prints anything; every other
    // call that finds itself misused has printed its head just before its
    // error, and nothing else since its call began.
    const bool has_head = std::strncmp(text, "error: thread_wait:", 19) != 0;
    record_error(has_head ? piece_before : nullptr, text);
}

void record_fatal_message(const char *message) {
    record_error(nullptr, message);
}

}  // namespace run_record
