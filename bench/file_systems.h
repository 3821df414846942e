// The folders the benchmarks of the event log write their logs in: one on
// the disk's file system and one on tmpfs, each named with the file system
// it is on, as /proc/self/mounts says.
#ifndef VELKTHREAD_BENCH_FILE_SYSTEMS_H
#define VELKTHREAD_BENCH_FILE_SYSTEMS_H

#include <string>
#include <vector>

namespace bench {

// A folder made for the logs of one run of a benchmark, removed with what
// it holds when the run ends.
struct LogFolder {
    std::string label;   // "/tmp (ext4)"
    std::string path;    // empty when it could not be made
    std::string reason;  // why not, then
};

// Where the logs go: /tmp and /dev/shm. Each folder that cannot be made
// says why; the benchmarks leave it out.
std::vector<LogFolder> make_log_folders();

// Removes each folder and the files in it.
void remove_log_folders(const std::vector<LogFolder> &folders);

}  // namespace bench

#endif  // VELKTHREAD_BENCH_FILE_SYSTEMS_H
