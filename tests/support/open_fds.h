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
