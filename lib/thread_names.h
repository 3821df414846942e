// A thread's name as every tool gives it, for the race detector's reports.
// Internal to the library; built only with ThreadSanitizer.
//
// The viewer and the gdb extension name a thread by its entry function and
// its argument, "threadLockAB(0)", from the program's symbol table: the
// function's name without its parameters or the anonymous namespace; the
// argument in decimal where it is an int the program carried in the
// pointer, "&NAME" (or "&NAME+BYTES") where it points into a variable of a
// module, and as the log writes an address otherwise. This is the same
// naming, done once for each thread_create, with the symbol table read
// from the module's file (a static function is in no table the loader
// keeps in memory). Where the table has no symbol for it (a stripped
// program), an address is named as the log names it: MODULE+0xOFFSET.
#ifndef VELKTHREAD_THREAD_NAMES_H
#define VELKTHREAD_THREAD_NAMES_H

#include <cstddef>

namespace thread_names {

// The name of the thread that runs entry(arg), into `out`.
void name_of(char *out, std::size_t size, void (*entry)(void *), const void *arg);

}  // namespace thread_names

#endif  // VELKTHREAD_THREAD_NAMES_H
