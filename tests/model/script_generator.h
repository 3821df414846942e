// Random scripts for the model test, the same for a seed on every machine.
#ifndef VELKTHREAD_TESTS_SCRIPT_GENERATOR_H
#define VELKTHREAD_TESTS_SCRIPT_GENERATOR_H

#include <cstdint>

#include "script_model.h"

namespace script_model {

// A script made for the seed whose run the rules settle entirely (see
// Prediction::settled). Most threads take locks in nested pairs and wait
// while holding one; now and then a step is left out or thrown in, which
// reaches deadlocks, threads ending with a lock, and every kind of misuse.
Script generate(std::uint64_t seed);

}  // namespace script_model

#endif  // VELKTHREAD_TESTS_SCRIPT_GENERATOR_H
