// The thread library: contexts, the watcher that schedules them, locks and
// condition variables.
//
// Where a context is at any moment: running (named by `running`), on the
// ready queue, on one lock's or condition's waiting queue, or (a thread)
// finished and freed. context_record.h keeps, beside each context, what the
// library knows of it. The main thread may also be waiting in thread_waitall,
// on no queue, and since the watcher resumes it whenever nothing is ready it
// can run while still listed on a waiting queue.
#include "velkthread.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "context_record.h"
#include "event_log.h"
#include "output.h"
#include "schedule.h"
#include "state_changes.h"
#include "tool_hooks.h"

#ifndef VELKTHREAD_DEBUG
#define VELKTHREAD_DEBUG 1
#endif
#ifndef VELKTHREAD_CHECK_MOVES
#define VELKTHREAD_CHECK_MOVES 0
#endif

extern "C" {

const int STACKSIZE = 262144;
const int DEBUG = VELKTHREAD_DEBUG;

ucontext_t bigbrother;
ucontext_t *master = nullptr;
ucontext_t *running = nullptr;
queue_t *ready = nullptr;
int thread_ctr = 0;

}  // extern "C"

namespace velkthread {

// _Exit: exit would run the handler below and stdio's final flush, which
// would fail again.
void output_lost(int error) {
    char message[160];
    std::snprintf(message, sizeof message, "velkthread: standard output: %s\n",
                  error != 0 ? std::strerror(error) : "write error");
    event_log::fatal_message(message);
    std::fputs(message, stderr);
    std::_Exit(1);
}

// The watcher's facts, beside bigbrother. It heads the list of every context,
// which is empty (linked to itself) until thread_libinit.
context_info watcher_info = {
    .context = &bigbrother,
    .entry = nullptr,
    .arg = nullptr,
    .waits_for = nullptr,
    .previous = &watcher_info,
    .next = &watcher_info,
    .number = 0,
    .locks_held = 0,
    .valgrind_stack_id = 0,
    .state = context_state::unstarted,
};

}  // namespace velkthread

