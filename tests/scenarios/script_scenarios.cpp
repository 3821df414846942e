// Plays one script of library calls, given as the only argument, so that a
// test can compare the whole run with what a model of the scheduling rules
// predicts for it. script.h gives the text form.
#include "script.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "velkthread.h"

namespace {

using script_model::Op;
using script_model::Script;
using script_model::Step;

Script script;
lock_t locks[script_model::lock_count];
cond_t conds[script_model::cond_count];

// Who runs a body. Threads get a pointer to their record as argument, so no
// thread is started with a null one.
struct Actor {
    int id;  // 0 for the main thread
    int body;
};
Actor actors[script_model::max_threads + 1];
int threads_created = 0;

[[noreturn]] void bad_script(const std::string &why) {
    std::fprintf(stderr,
                 "script_scenarios: %s\n"
                 "usage: script_scenarios 'BODY|BODY|...' (tests/model/script.h gives the text form)\n",
                 why.c_str());
    std::exit(2);
}

void run_body(const Actor &actor);

void thread_body(void *arg) {
    run_body(*static_cast<const Actor *>(arg));
}

void run_body(const Actor &actor) {
    const std::string who = actor.id == 0 ? "main" : "t" + std::to_string(actor.id);
    const std::vector<Step> &body = script.bodies[static_cast<size_t>(actor.body)];
    for (size_t at = 0; at < body.size(); at++) {
        const Step &step = body[at];
        switch (step.op) {
            case Op::create:
                if (threads_created == script_model::max_threads) {
                    bad_script("too many threads");
                }
                threads_created++;
                actors[threads_created] = {threads_created, step.first};
                thread_create(thread_body, &actors[threads_created]);
                break;
            case Op::yield:
                thread_yield();
                break;
            case Op::lock:
                thread_lock(&locks[step.first]);
                break;
            case Op::unlock:
                thread_unlock(&locks[step.first]);
                break;
            case Op::wait:
                thread_wait(&locks[step.first], &conds[step.second]);
                break;
            case Op::signal:
                thread_signal(&conds[step.first]);
                break;
            case Op::print:
                std::printf("%s at %zu\n", who.c_str(), at);
                break;
            case Op::waitall:
                std::printf("waitall returned %d\n", thread_waitall());
                break;
        }
    }
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        bad_script("one script expected");
    }
    std::string error;
    std::optional<Script> parsed = script_model::parse(argv[1], error);
    if (!parsed) {
        bad_script(error);
    }
    // Moved, not copied: a misuse ends the process with exit() while main's
    // locals are still alive, and their memory would count as leaked.
    script = std::move(*parsed);
    thread_libinit();
    for (lock_t &lock : locks) {
        thread_lock_init(&lock);
    }
    for (cond_t &cond : conds) {
        thread_cond_init(&cond);
    }
    actors[0] = {0, 0};
    run_body(actors[0]);
    return 0;
}
