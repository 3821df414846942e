// The thread library: the one way a context gives up the processor, the
// scheduler that schedules the contexts, and the calls a program makes on
// threads, locks and condition variables.
//
// Read it from the top: give_up_processor and switch_context, the one
// switch path; thread_watcher, the other side of every switch; then the
// contexts, their states, the trace, and the calls, each a few lines around
// that path. Where the stacks lie is in thread_stacks.h, their checks in
// stack_guard.h, the loads that warm up the next context in prefetch.h.
//
// Where a context is at any moment: running (named by `running`), on the
// ready queue, on one lock's or condition's waiting queue, or (a thread)
// finished and freed. context_record.h keeps, beside each context, what the
// library knows of it. The main thread may also be waiting in thread_waitall,
// on no queue, and since the scheduler resumes it whenever nothing is ready it
// can run while still listed on a waiting queue.
#include "velkthread.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "context_record.h"
#include "events/event_log.h"
#include "fatal.h"
#include "forks.h"
#include "kernel_thread.h"
#include "prefetch.h"
#include "run_record.h"
#include "schedule.h"
#include "stack_guard.h"
#include "state_changes.h"
#include "step_limit.h"
#include "thread_stacks.h"
#include "tool_hooks.h"
#include "trace_watchers.h"

#ifndef VELKTHREAD_DEBUG
#define VELKTHREAD_DEBUG 1
#endif
#ifndef VELKTHREAD_CHECK_MOVES
#define VELKTHREAD_CHECK_MOVES 0
#endif

