// Descriptor and mapping accounting for tests: what the process holds, read from /proc/self.
#ifndef VUNA_TEST_FD_COUNT_H
#define VUNA_TEST_FD_COUNT_H

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <string>

namespace vuna::test {

// The open descriptors of this process (the directory stream's own descriptor excluded).
inline std::set<int> OpenFds()
{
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

inline size_t OpenFdCount() { return OpenFds().size(); }

// True when `fd` is open in this process.
inline bool FdIsOpen(int fd) { return fd >= 0 && fcntl(fd, F_GETFD) != -1; }

// Number of lines of /proc/self/maps that mention `needle` (for example "memfd:ashmem").
inline size_t MappingCount(const std::string& needle)
{
    std::ifstream maps("/proc/self/maps");
    size_t count = 0;
    for (std::string line; std::getline(maps, line);) {
        if (line.find(needle) != std::string::npos) {
            ++count;
        }
    }
    return count;
}

// Fails the current test when the scope ends holding more descriptors than it started with.
class FdLeakCheck {
public:
    FdLeakCheck() : before_(OpenFds()) {}
    ~FdLeakCheck() { Check(); }
    void Check() const;
    const std::set<int>& Before() const { return before_; }

private:
    std::set<int> before_;
};

}  // namespace vuna::test

inline void vuna::test::FdLeakCheck::Check() const
{
    std::set<int> after = OpenFds();
    for (int fd : after) {
        EXPECT_TRUE(before_.count(fd) != 0) << "descriptor " << fd << " leaked";
    }
}

#endif
