// The modules of the event log (log_modules.h).
#include "log_modules.h"

#include <link.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace log_modules {

namespace {

constexpr int max_modules = 64;
constexpr int max_segments = 16;

constexpr std::size_t max_name = 256;
constexpr std::size_t max_path = 4096;

// A module: its name and path (kept in `texts`), its load bias and the
// address ranges of its segments.
struct loaded_module {
    const char *name;
    const char *path;
    std::uintptr_t bias;
    struct {
        std::uintptr_t start, end;
    } segments[max_segments];
    int segment_count;
};

loaded_module modules[max_modules];
int module_count = 0;
char program[max_path];

// The modules' names and paths, one after the other: a few modules touch a
// page or two of memory at start, not two pages each.
char texts[max_modules * (max_name + max_path)];
std::size_t texts_used = 0;

// A copy of `from`, of no more than `size` - 1 bytes, kept in `texts`.
const char *kept(const char *from, std::size_t size) {
    const std::size_t length = strnlen(from, size - 1);
    char *copy = texts + texts_used;
    std::memcpy(copy, from, length);
    copy[length] = '\0';
    texts_used += length + 1;
    return copy;
}

int add_module(dl_phdr_info *info, std::size_t /*size*/, void * /*unused*/) {
    if (module_count == max_modules) {
        return 1;
    }
    loaded_module &module = modules[module_count];
    const char *path = info->dlpi_name[0] == '\0' && module_count == 0 ? program : info->dlpi_name;
    if (path[0] != '/') {
        return 0;  // the vDSO and the like, which are no file: nothing of the program's lies there
    }
    module.path = kept(path, max_path);
    const char *slash = std::strrchr(path, '/');
    module.name = kept(slash != nullptr ? slash + 1 : path, max_name);
    module.bias = info->dlpi_addr;
    module.segment_count = 0;
    for (int i = 0; i < info->dlpi_phnum && module.segment_count < max_segments; i++) {
        const auto &header = info->dlpi_phdr[i];
        if (header.p_type == PT_LOAD) {
            module.segments[module.segment_count++] = {info->dlpi_addr + header.p_vaddr,
                                                       info->dlpi_addr + header.p_vaddr + header.p_memsz};
        }
    }
    module_count++;
    return 0;
}

const loaded_module *module_of(std::uintptr_t address) {
    for (int m = 0; m < module_count; m++) {
        for (int s = 0; s < modules[m].segment_count; s++) {
            if (address >= modules[m].segments[s].start && address < modules[m].segments[s].end) {
                return &modules[m];
            }
        }
    }
    return nullptr;
}

}  // namespace

void find() {
    static bool found = false;
    if (found) {
        return;
    }
    found = true;
    const ssize_t length = readlink("/proc/self/exe", program, sizeof program - 1);
    program[length > 0 ? length : 0] = '\0';
    dl_iterate_phdr(add_module, nullptr);
}

int count() {
    return module_count;
}

module at(int index) {
    return {modules[index].name, modules[index].path};
}

const char *program_path() {
    return program;
}

void format(char *out, std::size_t size, const void *address) {
    const auto value = reinterpret_cast<std::uintptr_t>(address);
    const loaded_module *module = module_of(value);
    if (module != nullptr) {
        std::snprintf(out, size, "%s+0x%lx", module->name, static_cast<unsigned long>(value - module->bias));
    } else {
        std::snprintf(out, size, "0x%lx", static_cast<unsigned long>(value));
    }
}

bool locate(const void *address, module *where, std::uintptr_t *offset) {
    const auto value = reinterpret_cast<std::uintptr_t>(address);
    const loaded_module *found = module_of(value);
    if (found == nullptr) {
        return false;
    }
    *where = {found->name, found->path};
    *offset = value - found->bias;
    return true;
}

}  // namespace log_modules