namespace {

using prefetch::prefetch_record;
using prefetch::prefetch_stack;
using stack_guard::check_ended_stack;
using stack_guard::check_stack;
using stack_guard::stack_mark_size;
using stack_guard::write_stack_mark;
using thread_stacks::stack_bottom;
using velkthread::context_info;
using velkthread::context_record;
using velkthread::context_state;
using velkthread::event_kind;
using velkthread::fiber_of;
using velkthread::info_of;
using velkthread::scheduler_info;
using velkthread::set_fiber;
using velkthread::state_change;

// Defined further down, with the contexts, their states and the output.
void unlink_context(context_info *info);
template <state_change change, typename... Given>
void move(context_info *context, const Given &...given);
inline void trace(const char *piece);
void debug_trace(const char *piece);

// ---- Switching -----------------------------------------------------------------

// The main thread runs on the process's own stack, not on the one its record
// was given. The scheduler learns where that stack is when it first starts,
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

// A lock handed over or a signal (`change`, of the lock or the condition
// `object`): the context joins the ready queue's tail, its next step ordered
// after the caller's.
template <state_change change, typename Object>
void make_ready(ucontext_t *ctx, const Object *object) {
    tool_hooks::happens_before(info_of(ctx));
    Enqueue(ready, ctx);
    move<change>(info_of(ctx), object);
}

// Switches from the executing context, saved into `from`, to `to`. Every
// switch of the system goes through here except one: a thread whose entry
// function returns reaches the scheduler through its uc_link.
void switch_context(ucontext_t *from, ucontext_t *to) {
    void *fake_stack = nullptr;
    if (to == master) {
        tool_hooks::announce_switch(&fake_stack, main_stack_bottom, main_stack_size);
    } else {
        tool_hooks::announce_switch(&fake_stack, stack_bottom(to->uc_stack), thread_stacks::stack_size);
    }
    const int sections = tool_hooks::sections_open();
    tool_hooks::switching_to(fiber_of(info_of(to)));
    swapcontext(from, to);
    keep_frame();  // the record then resumes here, inside the library call that parked it
    tool_hooks::complete_switch(fake_stack);
    tool_hooks::sections_resumed(sections);
}

// Gives up the processor: the one step by which a running context leaves.
// Called by thread_yield (queue = the ready queue), by a blocking thread_lock
// and by thread_wait (the lock's or the condition's waiting queue) and by
// thread_waitall (no queue: the scheduler resumes the main thread once nothing
// is ready). The change of the caller's state is why it leaves, and is
// logged as such here, before the switch, with the other arguments of its
// event (`given`: for blocks, the lock and its holder; for sleeps, the
// condition).
//
// No other context runs before the switch, so the order of the steps before
// it matters to nobody; that they all come before it is what counts. The
// caller must be on its queue when the scheduler takes over, or nothing would
// ever resume it, and `running` must be null: that is how the scheduler tells
// a context that gave up the processor from one whose entry function
// returned, which reaches it with `running` still naming it. The step ends
// when the scheduler switches back to the caller, which it does only after
// setting `running` to it; the caller's next step is then ordered after
// whoever made it ready (make_ready), if anybody did.
template <state_change change, typename... Given>
inline void give_up_processor(queue_t *queue, const Given &...given) {
    check_stack();
    ucontext_t *self = running;
    if (queue != nullptr) {
        Enqueue(queue, self);
    }
    move<change>(info_of(self), given...);
    running = nullptr;
    switch_context(self, &bigbrother);
    tool_hooks::happens_after(info_of(self));
}

// A set-aside point under a schedule that has them: the caller leaves as a
// yield does, onto the ready queue's tail, if the schedule says so. Out of
// line, so that the calls pay only for the test of set_aside_point.
[[gnu::noinline, gnu::cold]] void set_aside_if_chosen(const ucontext_t *made) {
    if (schedule::chosen_to_set_aside(made)) {
        trace("set aside\n");
        give_up_processor<state_change::set_aside>(ready);
    }
}

// A set-aside point: the end of a public call that did not give up the
// processor (thread_lock of a free lock, thread_unlock, thread_signal,
// thread_create), where a preemptive kernel could run another thread;
// reached once the call has printed and logged all it does. Without a
// schedule that sets contexts aside (schedule.h) this costs a test of a
// flag. `made`: the context thread_create made.
inline void set_aside_point(const ucontext_t *made = nullptr) {
    if (schedule::sets_aside) [[unlikely]] {
        set_aside_if_chosen(made);
    }
}

// ---- Thread start ----------------------------------------------------------

// The first function on every thread's stack. The scheduler has just made the
// thread `running`, so its record says what to run; when the entry function
// returns, uc_link takes control to the scheduler, which reclaims the thread.
// It runs under two fibers, its own and then the scheduler's, so it keeps no
// frame on either.
VELKTHREAD_NO_TSAN_FRAME void thread_start() {
    tool_hooks::complete_switch(nullptr);
    tool_hooks::sections_resumed(0);
    context_info *self = info_of(running);
    tool_hooks::happens_after(self);  // after thread_create
    kernel_thread::leave();
    self->entry(self->arg);
    kernel_thread::back_in_library();
    {
        const tool_hooks::own_accesses section;
        tool_hooks::happens_before(&thread_ctr);  // before thread_waitall returns
        // Said here, where it happens: the scheduler gets control back with
        // `running` still naming this thread, and a debugger stopped there
        // must not take it for one that runs.
        move<state_change::returns>(self);
    }
    // This stack is never used again: let its fake stack go.
    tool_hooks::announce_switch(nullptr, stack_bottom(bigbrother.uc_stack), thread_stacks::stack_size);
    tool_hooks::switching_to(fiber_of(&scheduler_info));
}

// A finished thread's stack is taken back at once (kept for the next thread
// or freed); its record is freed too, unless locks still name it their
// owner: then it stays, marked finished and without a stack, so that its
// address is never given to another context. The stack is checked first,
// before the record is read or anything freed.
void reclaim_thread(ucontext_t *ctx) {
    check_ended_stack();
    context_info *info = info_of(ctx);
    event_log::emit<event_kind::free>(info, info->locks_held);
    tool_hooks::stack_released(info->valgrind_stack_id);
    tool_hooks::fiber_ended(fiber_of(info));
    thread_stacks::release(&ctx->uc_stack, info->stack_guarded);
    if (info->locks_held == 0) {
        unlink_context(info);
        std::free(ctx);
    }
}

// ---- The scheduler -------------------------------------------------------------

// The context the scheduler switches to once the running one has given up the
// processor or finished: the head of the ready queue, or the main thread.
ucontext_t *next_to_run() {
    return ready->head != nullptr ? static_cast<ucontext_t *>(ready->head->data) : master;
}

// The scheduler's switch to the context it has made `running`, taken off the
// ready queue (change: runs) or the main thread because nothing is ready
// (resumed).
template <state_change change>
inline void run(ucontext_t *ctx) {
    context_info *info = info_of(ctx);
    constexpr bool nothing_ready = change == state_change::resumed;
    move<change>(info, nothing_ready);
    stack_guard::note_running(ctx, info->stack_guarded, info->number);
    move<state_change::scheduler_switches>(&scheduler_info);
    switch_context(&bigbrother, ctx);
    move<state_change::scheduler_resumes>(&scheduler_info);
}

}  // namespace

