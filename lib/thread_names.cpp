// A thread's name as every tool gives it (thread_names.h).
#include "thread_names.h"

#include <cxxabi.h>
#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "events/log_modules.h"

namespace thread_names {

namespace {

// A module's symbol table (.symtab) and its strings, read once; empty when
// the file has none or cannot be read. The file is the program's own or a
// library it loaded, but is read as any file: every offset and size is
// checked against what was read.
struct symbol_table {
    const char *path = nullptr;  // the module's, as log_modules keeps it
    Elf64_Sym *symbols = nullptr;
    std::size_t count = 0;
    char *strings = nullptr;
    std::size_t strings_size = 0;
};

constexpr int max_tables = 64;
symbol_table tables[max_tables];
int table_count = 0;

// No module's symbols or strings are larger.
constexpr std::uint64_t max_section = std::uint64_t{256} << 20;

// `size` bytes of the file at `offset`, in a block of malloc's; nullptr
// where they cannot all be read.
void *read_at(int fd, std::uint64_t offset, std::uint64_t size) {
    if (size == 0 || size > max_section || offset > static_cast<std::uint64_t>(LLONG_MAX)) {
        return nullptr;
    }
    void *block = std::malloc(size);
    if (block == nullptr) {
        return nullptr;
    }
    if (pread(fd, block, size, static_cast<off_t>(offset)) != static_cast<ssize_t>(size)) {
        std::free(block);
        return nullptr;
    }
    return block;
}

void read_table(int fd, symbol_table *table) {
    Elf64_Ehdr header{};
    if (pread(fd, &header, sizeof header, 0) != static_cast<ssize_t>(sizeof header) ||
        std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
        header.e_shentsize != sizeof(Elf64_Shdr) || header.e_shnum == 0) {
        return;
    }
    auto *sections = static_cast<Elf64_Shdr *>(
        read_at(fd, header.e_shoff, std::uint64_t{header.e_shnum} * sizeof(Elf64_Shdr)));
    if (sections == nullptr) {
        return;
    }
    for (unsigned i = 0; i < header.e_shnum; i++) {
        const Elf64_Shdr &section = sections[i];
        if (section.sh_type != SHT_SYMTAB || section.sh_link >= header.e_shnum ||
            section.sh_entsize != sizeof(Elf64_Sym)) {
            continue;
        }
        const Elf64_Shdr &names = sections[section.sh_link];
        table->symbols = static_cast<Elf64_Sym *>(read_at(fd, section.sh_offset, section.sh_size));
        table->strings = static_cast<char *>(read_at(fd, names.sh_offset, names.sh_size));
        if (table->symbols == nullptr || table->strings == nullptr ||
            table->strings[names.sh_size - 1] != '\0') {
            std::free(table->symbols);
            std::free(table->strings);
            table->symbols = nullptr;
            table->strings = nullptr;
        } else {
            table->count = section.sh_size / sizeof(Elf64_Sym);
            table->strings_size = names.sh_size;
        }
        break;
    }
    std::free(sections);
}

const symbol_table *table_of(const char *path) {
    for (int i = 0; i < table_count; i++) {
        if (tables[i].path == path) {
            return &tables[i];
        }
    }
    if (table_count == max_tables) {
        return nullptr;
    }
    symbol_table *table = &tables[table_count++];
    table->path = path;
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        read_table(fd, table);
        close(fd);
    }
    return table;
}

// Code or data, as the viewer takes from nm: functions and variables.
bool names_code_or_data(const Elf64_Sym &symbol) {
    const unsigned type = ELF64_ST_TYPE(symbol.st_info);
    return (type == STT_FUNC || type == STT_OBJECT) && symbol.st_shndx != SHN_UNDEF && symbol.st_name != 0;
}

// The symbol whose extent holds `offset`, the latest starting; nullptr if
// none does.
const Elf64_Sym *covering(const symbol_table &table, std::uintptr_t offset) {
    const Elf64_Sym *found = nullptr;
    for (std::size_t i = 0; i < table.count; i++) {
        const Elf64_Sym &symbol = table.symbols[i];
        const std::uint64_t extent = symbol.st_size > 0 ? symbol.st_size : 1;
        if (names_code_or_data(symbol) && symbol.st_name < table.strings_size && symbol.st_value <= offset &&
            offset - symbol.st_value < extent && (found == nullptr || symbol.st_value > found->st_value)) {
            found = &symbol;
        }
    }
    return found;
}

// Where a name's parameter list begins: the '(' that matches its last ')',
// or its end when it has none ("f(void (*)(int))" -> 1).
std::size_t parameters_at(const char *name, std::size_t length) {
    if (length == 0 || name[length - 1] != ')') {
        return length;
    }
    int depth = 0;
    for (std::size_t i = length; i-- > 0;) {
        if (name[i] == ')') {
            depth++;
        } else if (name[i] == '(' && --depth == 0) {
            return i;
        }
    }
    return length;
}

// A symbol's name as a person writes it: demangled, without its
// parameters, without the anonymous namespace.
void shown_name(char *out, std::size_t size, const char *symbol) {
    int status = 0;
    char *demangled = abi::__cxa_demangle(symbol, nullptr, nullptr, &status);
    const char *name = status == 0 && demangled != nullptr ? demangled : symbol;
    const std::size_t end = parameters_at(name, std::strlen(name));
    static constexpr char anonymous[] = "(anonymous namespace)::";
    std::size_t used = 0;
    for (std::size_t i = 0; i < end && used + 1 < size;) {
        if (std::strncmp(name + i, anonymous, sizeof anonymous - 1) == 0) {
            i += sizeof anonymous - 1;
        } else {
            out[used++] = name[i++];
        }
    }
    out[used] = '\0';
    std::free(demangled);
}

// What the symbols call an address: "NAME", or "NAME+BYTES" inside it;
// false where none covers it.
bool symbol_name(char *out, std::size_t size, const void *address) {
    log_modules::module module{};
    std::uintptr_t offset = 0;
    if (!log_modules::locate(address, &module, &offset)) {
        return false;
    }
    const symbol_table *table = table_of(module.path);
    const Elf64_Sym *symbol = table != nullptr ? covering(*table, offset) : nullptr;
    if (symbol == nullptr) {
        return false;
    }
    shown_name(out, size, table->strings + symbol->st_name);
    const std::uintptr_t inside = offset - symbol->st_value;
    if (inside != 0) {
        const std::size_t used = std::strlen(out);
        std::snprintf(out + used, size - used, "+%lu", static_cast<unsigned long>(inside));
    }
    return true;
}

// The argument: the object it points to, an int the program carried in the
// pointer, or the address as the log writes it.
void argument_name(char *out, std::size_t size, const void *arg) {
    char named[256];
    if (symbol_name(named, sizeof named, arg)) {
        std::snprintf(out, size, "&%s", named);
        return;
    }
    log_modules::module module{};
    std::uintptr_t offset = 0;
    const auto value = static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(arg));
    if (!log_modules::locate(arg, &module, &offset) && value >= INT_MIN && value <= INT_MAX) {
        std::snprintf(out, size, "%lld", static_cast<long long>(value));
        return;
    }
    log_modules::format(out, size, arg);
}

}  // namespace

void name_of(char *out, std::size_t size, void (*entry)(void *), const void *arg) {
    log_modules::find();
    // Most programs create their threads from one or two entry functions.
    static void (*last_entry)(void *) = nullptr;
    static char last_name[256];
    if (entry != last_entry) {
        const auto *address = reinterpret_cast<const void *>(entry);
        if (!symbol_name(last_name, sizeof last_name, address)) {
            log_modules::format(last_name, sizeof last_name, address);
        }
        last_entry = entry;
    }
    char argument[300];
    argument_name(argument, sizeof argument, arg);
    std::snprintf(out, size, "%s(%s)", last_name, argument);
}

}  // namespace thread_names