namespace {

using velkthread::context_info;
using velkthread::context_record;
using velkthread::context_state;
using velkthread::info_of;
using velkthread::output_lost;
using velkthread::state_change;
using velkthread::watcher_info;

// ---- Context records ---------------------------------------------------------

// The number the next context_alloc gives (the watcher has 0).
unsigned next_context_number = 1;

// Appends to the list of every context, whose head is the watcher's.
void link_context(context_info *info) {
    info->previous = watcher_info.previous;
    info->next = &watcher_info;
    watcher_info.previous->next = info;
    watcher_info.previous = info;
}

void unlink_context(context_info *info) {
    info->previous->next = info->next;
    info->next->previous = info->previous;
}

// ---- States ------------------------------------------------------------------

// Every change of a context's state is made here: checked against the rules
// of state_changes.h in a checked build, and logged, as it happens. `object`
// is what the context waits on from now (the lock it blocks on, the
// condition it sleeps on), or what made it ready (the lock it is handed,
// the condition it is woken from).
void move(context_info *context, state_change change, const void *object = nullptr) {
    if constexpr (VELKTHREAD_CHECK_MOVES != 0) {
        velkthread::check_change(context->number, context->state, change);
    }
    const context_state to = velkthread::destination(change);
    context->state = to;
    context->waits_for = to == context_state::blocked || to == context_state::sleeping ? object : nullptr;
    event_log::changed(change, context, object);
}

// ---- Output ------------------------------------------------------------------

// Every piece is flushed at once, so that the programs' own unflushed output,
// which shares the stdout buffer, lands exactly where it was printed. A
// flush that fails ends the process. (A write into the stream that failed
// earlier left its bytes in the buffer, so the flush fails too.)
inline void trace(const char *piece) {
    event_log::piece(piece);
    std::fputs(piece, stdout);
    if (std::fflush(stdout) == EOF) {
        output_lost(errno);
    }
}

// A program's own lines after its last library call are still in the buffer
// when it ends; exit would flush them without a word on failure. Registered
// by thread_libinit. (An exit handler must not call exit.)
void flush_at_exit() {
    errno = 0;
    if (std::fflush(stdout) == EOF || std::ferror(stdout) != 0) {
        output_lost(errno);
    }
}

void debug_trace(const char *piece) {
    if (DEBUG != 0) {
        trace(piece);
    }
}

[[noreturn]] void fail(const char *error) {
    trace(error);
    event_log::fatal();
    std::exit(1);
}

// ---- Stack overflow ----------------------------------------------------------
//
// A thread's stack is a heap block with no guard below it: a thread that
// overflows it writes into whatever lies there, often its own record and then
// the top of another thread's stack. So the lowest stack_mark_size bytes of
// every thread's stack hold a mark, and before a thread gives up the
// processor, and when it has ended, the library checks that its frames are
// above the mark and the mark is unchanged. Otherwise the thread went past
// its stack: the process ends before any other context runs, so the damage
// is never taken for a result. An overflow that jumps over the mark without
// writing it (a frame larger than the mark whose bytes there stay unwritten)
// and comes back above it before the thread next gives up the processor is
// not seen.

constexpr std::size_t stack_mark_size = 16;
constexpr std::uint64_t stack_mark_word =
    0x6b72'616d'6b63'6174;  // any value unlikely to be written by chance

// Below the stack pointer of the step that gives up the processor, the
// switch itself (switch_context, swapcontext and the sanitizer hooks) needs
// this much stack: a thread whose frames come closer to the mark would write
// into it while switching away.
constexpr std::uintptr_t switch_headroom = 512;

void write_stack_mark(void *bottom) {
    const std::uint64_t words[2] = {stack_mark_word, stack_mark_word};
    std::memcpy(bottom, words, sizeof words);
}

bool stack_mark_intact(const unsigned char *mark) {
    std::uint64_t words[2];
    std::memcpy(words, mark, sizeof words);
    return words[0] == stack_mark_word && words[1] == stack_mark_word;
}

// The running thread's mark and number, copied from its record by the
// watcher before it switches to the thread. An overflow writes first into
// what lies right below the stack, which is often the thread's own record,
// so the checks read these copies, never the record.
const unsigned char *running_stack_mark = nullptr;
unsigned long running_number = 0;

// Reports the running thread's overflow and ends the process with as little
// as possible: memory may be damaged, even the stdout buffer, and the
// thread's stack is not to be trusted, so a plain write and _exit.
[[noreturn]] void stack_overflow() {
    char message[64] = "error: thread stack overflow in thread ";
    std::size_t length = std::strlen(message);
    // Threads are numbered 1, 2, ... in the order thread_create made them.
    char digits[24];
    std::size_t count = 0;
    for (unsigned long n = running_number - 1; count == 0 || n != 0; n /= 10) {
        digits[count++] = static_cast<char>('0' + n % 10);
    }
    while (count > 0) {
        message[length++] = digits[--count];
    }
    message[length++] = '\n';
    [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, message, length);  // nothing to do if not
    _exit(1);
}

// Where a context's mark is: in the lowest bytes of a thread's stack. The
// main thread has none (it runs on the process's own stack, which the system
// guards), nor has a finished thread, whose stack is freed.
const unsigned char *stack_mark_of(const ucontext_t *ctx) {
    return ctx == master ? nullptr : static_cast<const unsigned char *>(ctx->uc_stack.ss_sp);
}

// Where the executing context's stack is now. (A frame address would make
// every caller keep a frame pointer, and the address of a local variable
// lies elsewhere under AddressSanitizer, which moves locals to a stack of
// its own.)
inline std::uintptr_t stack_pointer() {
#if defined(__x86_64__)
    std::uintptr_t sp = 0;
    asm volatile("mov %%rsp, %0" : "=r"(sp));
    return sp;
#else
    return reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
#endif
}

// Called by the running context as it gives up the processor, first thing
// (before anything allocates or frees). Out of line, so that the library
// calls that give up the processor keep the shape they had without it.
[[gnu::noinline]] void check_stack() {
    if (running_stack_mark == nullptr) {
        return;  // the main thread
    }
    const auto limit =
        reinterpret_cast<std::uintptr_t>(running_stack_mark) + stack_mark_size + switch_headroom;
    if (stack_pointer() < limit || !stack_mark_intact(running_stack_mark)) {
        stack_overflow();
    }
}

// Called by the watcher for the thread whose entry function has just
// returned, before it reads the thread's record or frees anything. Out of
// line, like check_stack.
[[gnu::noinline]] void check_ended_stack() {
    if (!stack_mark_intact(running_stack_mark)) {
        stack_overflow();
    }
}

// ---- Warming up the next context ------------------------------------------------
//
// With thousands of threads, the context a switch resumes was last touched
// thousands of switches ago: its record and the top of its stack are in no
// cache and their pages in no TLB, and swapcontext would stall on each line
// it loads from them. The library knows which context runs next long before
// it switches to it, so it starts those loads early: Dequeue loads the record
// of the context behind the one it returns, a whole turn of the queue ahead;
// the watcher, as soon as control comes back to it, loads the top of the
// stack of the context it will resume, and the trace piece it prints and the
// system call inside swapcontext give those lines time to land; it loads the
// mark at the bottom of that stack too, which the check of the stack reads
// when the context next gives up the processor. A prefetch changes nothing
// and cannot fault; what these read to find the addresses (a queue node, a
// stack's bottom, a saved stack pointer) is live memory the library owns.

constexpr ptrdiff_t kCacheLine = 64;

// The parts of a record that a switch to its context reads: where its stack
// lies, the registers swapcontext saved, its signal mask and its
// floating-point environment (fnstenv's 28 bytes at the start of the
// floating-point area), then the library's facts.
//
// Always inlined: GCC finds that a function doing nothing but prefetches has
// no effect, and drops the calls of one it did not inline.
[[gnu::always_inline]] inline void prefetch_record(ucontext_t *ctx) {
    const auto *first = reinterpret_cast<const char *>(&ctx->uc_stack);
    const auto *last = reinterpret_cast<const char *>(&ctx->__fpregs_mem) + 28;
#pragma GCC unroll 8
    for (const char *line = first; line < last; line += kCacheLine) {
        __builtin_prefetch(line);
    }
    __builtin_prefetch(last - 1);
    // Not info_of(): the watcher is never on a queue.
    const auto *info =
        reinterpret_cast<const char *>(&static_cast<context_record *>(static_cast<void *>(ctx))->info);
    __builtin_prefetch(info);
    __builtin_prefetch(info + sizeof(context_info) - 1);
}

// The parts of a parked context's stack that it uses next: above the stack
// pointer it saved, the frames it returns through; below it, where
// swapcontext pushes the address it returns to and where the context's next
// library call prints its trace piece (stdio's fwrite and fflush take about
// 240 bytes of stack); and its mark. The saved stack pointer and the stack's
// bottom are read from the record, which Dequeue prefetched a turn ago.
constexpr ptrdiff_t kStackLinesBelow = 5;
constexpr ptrdiff_t kStackLinesAbove = 3;

[[gnu::always_inline]] inline void prefetch_stack(const ucontext_t *ctx) {
    const auto *top = reinterpret_cast<const char *>(ctx->uc_mcontext.gregs[REG_RSP]);
#pragma GCC unroll 8
    for (ptrdiff_t line = -kStackLinesBelow; line < kStackLinesAbove; line++) {
        __builtin_prefetch(top + line * kCacheLine, 1);
    }
    const unsigned char *mark = stack_mark_of(ctx);
    if (mark != nullptr) {
        __builtin_prefetch(mark);
    }
}

// The context the watcher switches to once the running one has given up the
// processor or finished: the head of the ready queue, or the main thread.
ucontext_t *next_to_run() {
    return ready->head != nullptr ? static_cast<ucontext_t *>(ready->head->data) : master;
}

// ---- Switching -----------------------------------------------------------------

// The main thread runs on the process's own stack, not on the one its record
// was given. The watcher learns where that stack is when it first starts,
// which is always on a switch from the main thread.
const void *main_stack_bottom = nullptr;
size_t main_stack_size = 0;

// Placed right after swapcontext, keeps it a call. An optimised build
// inlines the switch into the library call that gives up the processor
// (thread_lock, thread_yield, ...), where it is the last thing done, and
// turns a call that ends a function into a jump (a sibling call), which
// takes that function's frame off the stack: a debugger would then show a
// parked thread calling swapcontext from its own code, without the library
// call it is parked in. Emits no instruction.
inline void keep_frame() {
    asm volatile("");
}

// A lock handed over or a signal (`change`, about `object`): the context
// joins the ready queue's tail.
void make_ready(ucontext_t *ctx, state_change change, const void *object) {
    Enqueue(ready, ctx);
    move(info_of(ctx), change, object);
}

// Switches from the executing context, saved into `from`, to `to`. Every
// switch of the system goes through here except one: a thread whose entry
// function returns reaches the watcher through its uc_link.
void switch_context(ucontext_t *from, ucontext_t *to) {
    void *fake_stack = nullptr;
    if (to == master) {
        tool_hooks::announce_switch(&fake_stack, main_stack_bottom, main_stack_size);
    } else {
        tool_hooks::announce_switch(&fake_stack, to->uc_stack.ss_sp, to->uc_stack.ss_size);
    }
    swapcontext(from, to);
    keep_frame();  // the record then resumes here, inside the library call that parked it
    tool_hooks::complete_switch(fake_stack);
}

// Gives up the processor: the one step by which a running context leaves.
// Called by thread_yield (queue = the ready queue), by a blocking thread_lock
// and by thread_wait (the lock's or the condition's waiting queue) and by
// thread_waitall (no queue: the watcher resumes the main thread once nothing
// is ready). The change of the caller's state is why it leaves, and is
// logged as such here, before the switch.
//
// No other context runs before the switch, so the order of the steps before
// it matters to nobody; that they all come before it is what counts. The
// caller must be on its queue when the watcher takes over, or nothing would
// ever resume it, and `running` must be null: that is how the watcher tells
// a context that gave up the processor from one whose entry function
// returned, which reaches it with `running` still naming it. The step ends
// when the watcher switches back to the caller, which it does only after
// setting `running` to it.
inline void give_up_processor(queue_t *queue, state_change change, const void *waits_for = nullptr) {
    check_stack();
    ucontext_t *self = running;
    if (queue != nullptr) {
        Enqueue(queue, self);
    }
    move(info_of(self), change, waits_for);
    running = nullptr;
    switch_context(self, &bigbrother);
}

// ---- Thread start ----------------------------------------------------------

// The first function on every thread's stack. The watcher has just made the
// thread `running`, so its record says what to run; when the entry function
// returns, uc_link takes control to the watcher, which reclaims the thread.
void thread_start() {
    tool_hooks::complete_switch(nullptr);
    context_info *self = info_of(running);
    self->entry(self->arg);
    // Said here, where it happens: the watcher gets control back with
    // `running` still naming this thread, and a debugger stopped there must
    // not take it for one that runs.
    move(self, state_change::returns);
    // This stack is never used again: let its fake stack go.
    tool_hooks::announce_switch(nullptr, bigbrother.uc_stack.ss_sp, bigbrother.uc_stack.ss_size);
}

// A finished thread's stack is freed at once; its record too, unless locks
// still name it their owner: then it stays, marked finished and without a
// stack, so that its address is never given to another context. The mark
// is checked first, before the record is read or anything freed.
void reclaim_thread(ucontext_t *ctx) {
    check_ended_stack();
    event_log::reclaims(ctx);
    context_info *info = info_of(ctx);
    tool_hooks::stack_released(info->valgrind_stack_id);
    std::free(ctx->uc_stack.ss_sp);
    ctx->uc_stack.ss_sp = nullptr;
    ctx->uc_stack.ss_size = 0;
    if (info->locks_held == 0) {
        unlink_context(info);
        std::free(ctx);
    }
}

}  // namespace

