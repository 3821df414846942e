#include "file_systems.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace bench {

namespace {

// The type of the file system `path` is on: that of the mount whose point
// is the longest that holds it.
std::string file_system_of(const std::string &path) {
    std::ifstream mounts("/proc/self/mounts");
    std::string line;
    std::string best_point;
    std::string best_type = "unknown";
    while (std::getline(mounts, line)) {
        std::istringstream fields(line);
        std::string device;
        std::string point;
        std::string type;
        fields >> device >> point >> type;
        const bool holds = point == "/" || path == point || path.rfind(point + "/", 0) == 0;
        if (holds && point.size() >= best_point.size()) {
            best_point = point;
            best_type = type;
        }
    }
    return best_type;
}

}  // namespace

std::vector<LogFolder> make_log_folders() {
    std::vector<LogFolder> folders;
    for (const char *parent : {"/tmp", "/dev/shm"}) {
        LogFolder folder;
        std::string pattern = std::string(parent) + "/velkthread-bench-XXXXXX";
        if (mkdtemp(pattern.data()) != nullptr) {
            folder.path = pattern;
        } else {
            folder.reason = std::string("cannot make a folder in ") + parent + ": " + std::strerror(errno);
        }
        folder.label = std::string(parent) + " (" + file_system_of(parent) + ")";
        folders.push_back(folder);
    }
    return folders;
}

void remove_log_folders(const std::vector<LogFolder> &folders) {
    for (const LogFolder &folder : folders) {
        if (folder.path.empty()) {
            continue;
        }
        if (DIR *listing = opendir(folder.path.c_str())) {
            while (const dirent *entry = readdir(listing)) {
                if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
                    unlink((folder.path + "/" + entry->d_name).c_str());
                }
            }
            closedir(listing);
        }
        rmdir(folder.path.c_str());
    }
}

}  // namespace bench
