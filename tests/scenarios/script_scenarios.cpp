// Plays one script of library calls, given as the only argument, so that a
// test can compare the whole run with what a model of the scheduling rules
// predicts for it.
//
// A script is a list of bodies separated by '|'. Body 0 is what the main
// thread does; "c2" in any body creates a thread that does body 2. A body is
// a list of steps separated by blanks:
//   c<b>        thread_create of a thread running body b
//   y           thread_yield
//   l<k>, u<k>  thread_lock, thread_unlock of lock k (0 to 2)
//   w<k><c>     thread_wait on condition c (0 or 1), releasing lock k
//   s<c>        thread_signal of condition c
//   p           print "<who> at <step>\n" (who: "main" or "t<id>")
//   a           thread_waitall, then print "waitall returned <result>\n"
// Threads are numbered from 1 in creation order. The main thread's body
// ends with main returning 0.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "velkthread.h"

namespace {

struct Step {
    char op;
    int first = 0;   // the body, lock or condition
    int second = 0;  // the condition of a wait
};

using Body = std::vector<Step>;

constexpr int lock_count = 3;
constexpr int cond_count = 2;
constexpr int max_threads = 64;

std::vector<Body> bodies;
lock_t locks[lock_count];
cond_t conds[cond_count];

// Who runs a body. Threads get a pointer to their record as argument, so no
// thread is started with a null one.
struct Actor {
    int id;  // 0 for the main thread
    int body;
};
Actor actors[max_threads + 1];
int threads_created = 0;

[[noreturn]] void bad_script(const char *why) {
    std::fprintf(stderr, "script_scenarios: %s\nusage: script_scenarios 'BODY|BODY|...'\n", why);
    std::exit(2);
}

int digit(const std::string &token, size_t at, int limit) {
    if (at >= token.size() || std::isdigit(static_cast<unsigned char>(token[at])) == 0 ||
        token[at] - '0' >= limit) {
        bad_script("bad step");
    }
    return token[at] - '0';
}

Step parse_step(const std::string &token) {
    Step step{token[0]};
    size_t length = 1;
    switch (step.op) {
        case 'c':
            step.first = digit(token, 1, 10);
            length = 2;
            break;
        case 'l':
        case 'u':
            step.first = digit(token, 1, lock_count);
            length = 2;
            break;
        case 'w':
            step.first = digit(token, 1, lock_count);
            step.second = digit(token, 2, cond_count);
            length = 3;
            break;
        case 's':
            step.first = digit(token, 1, cond_count);
            length = 2;
            break;
        case 'y':
        case 'p':
        case 'a':
            break;
        default:
            bad_script("bad step");
    }
    if (token.size() != length) {
        bad_script("bad step");
    }
    return step;
}

void parse(const std::string &text) {
    bodies.emplace_back();
    std::string token;
    const auto end_token = [&token] {
        if (!token.empty()) {
            bodies.back().push_back(parse_step(token));
            token.clear();
        }
    };
    for (const char ch : text) {
        if (ch == '|') {
            end_token();
            bodies.emplace_back();
        } else if (ch == ' ') {
            end_token();
        } else {
            token += ch;
        }
    }
    end_token();
    for (const Body &body : bodies) {
        for (const Step &step : body) {
            if (step.op == 'c' && (step.first == 0 || step.first >= static_cast<int>(bodies.size()))) {
                bad_script("no such body");
            }
        }
    }
}

void run_body(const Actor &actor);

void thread_body(void *arg) {
    run_body(*static_cast<const Actor *>(arg));
}

void run_body(const Actor &actor) {
    const std::string who = actor.id == 0 ? "main" : "t" + std::to_string(actor.id);
    const Body &body = bodies[static_cast<size_t>(actor.body)];
    for (size_t at = 0; at < body.size(); at++) {
        const Step &step = body[at];
        switch (step.op) {
            case 'c':
                if (threads_created == max_threads) {
                    bad_script("too many threads");
                }
                threads_created++;
                actors[threads_created] = {threads_created, step.first};
                thread_create(thread_body, &actors[threads_created]);
                break;
            case 'y':
                thread_yield();
                break;
            case 'l':
                thread_lock(&locks[step.first]);
                break;
            case 'u':
                thread_unlock(&locks[step.first]);
                break;
            case 'w':
                thread_wait(&locks[step.first], &conds[step.second]);
                break;
            case 's':
                thread_signal(&conds[step.first]);
                break;
            case 'p':
                std::printf("%s at %zu\n", who.c_str(), at);
                break;
            case 'a':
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
    parse(argv[1]);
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