extern "C" {

// The scheduler never returns. It starts at the first switch to bigbrother,
// which always comes from the main thread, and then loops, doing:
//  - run the head of the ready queue (or, under a schedule, the ready
//    context the schedule picks: schedule.h) until it gives up the
//    processor (`running` comes back null) or its entry function returns
//    (`running` still names it: then free its stack and record);
//  - when nothing is ready, resume the main thread wherever it last gave up
//    the processor (waiting in thread_waitall, or blocked).
// Each of those switches is a turn, which a step limit counts (step_limit.h).
// Freeing a finished thread's stack is safe because the scheduler runs on a
// stack of its own.
void thread_watcher(void) {
    tool_hooks::complete_switch(nullptr, &main_stack_bottom, &main_stack_size);
    tool_hooks::sections_resumed(0);
    tool_hooks::own_accesses_from_now();
    move<state_change::scheduler_starts>(&scheduler_info);
    trace("THREAD_WASH\n");
    for (;;) {
        while (queue_empty(ready) == 0) {
            running = schedule::take_next(ready);
            run<state_change::runs>(running);
            prefetch_stack(next_to_run());  // while "back in wash" is written
            debug_trace("back in wash\n");
            if (running != nullptr) {
                debug_trace("killing peasent\n");
                reclaim_thread(running);
                thread_ctr--;
            }
        }
        running = master;
        step_limit::turn();  // the picks count theirs in take_next
        run<state_change::resumed>(master);
    }
}

}  // extern "C"

// ---- The library's state -------------------------------------------------------

extern "C" {

const int STACKSIZE = thread_stacks::stack_size;
const int DEBUG = VELKTHREAD_DEBUG;

ucontext_t bigbrother;
ucontext_t *master = nullptr;
ucontext_t *running = nullptr;
queue_t *ready = nullptr;
int thread_ctr = 0;

}  // extern "C"

namespace velkthread {

// The scheduler's facts, beside bigbrother. It heads the list of every context,
// which is empty (linked to itself) until thread_libinit.
context_info scheduler_info = {
    .context = &bigbrother,
    .entry = nullptr,
    .arg = nullptr,
    .waits_for = nullptr,
    .previous = &scheduler_info,
    .next = &scheduler_info,
    .number = 0,
    .locks_held = 0,
    .valgrind_stack_id = 0,
    .state = context_state::unstarted,
    .stack_guarded = false,  // until thread_libinit gives the scheduler its stack
};

}  // namespace velkthread

