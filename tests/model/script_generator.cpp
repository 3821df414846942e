#include "script_generator.h"

#include <algorithm>

namespace script_model {

namespace {

// splitmix64: small, and unlike the standard distributions it gives the
// same numbers with every standard library.
class Random {
   public:
    explicit Random(std::uint64_t seed) : state_(seed) {}

    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }

    // 0 to n - 1.
    int below(int n) { return static_cast<int>(next() % static_cast<std::uint64_t>(n)); }

    bool percent(int chance) { return below(100) < chance; }

   private:
    std::uint64_t state_;
};

class Generator {
   public:
    explicit Generator(std::uint64_t seed) : random_(seed) {}

    Script script() {
        // Body 0 is the main thread's; a body creates only bodies after its
        // own, so that creation always ends.
        body_count_ = 2 + random_.below(3);
        Script script;
        for (int b = 0; b < body_count_; b++) {
            body_ = b;
            steps_.clear();
            const int pieces = b == 0 ? 3 + random_.below(7) : 1 + random_.below(5);
            for (int i = 0; i < pieces; i++) {
                piece({});
            }
            // Mostly the main thread ends by waiting for the others, as
            // programs do; without it they run only when it gives up the
            // processor on its way.
            if (is_main() && random_.percent(85)) {
                add(Op::waitall);
            }
            script.bodies.push_back(steps_);
        }
        return script;
    }

   private:
    bool is_main() const { return body_ == 0; }

    void add(Op op, int first = 0, int second = 0) { steps_.push_back({op, first, second}); }

    enum Piece { create, critical_section_piece, yield, wait, signal, print, waitall, misuse_piece, pieces };

    // One of the pieces, each as likely as its weight.
    Piece pick(const int (&weights)[pieces]) {
        int total = 0;
        for (const int weight : weights) {
            total += weight;
        }
        int roll = random_.below(total);
        int chosen = 0;
        while (roll >= weights[chosen]) {
            roll -= weights[chosen];
            chosen++;
        }
        return static_cast<Piece>(chosen);
    }

    // One piece of a body, while the locks in held are taken. Inside a
    // critical section yields and waits are likelier, since giving up the
    // processor while holding a lock is what makes others block.
    void piece(const std::vector<int> &held) {
        const bool inside = !held.empty();
        int weights[pieces] = {};
        weights[create] = body_ + 1 < body_count_ ? (is_main() ? 25 : 10) : 0;
        weights[critical_section_piece] = held.size() < 2 ? (inside ? 12 : 30) : 0;
        weights[yield] = inside ? 20 : 12;
        weights[wait] = inside ? 20 : 0;
        weights[signal] = inside ? 14 : 8;
        weights[print] = 5;
        weights[waitall] = is_main() && !inside ? 8 : 0;
        weights[misuse_piece] = 4;
        switch (pick(weights)) {
            case create:
                add(Op::create, body_ + 1 + random_.below(body_count_ - body_ - 1));
                break;
            case critical_section_piece:
                critical_section(held);
                break;
            case yield:
                add(Op::yield);
                break;
            case wait:
                add(Op::wait, held[static_cast<size_t>(random_.below(static_cast<int>(held.size())))],
                    random_.below(cond_count));
                break;
            case signal:
                add(Op::signal, random_.below(cond_count));
                break;
            case print:
                add(Op::print);
                break;
            case waitall:
                add(Op::waitall);
                break;
            case misuse_piece:
            case pieces:
                misuse(held);
                break;
        }
    }

    // A lock taken and, nearly always, released again, with a few pieces in
    // between.
    void critical_section(std::vector<int> held) {
        const int lock = unheld_lock(held);
        add(Op::lock, lock);
        held.push_back(lock);
        const int pieces = random_.below(4);
        for (int i = 0; i < pieces; i++) {
            piece(held);
        }
        if (!random_.percent(15)) {
            add(Op::unlock, lock);
        }
    }

    // A step that is misuse unless, by then, the others hold the locks it
    // needs just so.
    void misuse(const std::vector<int> &held) {
        switch (random_.below(4)) {
            case 0:
                if (!held.empty()) {
                    add(Op::lock, held.back());  // held by the caller
                    return;
                }
                add(Op::unlock, unheld_lock(held));
                return;
            // After a yield another thread more likely holds the lock.
            case 1:
                add(Op::yield);
                add(Op::unlock, unheld_lock(held));  // free, or held by another
                return;
            case 2:
                add(Op::yield);
                add(Op::wait, unheld_lock(held), random_.below(cond_count));
                return;
            default:
                add(Op::waitall);  // misuse unless in the main thread
                return;
        }
    }

    // A lock that this body has not taken at this point.
    int unheld_lock(const std::vector<int> &held) {
        int lock = random_.below(lock_count);
        while (std::find(held.begin(), held.end(), lock) != held.end()) {
            lock = (lock + 1) % lock_count;
        }
        return lock;
    }

    Random random_;
    int body_count_ = 0;
    int body_ = 0;
    std::vector<Step> steps_;
};

}  // namespace

Script generate(std::uint64_t seed) {
    Generator generator(seed);
    for (;;) {
        Script script = generator.script();
        if (predict(script).settled) {
            return script;
        }
    }
}

}  // namespace script_model