extern "C" {

// ---- Contexts --------------------------------------------------------------

void context_init(ucontext_t *ctx) {
    getcontext(ctx);
    ctx->uc_stack.ss_sp = Malloc(STACKSIZE);
    ctx->uc_stack.ss_size = STACKSIZE;
}

// The record starts ready, with no entry function: thread_create gives it
// one, and thread_libinit makes the main thread's running.
ucontext_t *context_alloc(void) {
    trace("CONTEXT_ALLOC\n");
    auto *record = static_cast<context_record *>(Malloc(sizeof(context_record)));
    ucontext_t *ctx = &record->context;
    context_init(ctx);
    context_info *info = &record->info;
    info->context = ctx;
    info->entry = nullptr;
    info->arg = nullptr;
    info->number = next_context_number++;
    info->state = context_state::ready;  // where every context starts
    info->waits_for = nullptr;
    info->locks_held = 0;
    info->valgrind_stack_id = tool_hooks::stack_allocated(ctx->uc_stack.ss_sp, ctx->uc_stack.ss_size);
    // The mark's bytes share a page with the heap block's header just below
    // them, which malloc has written already: marking costs no page.
    write_stack_mark(ctx->uc_stack.ss_sp);
    link_context(info);
    return ctx;
}

void Enqueue(queue_t *q, ucontext_t *ctx) {
    queue_enqueue(q, ctx);
}

// Also starts loading the context that the next Dequeue from this queue will
// return, a whole turn of the queue early: its record, and the queue node
// behind it. So the next Dequeue finds the new head's node loaded and can
// read from it at once what to load next; in a long queue every Dequeue does.
ucontext_t *Dequeue(queue_t *q) {
    auto *ctx = static_cast<ucontext_t *>(queue_dequeue(q));
    const queue_node *next = q->head;
    if (next != nullptr) {
        prefetch_record(static_cast<ucontext_t *>(next->data));
        if (next->next != nullptr) {
            __builtin_prefetch(next->next);
        }
    }
    return ctx;
}

// ---- The watcher -------------------------------------------------------------

namespace {

// The watcher's switch to the context it has made `running`, taken off the
// ready queue (change: runs) or the main thread because nothing is ready
// (resumed).
inline void run(ucontext_t *ctx, state_change change) {
    context_info *info = info_of(ctx);
    move(info, change);
    running_stack_mark = stack_mark_of(ctx);
    running_number = info->number;
    move(&watcher_info, state_change::watcher_switches);
    switch_context(&bigbrother, ctx);
    move(&watcher_info, state_change::watcher_resumes);
}

}  // namespace

// The watcher never returns. It starts at the first switch to bigbrother,
// which always comes from the main thread, and then loops, doing:
//  - run the head of the ready queue (or, under a schedule, the ready
//    context the schedule picks: schedule.h) until it gives up the
//    processor (`running` comes back null) or its entry function returns
//    (`running` still names it: then free its stack and record);
//  - when nothing is ready, resume the main thread wherever it last gave up
//    the processor (waiting in thread_waitall, or blocked).
// Freeing a finished thread's stack is safe because the watcher runs on a
// stack of its own.
void thread_watcher(void) {
    tool_hooks::complete_switch(nullptr, &main_stack_bottom, &main_stack_size);
    move(&watcher_info, state_change::watcher_starts);
    trace("THREAD_WASH\n");
    for (;;) {
        while (queue_empty(ready) == 0) {
            running = schedule::take_next(ready);
            run(running, state_change::runs);
            prefetch_stack(next_to_run());  // while "back in wash" is written
            debug_trace("back in wash\n");
            if (running != nullptr) {
                debug_trace("killing peasent\n");
                reclaim_thread(running);
                thread_ctr--;
            }
        }
        running = master;
        run(master, state_change::resumed);
    }
}

// ---- Threads -------------------------------------------------------------------

void thread_libinit(void) {
    // Registered first, so that it runs last: the event log, which closes
    // at exit, still sees what the program left unflushed.
    std::atexit(flush_at_exit);
    schedule::choose();  // a value that is none ends the process here, before anything is printed
    event_log::open(stack_mark_size);
    trace("THREAD_INIT\n");
    context_init(&bigbrother);
    watcher_info.valgrind_stack_id =
        tool_hooks::stack_allocated(bigbrother.uc_stack.ss_sp, bigbrother.uc_stack.ss_size);
    master = context_alloc();
    running = master;
    move(info_of(master), state_change::starts);
    ready = static_cast<queue_t *>(queue_alloc());
    bigbrother.uc_link = nullptr;
    makecontext(&bigbrother, thread_watcher, 0);
}

void thread_create(void (*func)(void *), void *arg) {
    trace("THREAD_CREATE\n");
    ucontext_t *ctx = context_alloc();
    ctx->uc_link = &bigbrother;
    context_info *info = info_of(ctx);
    info->entry = func;
    info->arg = arg;
    makecontext(ctx, thread_start, 0);
    thread_ctr++;
    Enqueue(ready, ctx);
    event_log::created(ctx);
}

void thread_yield(void) {
    trace("THREAD_YIELD\n");
    if (queue_empty(ready) == 0) {
        give_up_processor(ready, state_change::yields);
    } else {
        event_log::yield_alone();
    }
}

int thread_waitall(void) {
    trace("THREAD_WAITALL\n");
    if (running != master) {
        fail("error: thread_waitall: waitall can only be called by main thread\n");
    }
    if (queue_empty(ready) == 0) {
        give_up_processor(nullptr, state_change::waits_for_all);
    }
    const int result = thread_ctr != 0 ? -1 : 0;
    event_log::waitall_returns(result);
    return result;
}

// ---- Locks -----------------------------------------------------------------------

void thread_lock_init(lock_t *lock) {
    lock->locked = 0;
    lock->owner = nullptr;
    lock->waiting = static_cast<queue_t *>(queue_alloc());
    event_log::lock_ready(lock);
}

void thread_lock(lock_t *lock) {
    trace("THREAD_LOCK");
    if (lock->locked != 0) {
        if (lock->owner == running) {
            fail("error: thread_lock: lock is already held by caller\n");
        }
        debug_trace(": already held\n");
        // Resumed only once a release has made this thread the holder (the
        // main thread also when nothing else is ready, without the lock).
        give_up_processor(lock->waiting, state_change::blocks, lock);
        return;
    }
    debug_trace(": lock aquired\n");
    lock->locked = 1;
    lock->owner = running;
    info_of(running)->locks_held++;
    event_log::lock_taken(lock);
}

void thread_unlock(lock_t *lock) {
    trace("THREAD_UNLOCK");
    const bool was_held = lock->locked != 0;
    ucontext_t *new_holder = nullptr;
    if (was_held) {
        if (lock->owner != running) {
            fail("error: thread_unlock: caller not owner of lock\n");
        }
        info_of(running)->locks_held--;  // handed on or freed, it is no longer the caller's
        if (queue_empty(lock->waiting) == 0) {
            // Hand-off: the lock stays held, by the oldest waiter, so nobody
            // can take it before that waiter runs.
            debug_trace(": lock given\n");
            new_holder = Dequeue(lock->waiting);
            lock->owner = new_holder;
            info_of(new_holder)->locks_held++;
        } else {
            debug_trace(": lock freed\n");
            lock->locked = 0;
            lock->owner = nullptr;
        }
    }
    trace("end of unlock\n");
    // The new holder is made ready once the call has printed all it prints,
    // so that the hand-off's event carries the whole of it. It cannot run
    // before: this call does not switch.
    if (new_holder != nullptr) {
        make_ready(new_holder, state_change::handed_lock, lock);
    } else {
        event_log::unlocked(lock, was_held);
    }
}

// ---- Condition variables -----------------------------------------------------

void thread_cond_init(cond_t *cond) {
    cond->waiting = static_cast<queue_t *>(queue_alloc());
    event_log::cond_ready(cond);
}

void thread_wait(lock_t *lock, cond_t *cond) {
    if (lock->locked == 0) {
        fail("error: thread_wait: must be called with lock held\n");
    }
    if (lock->owner != running) {
        fail("error: thread_wait: caller not owner of lock\n");
    }
    // No switch between the release and going to sleep, so no signal can
    // come in between and be lost.
    thread_unlock(lock);
    give_up_processor(cond->waiting, state_change::sleeps, cond);
    thread_lock(lock);
}

void thread_signal(cond_t *cond) {
    if (queue_empty(cond->waiting) == 0) {
        make_ready(Dequeue(cond->waiting), state_change::woken, cond);
    } else {
        event_log::signal_lost(cond);
    }
}

}  // extern "C"