namespace {

// ---- Context records ---------------------------------------------------------

// The number the next context_alloc gives (the scheduler has 0): how many
// contexts have been made. A debugger reads it to list the threads made and
// freed after the last one still on the list.
unsigned next_context_number = 1;

// Appends to the list of every context, whose head is the scheduler's.
void link_context(context_info *info) {
    info->previous = scheduler_info.previous;
    info->next = &scheduler_info;
    scheduler_info.previous->next = info;
    scheduler_info.previous = info;
}

void unlink_context(context_info *info) {
    info->previous->next = info->next;
    info->next->previous = info->previous;
}

// ---- States ------------------------------------------------------------------

// What a change to blocked or sleeping leaves its context waiting on: the
// lock or the condition its event names first (state_changes.h).
template <typename Waited, typename... Rest>
const void *waited_on(const Waited *waited, const Rest &.../*rest*/) {
    return waited;
}

// Every change of a context's state is made here: checked against the rules
// of state_changes.h in a checked build, and logged as its event, as it
// happens. `given`: the event's arguments but the one that names the context
// (state_changes.h), of which the first is what the context waits on from
// now when it blocks (the lock) or sleeps (the condition).
template <state_change change, typename... Given>
void move(context_info *context, const Given &...given) {
    if constexpr (VELKTHREAD_CHECK_MOVES != 0) {
        velkthread::check_change(context->number, context->state, change);
    }
    constexpr context_state to = velkthread::destination(change);
    context->state = to;
    if constexpr (to == context_state::blocked || to == context_state::sleeping) {
        context->waits_for = waited_on(given...);
    } else {
        context->waits_for = nullptr;
    }
    event_log::changed<change>(context, given...);
}

// ---- Output ------------------------------------------------------------------

// Every piece is flushed at once, so that the programs' own unflushed output,
// which shares the stdout buffer, lands exactly where it was printed. A
// flush that fails ends the process. (A write into the stream that failed
// earlier left its bytes in the buffer, so the flush fails too.)
inline void trace(const char *piece) {
    trace_watchers::piece(piece);
    std::fputs(piece, stdout);
    if (std::fflush(stdout) == EOF) {
        fatal::output_lost(errno);
    }
}

// A program's own lines after its last library call are still in the buffer
// when it ends; exit would flush them without a word on failure. Registered
// by thread_libinit. (An exit handler must not call exit.)
void flush_at_exit() {
    errno = 0;
    if (std::fflush(stdout) == EOF || std::ferror(stdout) != 0) {
        fatal::output_lost(errno);
    }
}

void debug_trace(const char *piece) {
    if (DEBUG != 0) {
        trace(piece);
    }
}

[[noreturn]] void fail(const char *error) {
    trace(error);
    fatal::misuse();
}

// context_init's work, and whether the stack it gave ctx has its guard.
bool prepare_context(ucontext_t *ctx) {
    getcontext(ctx);
    return thread_stacks::allocate(&ctx->uc_stack);
}

}  // namespace

