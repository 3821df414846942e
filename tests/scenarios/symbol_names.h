// A thread entry function whose symbol holds a terminal's control
// characters, as any program's symbols may: ESC ] 0 ; TEXT BEL sets a
// terminal's title. Defined in symbol_names.cpp, built without debug
// information, so that a debugger knows it by its symbol alone.
#ifndef VELKTHREAD_TESTS_SYMBOL_NAMES_H
#define VELKTHREAD_TESTS_SYMBOL_NAMES_H

using entry_function = void (*)(void *);

// The function, taken by its address: code elsewhere cannot name such a
// symbol through the global offset table.
entry_function entry_with_controls();

#endif  // VELKTHREAD_TESTS_SYMBOL_NAMES_H
