// The modules of the event log: the program and the libraries loaded at
// start, found once when the log opens, and addresses written relative to
// them. Internal to the library.
//
// An address in one of them is written as MODULE+0xOFFSET, its offset from
// the module's load bias, which is the address nm shows for the symbol
// there: so the log does not change from run to run, and an offline tool
// can name it. Any other address is written as 0x... .
#ifndef VELKTHREAD_LOG_MODULES_H
#define VELKTHREAD_LOG_MODULES_H

#include <cstddef>
#include <cstdint>

namespace log_modules {

struct module {
    const char *name;  // the file's name, as addresses are written
    const char *path;
};

// Finds them, once; the program comes first.
void find();

int count();
module at(int index);

// The program's path, as the kernel knows it.
const char *program_path();

// An address as the log writes it, into `out`.
void format(char *out, std::size_t size, const void *address);

// The module an address lies in, and its offset there (as nm shows it);
// false outside them.
bool locate(const void *address, module *where, std::uintptr_t *offset);

}  // namespace log_modules

#endif  // VELKTHREAD_LOG_MODULES_H