extern "C" {

// ---- Contexts --------------------------------------------------------------

void context_init(ucontext_t *ctx) {
    const tool_hooks::own_accesses section;
    prepare_context(ctx);
}

// The record starts ready, with no entry function: thread_create gives it
// one, and thread_libinit makes the main thread's running.
ucontext_t *context_alloc(void) {
    const tool_hooks::own_accesses section;
    trace("CONTEXT_ALLOC\n");
    auto *record = static_cast<context_record *>(Malloc(sizeof(context_record)));
    ucontext_t *ctx = &record->context;
    context_info *info = &record->info;
    info->stack_guarded = prepare_context(ctx);
    info->context = ctx;
    info->entry = nullptr;
    info->arg = nullptr;
    info->number = next_context_number;
    info->state = context_state::ready;  // where every context starts
    info->waits_for = nullptr;
    info->locks_held = 0;
    info->valgrind_stack_id =
        tool_hooks::stack_allocated(stack_bottom(ctx->uc_stack), thread_stacks::stack_size);
    if (!info->stack_guarded) {
        write_stack_mark(stack_bottom(ctx->uc_stack));
    }
    link_context(info);
    next_context_number++;  // once listed: every number it counts is on the list or freed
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

// ---- Threads -------------------------------------------------------------------

void thread_libinit(void) {
    const tool_hooks::own_accesses section;
    tool_hooks::close_sections_at_exit();
    // Once only: a second call is misuse on this kernel thread (its trace
    // line, then the error), and refused on another.
    const bool first = kernel_thread::claim();
    kernel_thread::enter("thread_libinit");
    if (!first) {
        trace("THREAD_INIT\n");
        fail("error: thread_libinit: thread_libinit can only be called once\n");
    }
    // Under the explorer's fork server, each run goes on from here.
    forks::serve();
    // Registered first, so that it runs last: the event log, which closes
    // at exit, still sees what the program left unflushed.
    std::atexit(flush_at_exit);
    // A value that is none ends the process here, before anything is printed.
    step_limit::read();
    schedule::choose();
    event_log::open(stack_mark_size, schedule::variable_value());
    run_record::open();
    trace_watchers::look();
    trace("THREAD_INIT\n");
    scheduler_info.stack_guarded = prepare_context(&bigbrother);
    scheduler_info.valgrind_stack_id =
        tool_hooks::stack_allocated(stack_bottom(bigbrother.uc_stack), thread_stacks::stack_size);
    master = context_alloc();
    set_fiber(info_of(master), tool_hooks::fiber_of_caller("the main thread"));
    running = master;
    move<state_change::starts>(info_of(master));
    ready = static_cast<queue_t *>(queue_alloc());
    bigbrother.uc_link = nullptr;
    makecontext(&bigbrother, thread_watcher, 0);
    set_fiber(&scheduler_info, tool_hooks::fiber_made("the scheduler"));
    // Last, so that its exit handler runs first.
    stack_guard::watch_for_overflow();
    kernel_thread::leave();
}

void thread_create(void (*func)(void *), void *arg) {
    kernel_thread::enter("thread_create");
    const tool_hooks::own_accesses section;
    trace("THREAD_CREATE\n");
    ucontext_t *ctx = context_alloc();
    ctx->uc_link = &bigbrother;
    context_info *info = info_of(ctx);
    info->entry = func;
    info->arg = arg;
    makecontext(ctx, thread_start, 0);
    set_fiber(info, tool_hooks::thread_fiber_made(func, arg));
    thread_ctr++;
    tool_hooks::happens_before(info);  // before the thread's first step
    Enqueue(ready, ctx);
    move<state_change::created>(info, func, arg);
    set_aside_point(ctx);
    kernel_thread::leave();
}

void thread_yield(void) {
    kernel_thread::enter("thread_yield");
    const tool_hooks::own_accesses section;
    trace("THREAD_YIELD\n");
    if (queue_empty(ready) == 0) {
        give_up_processor<state_change::yields>(ready);
    } else {
        event_log::emit<event_kind::yield_alone>();
    }
    kernel_thread::leave();
}

int thread_waitall(void) {
    kernel_thread::enter("thread_waitall");
    const tool_hooks::own_accesses section;
    trace("THREAD_WAITALL\n");
    if (running != master) {
        fail("error: thread_waitall: waitall can only be called by main thread\n");
    }
    if (queue_empty(ready) == 0) {
        give_up_processor<state_change::waits_for_all>(nullptr);
    }
    tool_hooks::happens_after(&thread_ctr);  // after every thread that has ended
    const int result = thread_ctr != 0 ? -1 : 0;
    // The log and the record behind one test, as a trace piece is.
    if (trace_watchers::on) [[unlikely]] {
        event_log::emit<event_kind::waitall_returns>(result);
        run_record::waitall_returns(result);
    }
    kernel_thread::leave();
    return result;
}

// ---- Locks -----------------------------------------------------------------------

}  // extern "C"

namespace {

// thread_lock's work but for its set-aside point, and thread_wait's
// retaking of the lock, which is none: true when the lock was free and is
// the caller's now. (Inlined into both: a call of the library stays one
// function between its two marks.)
[[gnu::always_inline]] inline bool take_lock(lock_t *lock) {
    trace("THREAD_LOCK");
    if (lock->locked != 0) {
        if (lock->owner == running) {
            fail("error: thread_lock: lock is already held by caller\n");
        }
        debug_trace(": already held\n");
        // Resumed only once a release has made this thread the holder (the
        // main thread also when nothing else is ready, without the lock).
        give_up_processor<state_change::blocks>(lock->waiting, lock, lock->owner);
        return false;
    }
    debug_trace(": lock aquired\n");
    tool_hooks::happens_after(lock);  // after its last release
    lock->locked = 1;
    lock->owner = running;
    info_of(running)->locks_held++;
    event_log::emit<event_kind::take>(lock);
    return true;
}

// thread_unlock's work but for its set-aside point, and thread_wait's
// release, which is none: its release and its sleep are one step.
[[gnu::always_inline]] inline void release_lock(lock_t *lock) {
    trace("THREAD_UNLOCK");
    const bool was_held = lock->locked != 0;
    ucontext_t *new_holder = nullptr;
    if (was_held) {
        if (lock->owner != running) {
            fail("error: thread_unlock: caller not owner of lock\n");
        }
        tool_hooks::happens_before(lock);  // before a thread_lock that finds it free
        info_of(running)->locks_held--;    // handed on or freed, it is no longer the caller's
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
        make_ready<state_change::handed_lock>(new_holder, lock);
    } else {
        event_log::emit_one_of<event_kind::release, event_kind::unlock_free>(was_held, lock);
    }
}

}  // namespace

extern "C" {

void thread_lock_init(lock_t *lock) {
    kernel_thread::enter("thread_lock_init");
    const tool_hooks::own_accesses section;
    lock->locked = 0;
    lock->owner = nullptr;
    lock->waiting = static_cast<queue_t *>(queue_alloc());
    event_log::emit<event_kind::lock_init>(lock);
    kernel_thread::leave();
}

void thread_lock(lock_t *lock) {
    kernel_thread::enter("thread_lock");
    const tool_hooks::own_accesses section;
    if (take_lock(lock)) {
        set_aside_point();
    }
    kernel_thread::leave();
}

void thread_unlock(lock_t *lock) {
    kernel_thread::enter("thread_unlock");
    const tool_hooks::own_accesses section;
    release_lock(lock);
    set_aside_point();
    kernel_thread::leave();
}

// ---- Condition variables -----------------------------------------------------

void thread_cond_init(cond_t *cond) {
    kernel_thread::enter("thread_cond_init");
    const tool_hooks::own_accesses section;
    cond->waiting = static_cast<queue_t *>(queue_alloc());
    event_log::emit<event_kind::cond_init>(cond);
    kernel_thread::leave();
}

void thread_wait(lock_t *lock, cond_t *cond) {
    kernel_thread::enter("thread_wait");
    const tool_hooks::own_accesses section;
    if (lock->locked == 0) {
        fail("error: thread_wait: must be called with lock held\n");
    }
    if (lock->owner != running) {
        fail("error: thread_wait: caller not owner of lock\n");
    }
    // No switch between the release and going to sleep, so no signal can
    // come in between and be lost.
    release_lock(lock);
    give_up_processor<state_change::sleeps>(cond->waiting, cond);
    take_lock(lock);
    kernel_thread::leave();
}

void thread_signal(cond_t *cond) {
    kernel_thread::enter("thread_signal");
    const tool_hooks::own_accesses section;
    if (queue_empty(cond->waiting) == 0) {
        make_ready<state_change::woken>(Dequeue(cond->waiting), cond);
    } else {
        event_log::emit<event_kind::lost_signal>(cond);
    }
    set_aside_point();
    kernel_thread::leave();
}

}  // extern "C"
