// Library calls from a signal handler: each ends the process with a message
// on standard error and status 1, wherever the signal interrupted the
// library, before it changes or prints anything. Each row plays one scenario
// of tests/scenarios/signal_scenarios.cpp in a process of its own.
#include <string>

#include "transcript.h"

namespace {

// The run that every scenario but the preemption makes, without a signal,
// worked out from the rules: T is made; the main thread takes L and gives it
// back; in thread_waitall the scheduler runs T, whose yield finds nothing
// else ready (the main thread waits on no queue), and T ends.
const std::string whole_run = lines(R"(
THREAD_INIT
CONTEXT_ALLOC
THREAD_CREATE
CONTEXT_ALLOC
THREAD_LOCK: lock aquired
THREAD_UNLOCK: lock freed
end of unlock
THREAD_WAITALL
THREAD_WASH
THREAD_YIELD
back in wash
killing peasent
waitall returned 0
)");

std::string refusal(const std::string &call) {
    return "error: " + call + ": called while the library was running, as from a signal handler\n";
}

// The scenario whose signal comes right after the first `piece` of the run
// is written, and whose handler calls `call`: the output stops after the
// piece, and the process ends there.
Transcript refused(const std::string &scenario, const std::string &piece, const std::string &call) {
    const std::size_t at = whole_run.find(piece);
    const std::string out = at == std::string::npos ? "(the run prints no piece \"" + piece + "\")"
                                                    : whole_run.substr(0, at + piece.size());
    return {scenario, scenario_command("signal_scenarios", scenario), out, refusal(call), 1};
}

const Transcript cases[] = {
    // in the main thread's calls, each call of the library refused once
    refused("libinit_in_libinit", "CONTEXT_ALLOC\n", "thread_libinit"),
    refused("lock_init_in_create", "THREAD_CREATE\n", "thread_lock_init"),
    refused("cond_init_in_lock", "THREAD_LOCK", "thread_cond_init"),
    refused("lock_in_lock", ": lock aquired\n", "thread_lock"),
    refused("unlock_in_unlock", "THREAD_UNLOCK", "thread_unlock"),
    refused("wait_in_unlock", "end of unlock\n", "thread_wait"),
    refused("waitall_in_waitall", "THREAD_WAITALL\n", "thread_waitall"),
    // in the scheduler, as it starts and as it frees a thread, and in a
    // thread's call
    refused("create_in_scheduler", "THREAD_WASH\n", "thread_create"),
    refused("signal_in_reclaim", "killing peasent\n", "thread_signal"),
    refused("yield_in_threads_yield", "THREAD_YIELD\n", "thread_yield"),
    // a timer's signal every millisecond, the handler yielding, while two
    // threads yield: the first that comes while the library runs ends the
    // process (the trace goes to /dev/null)
    {"preemption", scenario_command("signal_scenarios", "preemption"), "", refusal("thread_yield"), 1},
};

TRANSCRIPT_SUITE(SignalHandlerCalls, cases);

}  // namespace
