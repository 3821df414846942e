// The model: contexts as positions in their bodies, the scheduler as the loop
// in Model::play. It follows the rules as stated for programs, never the
// library's code:
//  - A context gives up the processor only in a yield that finds another
//    context ready, a lock that finds the lock held by another, a wait, and
//    the main thread's waitall that finds a context ready. It then goes to
//    the tail of the queue that step names (none for waitall).
//  - The scheduler prints "THREAD_WASH" when it first runs; after that, when a
//    context it took off the ready queue gives control back, "back in wash",
//    and when that context's body has ended also "killing peasent" (the
//    thread is gone and no longer counts). It then runs the head of the ready
//    queue, or, when nothing is ready, resumes the main thread wherever it
//    gave up the processor, with no "back in wash" when the main thread
//    gives control back from there.
//  - A release with waiters makes the oldest the holder and appends it to
//    the ready queue; a signal appends the oldest sleeper to the ready queue
//    or is lost; neither gives up the processor.
//  - Misuse prints its error and ends the process with status 1; the main
//    thread's body ending ends it with status 0.
#include "script_model.h"

#include <algorithm>
#include <deque>

namespace script_model {

namespace {

constexpr int nobody = -1;
constexpr int main_thread = 0;

// Where a context that gave up the processor goes on when it is resumed.
enum class Resume {
    start,           // not run yet
    in_lock,         // blocked in a lock step: the step is done
    in_wait,         // asleep in a wait: retake the lock next
    in_wait_relock,  // blocked retaking the lock of a wait: the step is done
    in_yield,        // the step is done
    in_waitall,      // report the result, then the step is done
};

struct Context {
    size_t body;
    size_t at = 0;  // the step it is at
    Resume resume = Resume::start;
    bool finished = false;
};

struct Lock {
    bool locked = false;
    int owner = nobody;
    std::deque<int> waiting;
};

// How a step, or a context's run, ended.
enum class Left {
    goes_on,   // the context goes on with its next step
    gave_up,   // it is on a queue, or the main thread waits in waitall
    finished,  // a thread's body ended
    ended,     // the process ended
};

class Model {
   public:
    Model(const Script &script, Behaviours *seen) : script_(script), seen_(seen) {}

    Prediction play() {
        out_ = "THREAD_INIT\nCONTEXT_ALLOC\n";
        contexts_.push_back({0});
        int current = main_thread;
        bool taken_from_ready = false;  // by the scheduler, for the current context
        bool scheduler_started = false;
        for (;;) {
            const Left left = run(current);
            if (left == Left::ended) {
                return {out_, status_, settled_, events_};
            }
            // Control is with the scheduler.
            if (!scheduler_started) {
                out_ += "THREAD_WASH\n";
                scheduler_started = true;
            } else if (taken_from_ready) {
                out_ += "back in wash\n";
                if (left == Left::finished) {
                    out_ += "killing peasent\n";
                    contexts_[static_cast<size_t>(current)].finished = true;
                    thread_ctr_--;
                }
            }
            if (!ready_.empty()) {
                current = ready_.front();
                ready_.pop_front();
                taken_from_ready = true;
                events_.push_back("run " + number(current));
            } else {
                if (contexts_[main_thread].resume == Resume::in_lock ||
                    contexts_[main_thread].resume == Resume::in_wait ||
                    contexts_[main_thread].resume == Resume::in_wait_relock) {
                    note("main resumed while blocked");
                }
                current = main_thread;
                taken_from_ready = false;
                events_.push_back("run " + number(current));
            }
        }
    }

   private:
    // A context as the library numbers it: the main thread 1, threads from 2.
    static std::string number(int c) { return std::to_string(c + 1); }

    void note(const char *behaviour) {
        if (seen_ != nullptr) {
            (*seen_)[behaviour]++;
        }
    }

    Left fail(const char *error) {
        out_ += error;
        status_ = 1;
        return Left::ended;
    }

    Context &context(int c) { return contexts_[static_cast<size_t>(c)]; }

    // Appends c to queue (if any) and leaves it to resume at `resume`.
    Left give_up(int c, std::deque<int> *queue, Resume resume) {
        if (queue != nullptr) {
            queue->push_back(c);
        }
        context(c).resume = resume;
        return Left::gave_up;
    }

    // Takes lock k for c: goes_on holding it, or gave_up blocked, or ended
    // on misuse.
    Left lock(int c, int k, Resume blocked) {
        Lock &l = locks_[k];
        out_ += "THREAD_LOCK";
        if (l.locked) {
            if (l.owner == c) {
                note("misuse: lock held by caller");
                return fail("error: thread_lock: lock is already held by caller\n");
            }
            out_ += ": already held\n";
            note(c == main_thread ? "main blocks on a lock" : "thread blocks on a lock");
            return give_up(c, &l.waiting, blocked);
        }
        out_ += ": lock aquired\n";
        l.locked = true;
        l.owner = c;
        return Left::goes_on;
    }

    // Releases lock k for c: goes_on, or ended on misuse.
    Left unlock(int c, int k) {
        Lock &l = locks_[k];
        out_ += "THREAD_UNLOCK";
        if (l.locked) {
            if (l.owner != c) {
                note("misuse: unlock by another thread");
                return fail("error: thread_unlock: caller not owner of lock\n");
            }
            if (!l.waiting.empty()) {
                out_ += ": lock given\n";
                note("hand-off");
                events_.push_back("hand-off lock " + std::to_string(k) + " from " + number(c) + " to " +
                                  number(l.waiting.front()));
                l.owner = l.waiting.front();
                l.waiting.pop_front();
                ready_.push_back(l.owner);
            } else {
                out_ += ": lock freed\n";
                l.locked = false;
                l.owner = nobody;
            }
        } else {
            note("unlock of a free lock");
        }
        out_ += "end of unlock\n";
        return Left::goes_on;
    }

