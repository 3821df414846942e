// A larger program for velkthread-view's naming (view_bench.py): a student's
// C++ program that includes much of the standard library, so that its debug
// information holds tens of thousands of entries, with its locks and
// conditions inside structures and arrays and its threads' arguments
// pointing into them. Two tellers move money between accounts, each taking
// the accounts' locks in its own order, and end in a deadlock.
#include <algorithm>
#include <cstdio>
#include <exception>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "velkthread.h"

namespace {

struct Account {
    long balance;
    lock_t lock;
};

struct Bank {
    int opened;
    Account accounts[4];
    cond_t changed;
};

struct Teller {
    int from;
    int to;
};

Bank bank;
Teller tellers[2] = {{1, 2}, {2, 1}};
std::map<std::string, std::vector<long>> ledger;

void teller(void *arg) {
    const Teller *self = static_cast<const Teller *>(arg);
    Account &from = bank.accounts[self->from];
    Account &to = bank.accounts[self->to];
    thread_lock(&from.lock);
    thread_yield();
    thread_lock(&to.lock);
    from.balance -= 1;
    to.balance += 1;
    std::ostringstream entry;
    entry << self->from << "->" << self->to;
    ledger[entry.str()].push_back(1);
    thread_signal(&bank.changed);
    thread_unlock(&to.lock);
    thread_unlock(&from.lock);
}

}  // namespace

int main() {
    thread_libinit();
    bank.opened = 1;
    thread_cond_init(&bank.changed);
    for (Account &account : bank.accounts) {
        thread_lock_init(&account.lock);
    }
    for (Teller &one : tellers) {
        thread_create(teller, &one);
    }
    const int result = thread_waitall();
    try {
        const std::regex transfer("[0-9]+->[0-9]+");
        const auto matched = std::count_if(ledger.begin(), ledger.end(), [&](const auto &entry) {
            return std::regex_match(entry.first, transfer);
        });
        std::printf("thread_waitall returned %d; %ld transfers\n", result, static_cast<long>(matched));
    } catch (const std::exception &error) {
        std::fprintf(stderr, "naming_program: %s\n", error.what());
        return 1;
    }
    return 0;
}
