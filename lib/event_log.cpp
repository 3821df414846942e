// The event log (event_log.h): its file, its records, and how each event
// becomes records.
//
// Who is on the processor is followed in `current`. A context gives up the
// processor without telling the log: the next call from the watcher (a piece
// it prints, a thread it reclaims, the context it runs next) finds the
// watcher running instead of `current`, and reads from current's record why
// it left (its state: ready after a yield, blocked on a lock, asleep on a
// condition, waiting in thread_waitall, or still running: its entry function
// returned). Only the watcher runs in between, so the order of the log is
// the order of the events.
//
// Trace pieces are kept until the event they belong to is written: every
// call prints its pieces before (or, for thread_unlock, around) the event
// it reports, so an event's record carries the pieces its call printed.
#include "event_log.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <stdio_ext.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "context_record.h"

namespace event_log {

bool on = false;

namespace {

using velkthread::context_info;
using velkthread::context_state;
using velkthread::info_of;
using velkthread::watcher_info;

// ---- The file ----------------------------------------------------------------

// The file grows a chunk at a time; only the chunk being written is mapped.
constexpr size_t chunk_bytes = size_t{1} << 20;

const char *log_path = nullptr;
int log_fd = -1;
char *chunk = nullptr;   // the mapped chunk, blank where unwritten
off_t chunk_offset = 0;  // where it lies in the file
size_t chunk_used = 0;   // bytes of it written
bool first_record = true;

[[noreturn]] void give_up(const char *what, const char *reason) {
    std::fprintf(stderr, "velkthread: event log %s: %s%s\n", log_path, what, reason);
    std::exit(1);
}

// Maps the next chunk of the file, allocated on disk first so that a full
// disk is an error here and not a SIGBUS at some later write.
void next_chunk() {
    if (chunk != nullptr) {
        munmap(chunk, chunk_bytes);
        chunk_offset += static_cast<off_t>(chunk_bytes);
    }
    chunk = nullptr;
    const int error = posix_fallocate(log_fd, chunk_offset, static_cast<off_t>(chunk_bytes));
    if (error != 0) {
        on = false;
        give_up("cannot grow: ", std::strerror(error));
    }
    void *mapped =
        mmap(nullptr, chunk_bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, log_fd, chunk_offset);
    if (mapped == MAP_FAILED) {
        on = false;
        give_up("cannot map: ", std::strerror(errno));
    }
    chunk = static_cast<char *>(mapped);
    std::memset(chunk, ' ', chunk_bytes);
    chunk_used = 0;
}

void append(const char *bytes, size_t size) {
    if (size <= chunk_bytes - chunk_used) {  // nearly always: the record fits
        std::memcpy(chunk + chunk_used, bytes, size);
        chunk_used += size;
        return;
    }
    while (size > 0) {
        if (chunk_used == chunk_bytes) {
            next_chunk();
        }
        const size_t room = chunk_bytes - chunk_used;
        const size_t n = size < room ? size : room;
        std::memcpy(chunk + chunk_used, bytes, n);
        chunk_used += n;
        bytes += n;
        size -= n;
    }
}

// A record is put together here and then copied into the file whole.
char record_text[8192];
size_t record_used = 0;

void flush_record() {
    append(record_text, record_used);
    record_used = 0;
}

inline void put(const char *bytes, size_t size) {
    if (size > sizeof record_text - record_used) {
        flush_record();
        if (size > sizeof record_text) {
            append(bytes, size);
            return;
        }
    }
    std::memcpy(record_text + record_used, bytes, size);
    record_used += size;
}

// A string literal: its length is known here, so the copy is inlined.
template <size_t N>
inline void text(const char (&literal)[N]) {
    put(literal, N - 1);
}

inline void text(std::string_view s) {
    put(s.data(), s.size());
}

void decimal(unsigned long value) {
    char digits[24];
    size_t at = sizeof digits;
    do {
        digits[--at] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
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
void quoted(const char *s, size_t size) {
    text("\"");
    size_t plain = 0;  // where the current run of plain characters starts
    for (size_t i = 0; i < size; i++) {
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
        } else if (c < 0x20 || c == 0x7f) {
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

// ---- Addresses -----------------------------------------------------------------

// The program and the libraries loaded at start, found once when the log
// opens. An address in one of them is written relative to its load bias,
// which is the address nm shows for the symbol there; so the log does not
// change from run to run, and an offline tool can name it.
constexpr int max_modules = 64;
constexpr int max_segments = 16;

struct Module {
    char name[256];  // the file's name, as addresses are written
    char path[4096];
    std::uintptr_t bias;
    struct {
        std::uintptr_t start, end;
    } segments[max_segments];
    int segment_count;
    bool declared;  // its velkthread_module record is written
};

Module modules[max_modules];
int module_count = 0;
char program_path[4096];

void copy(char *to, size_t size, const char *from) {
    std::strncpy(to, from, size - 1);
    to[size - 1] = '\0';
}

int add_module(dl_phdr_info *info, size_t /*size*/, void * /*unused*/) {
    if (module_count == max_modules) {
        return 1;
    }
    Module &module = modules[module_count];
    const char *path = info->dlpi_name[0] == '\0' && module_count == 0 ? program_path : info->dlpi_name;
    if (path[0] == '\0') {
        return 0;  // the vDSO and the like: nothing of the program's lies there
    }
    copy(module.path, sizeof module.path, path);
    const char *slash = std::strrchr(path, '/');
    copy(module.name, sizeof module.name, slash != nullptr ? slash + 1 : path);
    module.bias = info->dlpi_addr;
    module.segment_count = 0;
    module.declared = false;
    for (int i = 0; i < info->dlpi_phnum && module.segment_count < max_segments; i++) {
        const auto &header = info->dlpi_phdr[i];
        if (header.p_type == PT_LOAD) {
            module.segments[module.segment_count++] = {info->dlpi_addr + header.p_vaddr,
                                                       info->dlpi_addr + header.p_vaddr + header.p_memsz};
        }
    }
    module_count++;
    return 0;
}

void find_modules() {
    const ssize_t length = readlink("/proc/self/exe", program_path, sizeof program_path - 1);
    program_path[length > 0 ? length : 0] = '\0';
    dl_iterate_phdr(add_module, nullptr);
}

void start_record(std::string_view name, char phase, unsigned long ts, unsigned long tid);
void end_record();

Module *module_of(std::uintptr_t address) {
    for (int m = 0; m < module_count; m++) {
        for (int s = 0; s < modules[m].segment_count; s++) {
            if (address >= modules[m].segments[s].start && address < modules[m].segments[s].end) {
                return &modules[m];
            }
        }
    }
    return nullptr;
}

void declare(Module &module) {
    module.declared = true;
    start_record("velkthread_module", 'M', 0, 1);
    text(",\"args\":{\"module\":");
    quoted(module.name);
    text(",\"path\":");
    quoted(module.path);
    text("}");
    end_record();
}

// Declares the module of the address before the record that names it.
void prepare_address(const void *pointer) {
    Module *module = module_of(reinterpret_cast<std::uintptr_t>(pointer));
    if (module != nullptr && !module->declared) {
        declare(*module);
    }
}

// An address as the log writes it, into `out`.
void format_address(char *out, size_t size, const void *pointer) {
    const auto value = reinterpret_cast<std::uintptr_t>(pointer);
    const Module *module = module_of(value);
    if (module != nullptr) {
        std::snprintf(out, size, "%s+0x%lx", module->name, static_cast<unsigned long>(value - module->bias));
    } else {
        std::snprintf(out, size, "0x%lx", static_cast<unsigned long>(value));
    }
}

void address(const void *pointer) {
    char formatted[300];
    format_address(formatted, sizeof formatted, pointer);
    quoted(formatted);
}

// ---- Records ------------------------------------------------------------------

unsigned long step = 0;       // one per event
unsigned long next_flow = 1;  // flow arrow ids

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

void slice(char phase, unsigned long tid) {
    start_record("running", phase, step, tid);
    end_record();
}

void flow(std::string_view name, std::string_view category, char phase, unsigned long tid, unsigned long id) {
    start_record(name, phase, step, tid);
    text(",\"cat\":\"");
    text(category);
    text("\",\"id\":");
    decimal(id);
    end_record();
}

// ---- Contexts -------------------------------------------------------------------

unsigned long number_of(ucontext_t *ctx) {
    return info_of(ctx)->number;
}

constexpr unsigned long main_number = 1;

// The context whose turn is open; null only before the main thread's record
// exists, when the main thread is the one running.
context_info *current = nullptr;

unsigned long current_number() {
    return current != nullptr ? current->number : main_number;
}

// The pieces printed since the last event.
char pieces[1024];
size_t pieces_used = 0;

// An instant event of the context on the processor (or of `tid`); the caller
// adds its own args, then calls end_instant.
void start_instant(std::string_view name, unsigned long tid) {
    start_record(name, 'i', step, tid);
    text(",\"s\":\"t\",\"args\":{");
}

void start_instant(std::string_view name) {
    start_instant(name, current_number());
}

// The pieces and the program's unflushed output, after the caller's args;
// `more` tells whether the caller wrote any.
void end_instant(bool more) {
    if (pieces_used > 0) {
        text(more ? ",\"trace\":" : "\"trace\":");
        quoted(pieces, pieces_used);
        pieces_used = 0;
        more = true;
    }
    const size_t unflushed = __fpending(stdout);
    if (unflushed > 0) {
        text(more ? ",\"unflushed\":" : "\"unflushed\":");
        decimal(unflushed);
    }
    text("}");
    end_record();
}

void instant(std::string_view name) {
    step++;
    start_instant(name);
    end_instant(false);
}

void context_arg(std::string_view key, unsigned long number) {
    text("\"");
    text(key);
    text("\":");
    decimal(number);
}

void address_arg(std::string_view key, const void *pointer) {
    text("\"");
    text(key);
    text("\":");
    address(pointer);
}

void instant_at(std::string_view name, std::string_view key, const void *object) {
    prepare_address(object);
    step++;
    start_instant(name);
    address_arg(key, object);
    end_instant(true);
}

void name_track(unsigned long tid, const char *name, unsigned long sort_index) {
    start_record("thread_name", 'M', 0, tid);
    text(",\"args\":{\"name\":");
    quoted(name);
    text("}");
    end_record();
    start_record("thread_sort_index", 'M', 0, tid);
    text(",\"args\":{\"sort_index\":");
    decimal(sort_index);
    text("}");
    end_record();
}

// The watcher has the processor while the log still has `current` on it:
// current gave up the processor, or its entry function returned. One event:
// its reason, the end of its turn, the start of the watcher's.
void catch_up() {
    if (watcher_info.state != context_state::running || current == &watcher_info) {
        return;
    }
    context_info *left = current;
    step++;
    switch (left->state) {
        case context_state::ready:
            start_instant("yield", left->number);
            end_instant(false);
            break;
        case context_state::blocked: {
            const auto *lock = static_cast<const lock_t *>(left->waits_for);
            prepare_address(lock);
            start_instant("block", left->number);
            address_arg("lock", lock);
            text(",");
            context_arg("holder", number_of(lock->owner));
            end_instant(true);
            break;
        }
        case context_state::sleeping:
            prepare_address(left->waits_for);
            start_instant("sleep", left->number);
            address_arg("cond", left->waits_for);
            end_instant(true);
            break;
        case context_state::waiting_all:
            start_instant("waitall", left->number);
            end_instant(false);
            break;
        default:  // finished: its entry function returned
            start_instant("return", left->number);
            end_instant(false);
            break;
    }
    slice('E', left->number);
    slice('B', watcher_info.number);
    current = &watcher_info;
}

// ---- Opening and closing -----------------------------------------------------------

void close_log() {
    if (!on) {
        return;
    }
    catch_up();
    instant("exit");
    slice('E', current_number());
    text("\n]\n");
    flush_record();
    on = false;
    const off_t length = chunk_offset + static_cast<off_t>(chunk_used);
    munmap(chunk, chunk_bytes);
    chunk = nullptr;
    if (ftruncate(log_fd, length) != 0) {
        std::fprintf(stderr, "velkthread: event log %s: cannot trim: %s\n", log_path, std::strerror(errno));
    }
    close(log_fd);
}

// A child made by fork shares the parent's file: it writes nothing to it.
void forget_in_child() {
    on = false;
}

// Opens FILE for writing, as a shell's `>` would, but without following a
// symbolic link in its last component and without touching anything but a
// plain file with one name: a name that turns out to be a link, a device, a
// FIFO or a hard link to some other file is left alone.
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
    if (ftruncate(log_fd, 0) != 0) {
        give_up("", std::strerror(errno));
    }
}

// The symbol of a function of the library itself, to find its module.
void library_marker() {}

}  // namespace

// ---- The calls ---------------------------------------------------------------

void open() {
    if (on || log_path != nullptr) {
        return;  // a second thread_libinit
    }
    // Not for a set-user-ID program: its user did not choose what it writes.
    const char *path = secure_getenv("VELKTHREAD_EVENTS");
    if (path == nullptr || *path == '\0') {
        return;
    }
    log_path = path;
    open_file();
    find_modules();
    on = true;
    next_chunk();
    text("[");
    flush_record();
    const char *slash = std::strrchr(program_path, '/');
    start_record("process_name", 'M', 0, main_number);
    text(",\"args\":{\"name\":");
    quoted(slash != nullptr ? slash + 1 : program_path);
    text("}");
    end_record();
    Dl_info library{};
    dladdr(reinterpret_cast<void *>(&library_marker), &library);
    start_record("velkthread", 'M', 0, main_number);
    text(",\"args\":{\"program\":");
    quoted(program_path);
    text(",\"library\":");
    quoted(library.dli_fname != nullptr ? library.dli_fname : "");
    text(",\"debug\":");
    decimal(static_cast<unsigned long>(DEBUG));
    text(",\"stack_size\":");
    decimal(static_cast<unsigned long>(STACKSIZE));
    text("}");
    end_record();
    name_track(main_number, "main", 0);
    name_track(watcher_info.number, "scheduler", 1);
    slice('B', main_number);
    std::atexit(close_log);
    pthread_atfork(nullptr, nullptr, forget_in_child);
}

void record_piece(const char *piece) {
    catch_up();
    const size_t length = std::strlen(piece);
    if (pieces_used + length > sizeof pieces) {
        instant("print");  // pieces no event claimed; not expected
    }
    const size_t n = length < sizeof pieces ? length : sizeof pieces;
    std::memcpy(pieces + pieces_used, piece, n);
    pieces_used += n;
}

void record_library_ready() {
    current = info_of(master);
    instant("init");
}

void record_lock_ready(const lock_t *lock) {
    instant_at("lock init", "lock", lock);
}

void record_cond_ready(const cond_t *cond) {
    instant_at("cond init", "cond", cond);
}

void record_created(ucontext_t *ctx) {
    const context_info *info = info_of(ctx);
    prepare_address(reinterpret_cast<const void *>(info->entry));
    prepare_address(info->arg);
    // The track's name: "MODULE+0xOFFSET(ARG)", the entry function and the
    // argument, which a tool turns into "threadLockAB(0x0)".
    char entry[300];
    char arg[300];
    format_address(entry, sizeof entry, reinterpret_cast<const void *>(info->entry));
    format_address(arg, sizeof arg, info->arg);
    char name[sizeof entry + sizeof arg + 2];
    std::snprintf(name, sizeof name, "%s(%s)", entry, arg);
    name_track(info->number, name, info->number);
    step++;
    start_instant("create");
    context_arg("context", info->number);
    text(",");
    address_arg("entry", reinterpret_cast<const void *>(info->entry));
    text(",");
    address_arg("arg", info->arg);
    end_instant(true);
}

void record_yield_alone() {
    instant("yield alone");
}

void record_waitall_returns(int result) {
    step++;
    start_instant("waitall returns");
    text("\"result\":");
    signed_decimal(result);
    end_instant(true);
}

void record_runs(ucontext_t *ctx) {
    catch_up();
    context_info *next = info_of(ctx);
    step++;
    start_instant("run");
    context_arg("context", next->number);
    // The main thread is also resumed from where it waits, when nothing is
    // ready; otherwise the watcher took ctx off the ready queue.
    if (next->state != context_state::ready) {
        text(",\"nothing_ready\":true");
    }
    end_instant(true);
    slice('E', watcher_info.number);
    slice('B', next->number);
    current = next;
}

void record_reclaims(ucontext_t *ctx) {
    catch_up();
    const context_info *info = info_of(ctx);
    step++;
    start_instant("free");
    context_arg("context", info->number);
    if (info->locks_held > 0) {
        // Its record stays, so that no later context is taken for their holder.
        text(",\"locks_held\":");
        decimal(info->locks_held);
    }
    end_instant(true);
}

void record_lock_taken(const lock_t *lock) {
    instant_at("take", "lock", lock);
}

void record_unlocked(const lock_t *lock, const ucontext_t *holder) {
    if (holder == nullptr) {
        instant_at("unlock free", "lock", lock);
    } else if (lock->locked != 0) {
        prepare_address(lock);
        const unsigned long to = number_of(lock->owner);
        const unsigned long id = next_flow++;
        step++;
        start_instant("hand-off");
        address_arg("lock", lock);
        text(",");
        context_arg("to", to);
        end_instant(true);
        flow("hand-off", "lock", 's', current_number(), id);
        flow("hand-off", "lock", 'f', to, id);
    } else {
        instant_at("release", "lock", lock);
    }
}

void record_woken(const cond_t *cond, ucontext_t *sleeper) {
    prepare_address(cond);
    const unsigned long sleeper_number = number_of(sleeper);
    const unsigned long id = next_flow++;
    step++;
    start_instant("signal");
    address_arg("cond", cond);
    text(",");
    context_arg("wakes", sleeper_number);
    end_instant(true);
    flow("wake", "cond", 's', current_number(), id);
    flow("wake", "cond", 'f', sleeper_number, id);
}

void record_signal_lost(const cond_t *cond) {
    instant_at("lost signal", "cond", cond);
}

void record_fatal() {
    catch_up();
    instant("error");
}

void record_fatal_message(const char *message) {
    catch_up();
    step++;
    start_instant("error");
    text("\"stderr\":");
    quoted(message);
    end_instant(true);
}

}  // namespace event_log