    // Whether a finished thread still holds a lock: a thread created now
    // might get its record, and whether it would count as the holder is
    // left open.
    bool lock_held_by_finished_thread() const {
        return std::ranges::any_of(locks_, [this](const Lock &l) {
            return l.owner != nobody && contexts_[static_cast<size_t>(l.owner)].finished;
        });
    }

    void report_waitall() {
        const int result = thread_ctr_ != 0 ? -1 : 0;
        note(result == 0 ? "waitall returns 0" : "waitall returns -1");
        out_ += "waitall returned " + std::to_string(result) + "\n";
    }

    // Runs c from where it last gave up the processor until it gives it up
    // again, its body ends, or the process ends.
    Left run(int c) {
        switch (context(c).resume) {
            case Resume::start:
                break;
            case Resume::in_lock:
            case Resume::in_wait_relock:
            case Resume::in_yield:
                context(c).at++;
                break;
            case Resume::in_wait: {
                const Step &step = script_.bodies[context(c).body][context(c).at];
                const Left left = lock(c, step.first, Resume::in_wait_relock);
                if (left != Left::goes_on) {
                    if (left == Left::gave_up) {
                        note("retaking the lock after a wait blocks");
                    }
                    return left;
                }
                context(c).at++;
                break;
            }
            case Resume::in_waitall:
                report_waitall();
                context(c).at++;
                break;
        }
        context(c).resume = Resume::start;
        const std::vector<Step> &body = script_.bodies[context(c).body];
        for (; context(c).at < body.size(); context(c).at++) {
            const Step &step = body[context(c).at];
            const Left left = perform(c, step);
            if (left != Left::goes_on) {
                return left;
            }
        }
        if (c == main_thread) {
            return Left::ended;
        }
        if (locks_held_by(c)) {
            note("thread ends holding a lock");
        }
        return Left::finished;
    }

    bool locks_held_by(int c) const {
        return std::ranges::any_of(locks_, [c](const Lock &l) { return l.owner == c; });
    }

    Left wait(int c, int lock_index, int cond_index) {
        const Lock &l = locks_[lock_index];
        if (!l.locked) {
            note("misuse: wait with a free lock");
            return fail("error: thread_wait: must be called with lock held\n");
        }
        if (l.owner != c) {
            note("misuse: wait with another thread's lock");
            return fail("error: thread_wait: caller not owner of lock\n");
        }
        note(c == main_thread ? "main waits" : "thread waits");
        unlock(c, lock_index);
        return give_up(c, &conds_[cond_index], Resume::in_wait);
    }

    void signal(int c, int cond_index) {
        std::deque<int> &sleepers = conds_[cond_index];
        if (sleepers.empty()) {
            note("lost signal");
        } else {
            note("signal wakes a sleeper");
            events_.push_back("wake cond " + std::to_string(cond_index) + " by " + number(c) + ": " +
                              number(sleepers.front()));
            ready_.push_back(sleepers.front());
            sleepers.pop_front();
        }
    }

    // One step of c's body.
    Left perform(int c, const Step &step) {
        switch (step.op) {
            case Op::create: {
                out_ += "THREAD_CREATE\nCONTEXT_ALLOC\n";
                if (lock_held_by_finished_thread() || static_cast<int>(contexts_.size()) > max_threads) {
                    settled_ = false;
                    return Left::ended;
                }
                note(c == main_thread ? "main creates a thread" : "thread creates a thread");
                contexts_.push_back({static_cast<size_t>(step.first)});
                thread_ctr_++;
                ready_.push_back(static_cast<int>(contexts_.size()) - 1);
                return Left::goes_on;
            }
            case Op::yield:
                out_ += "THREAD_YIELD\n";
                if (ready_.empty()) {
                    note("yield with nothing ready");
                    return Left::goes_on;
                }
                note(c == main_thread ? "main yields" : "thread yields");
                return give_up(c, &ready_, Resume::in_yield);
            case Op::lock:
                return lock(c, step.first, Resume::in_lock);
            case Op::unlock:
                return unlock(c, step.first);
            case Op::wait:
                return wait(c, step.first, step.second);
            case Op::signal:
                signal(c, step.first);
                return Left::goes_on;
            case Op::print:
                out_ += (c == main_thread ? std::string("main") : "t" + std::to_string(c)) + " at " +
                        std::to_string(context(c).at) + "\n";
                return Left::goes_on;
            case Op::waitall:
                out_ += "THREAD_WAITALL\n";
                if (c != main_thread) {
                    note("misuse: waitall from a thread");
                    return fail("error: thread_waitall: waitall can only be called by main thread\n");
                }
                if (++waitall_calls_ == 2) {
                    note("waitall called again");
                }
                if (!ready_.empty()) {
                    return give_up(c, nullptr, Resume::in_waitall);
                }
                report_waitall();
                return Left::goes_on;
        }
        return Left::goes_on;
    }

    const Script &script_;
    Behaviours *seen_;
    std::string out_;
    std::vector<std::string> events_;
    int status_ = 0;
    bool settled_ = true;
    std::vector<Context> contexts_;  // [0] is the main thread, then threads by id
    std::deque<int> ready_;
    Lock locks_[lock_count];
    std::deque<int> conds_[cond_count];
    int thread_ctr_ = 0;
    int waitall_calls_ = 0;
};

}  // namespace

Prediction predict(const Script &script, Behaviours *seen) {
    return Model(script, seen).play();
}

}  // namespace script_model
