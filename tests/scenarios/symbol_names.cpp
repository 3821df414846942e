// See symbol_names.h.
#include "symbol_names.h"

namespace {

// The symbol is the label's text. GCC writes the label into its assembly
// as it is, where a name of such characters must stand in quotes; Clang
// quotes it itself, and would keep quotes given here as part of the name.
#if defined(__clang__)
#define CONTROLS_SYMBOL "threadTitle\033]0;owned\007"
#else
#define CONTROLS_SYMBOL "\"threadTitle\033]0;owned\007\""
#endif

void entry(void *arg) __asm__(CONTROLS_SYMBOL);
void entry(void * /*arg*/) {}

}  // namespace

entry_function entry_with_controls() {
    return entry;
}
