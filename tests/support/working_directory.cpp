#include "working_directory.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>

#include "run_program.h"
#include "transcript.h"

namespace {

namespace fs = std::filesystem;

bool is_elf(const fs::path &path) {
    constexpr std::string_view magic = "\177ELF";
    std::ifstream file(path, std::ios::binary);
    std::string start(magic.size(), '\0');
    return file.read(start.data(), static_cast<std::streamsize>(start.size())) && start == magic;
}

// The values of one kind of entry ("NEEDED", "RUNPATH", "RPATH") of the
// file's dynamic section: the text readelf shows between brackets.
std::vector<std::string> dynamic_entries(const std::string &file, const std::string &kind) {
    const RunResult readelf = run_program({VELKTHREAD_READELF, "--dynamic", "--wide", file});
    EXPECT_EQ(readelf.exit_status, 0) << "readelf --dynamic " << file << ": " << readelf.err;
    std::vector<std::string> values;
    std::istringstream output(readelf.out);
    std::string line;
    const std::string tag = "(" + kind + ")";
    while (std::getline(output, line)) {
        const size_t at = line.find(tag);
        const size_t open = line.find('[', at);
        const size_t close = line.rfind(']');
        if (at != std::string::npos && open != std::string::npos && close != std::string::npos &&
            close > open) {
            values.push_back(line.substr(open + 1, close - open - 1));
        }
    }
    return values;
}

bool starts_at_origin(const std::string &entry) {
    return std::ranges::any_of(std::array<std::string_view, 2>{"$ORIGIN", "${ORIGIN}"},
                               [&entry](std::string_view origin) {
                                   return entry.starts_with(origin) &&
                                          (entry.size() == origin.size() || entry[origin.size()] == '/');
                               });
}

// One entry of a run path, empty ones included ("a::b" and "a:" hold one).
struct RunPathEntry {
    std::string kind;      // RUNPATH or RPATH
    std::string run_path;  // the whole run path it is part of
    std::string entry;
};

std::vector<RunPathEntry> run_path_entries(const std::string &file) {
    std::vector<RunPathEntry> entries;
    for (const char *kind : {"RUNPATH", "RPATH"}) {
        for (const std::string &run_path : dynamic_entries(file, kind)) {
            size_t start = 0;
            for (;;) {
                const size_t end = run_path.find(':', start);
                entries.push_back({kind, run_path, run_path.substr(start, end - start)});
                if (end == std::string::npos) {
                    break;
                }
                start = end + 1;
            }
        }
    }
    return entries;
}

RunResult run_in(const std::string &program, const std::string &directory) {
    RunOptions options;
    options.working_directory = directory;
    return run_program({program}, options);
}

}  // namespace

std::string make_directory() {
    char pattern[] = "/tmp/velkthread-cwd-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        ADD_FAILURE() << "mkdtemp failed";
        return {};
    }
    return pattern;
}

std::vector<std::string> elf_files(const std::vector<std::string> &folders,
                                   const std::vector<std::string> &more_folders) {
    std::vector<std::string> all = folders;
    all.insert(all.end(), more_folders.begin(), more_folders.end());
    std::vector<std::string> files;
    for (const std::string &folder : all) {
        for (const fs::directory_entry &entry : fs::directory_iterator(folder)) {
            // The links to a versioned library are the same file.
            if (entry.is_regular_file() && !entry.is_symlink() && is_elf(entry.path())) {
                files.push_back(entry.path().string());
            }
        }
    }
    std::ranges::sort(files);
    // A folder may be named in both lists (the library lies beside the
    // programs).
    files.erase(std::unique(files.begin(), files.end()), files.end());
    return files;
}

std::vector<std::string> elf_programs(const std::vector<std::string> &folders) {
    std::vector<std::string> programs;
    for (const std::string &file : elf_files(folders)) {
        if (fs::path(file).filename().string().find(".so") == std::string::npos) {
            programs.push_back(file);
        }
    }
    return programs;
}

std::string test_name(const std::string &path) {
    std::string name = fs::path(path).filename().string();
    std::ranges::replace_if(
        name, [](char c) { return std::isalnum(static_cast<unsigned char>(c)) == 0; }, '_');
    return name;
}

void expect_no_working_directory_run_path(const std::string &file) {
    for (const RunPathEntry &entry : run_path_entries(file)) {
        EXPECT_TRUE(entry.entry.starts_with('/') || starts_at_origin(entry.entry))
            << entry.kind << " [" << entry.run_path << "] of " << file << " has the entry \"" << entry.entry
            << "\", which the loader takes relative to the working directory";
    }
}

void expect_run_path_inside(const std::string &file, const std::string &tree) {
    const fs::path root = fs::path(tree).lexically_normal();
    for (const RunPathEntry &entry : run_path_entries(file)) {
        if (!starts_at_origin(entry.entry)) {
            continue;
        }
        const size_t slash = entry.entry.find('/');
        const std::string below = slash == std::string::npos ? "" : entry.entry.substr(slash);
        const fs::path lands = fs::path(fs::path(file).parent_path().string() + below).lexically_normal();
        EXPECT_TRUE(std::ranges::mismatch(root, lands).in1 == root.end())
            << entry.kind << " [" << entry.run_path << "] of " << file << " has the entry \"" << entry.entry
            << "\", which leads to " << lands.string() << ", outside " << tree;
    }
}

void expect_working_directory_ignored(const std::string &program) {
    const std::string empty = make_directory();
    const std::string planted = make_directory();
    ASSERT_FALSE(empty.empty() || planted.empty());
    std::vector<std::string> names = dynamic_entries(program, "NEEDED");
    names.emplace_back("libvelkthread.so.1");
    for (const std::string &name : names) {
        fs::copy_file(VELKTHREAD_DECOY, fs::path(planted) / name, fs::copy_options::overwrite_existing);
    }

    const RunResult reference = run_in(program, empty);
    const RunResult among_decoys = run_in(program, planted);
    expect_no_sanitizer_report(reference);
    EXPECT_EQ(among_decoys.out, reference.out) << "standard output differs among decoys";
    EXPECT_EQ(among_decoys.err, reference.err) << "standard error differs among decoys";
    EXPECT_EQ(among_decoys.exit_status, reference.exit_status) << "exit status differs among decoys";
    EXPECT_EQ(among_decoys.signal, reference.signal) << "ending signal differs among decoys";
    expect_no_sanitizer_report(among_decoys);

    fs::remove_all(empty);
    fs::remove_all(planted);
}
