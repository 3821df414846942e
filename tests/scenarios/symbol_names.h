// Threads, a lock and a condition known by symbols that a terminal must not
// be shown as they are, as any program's symbols may be: one holds ESC ] 0 ;
// TEXT BEL (which sets a terminal's title), one holds U+202E (which makes a
// terminal show the rest of its line backwards), and two hold a byte that
// is not UTF-8. Defined in symbol_names.cpp, built without debug
// information, so that a debugger knows them by their symbols alone.
#ifndef VELKTHREAD_TESTS_SYMBOL_NAMES_H
#define VELKTHREAD_TESTS_SYMBOL_NAMES_H

using entry_function = void (*)(void *);

// The functions, taken by their addresses: code elsewhere cannot name such
// a symbol through the global offset table.
//
// With controls in its name: takes the lock, then sleeps on the condition
// for ever.
entry_function sleeper_with_controls();
// With U+202E: takes the lock and ends holding it.
entry_function holder_reversed();
// Not UTF-8: blocks on the lock, which nobody ever frees.
entry_function blocker_not_utf8();

// Sets up the lock (its symbol not UTF-8) and the condition (its symbol
// with U+202E) that the threads use.
void set_up_symbol_locks();

#endif  // VELKTHREAD_TESTS_SYMBOL_NAMES_H
