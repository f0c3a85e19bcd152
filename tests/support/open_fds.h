// Descriptor and mapping accounting, read from /proc/self: what the process holds. No test framework
// here, so fuzzers and benchmarks count with the same code as the tests (fd_count.h adds the
// test's leak check).
#ifndef VUNA_TEST_OPEN_FDS_H
#define VUNA_TEST_OPEN_FDS_H

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <string>

namespace vuna::test {

// The open descriptors of this process (the directory stream's own descriptor excluded).
inline std::set<int> OpenFds() {
    std::set<int> fds;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) {
        return fds;
    }
    int self = dirfd(dir);
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        int fd = std::stoi(entry->d_name);
        if (fd != self) {
            fds.insert(fd);
        }
    }
    closedir(dir);
    return fds;
}

inline size_t OpenFdCount() {
    return OpenFds().size();
}

// The number of open descriptors of another process `pid` (0 when it cannot be read).
inline size_t OpenFdCountOf(pid_t pid) {
    size_t count = 0;
    DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (dir == nullptr) {
        return 0;
    }
    while (dirent* entry = readdir(dir)) {
        count += entry->d_name[0] != '.' ? 1 : 0;
    }
    closedir(dir);
    return count;
}

// True when `fd` is open in this process.
inline bool FdIsOpen(int fd) {
    return fd >= 0 && fcntl(fd, F_GETFD) != -1;
}

// Number of lines of /proc/self/maps that mention `needle` (for example "memfd:ashmem").
inline size_t MappingCount(const std::string& needle) {
    std::ifstream maps("/proc/self/maps");
    size_t count = 0;
    for (std::string line; std::getline(maps, line);) {
        if (line.find(needle) != std::string::npos) {
            ++count;
        }
    }
    return count;
}

}  // namespace vuna::test

#endif
