// Helpers of the tensor tests: mappings, file lengths, heap descriptors, the backend variable, and
// checks run in a forked child.
#ifndef VUNA_TEST_TENSOR_SUPPORT_H
#define VUNA_TEST_TENSOR_SUPPORT_H

#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "dmabufheap.h"
#include "fd_count.h"
#include "unique_fd.h"

namespace vuna::test {

// Length of the mapping of /proc/self/maps that contains `address`; 0 when it is not mapped.
inline size_t MappedLength(const void* address) {
    std::ifstream maps("/proc/self/maps");
    uintptr_t target = reinterpret_cast<uintptr_t>(address);
    for (std::string line; std::getline(maps, line);) {
        unsigned long long start = 0;
        unsigned long long end = 0;
        if (std::sscanf(line.c_str(), "%llx-%llx", &start, &end) == 2 && target >= start && target < end) {
            return static_cast<size_t>(end - start);
        }
    }
    return 0;
}

// Length of the file behind fd (memfd or dma-buf), leaving its offset at 0.
inline int64_t FileLength(int fd) {
    off_t end = lseek(fd, 0, SEEK_END);
    lseek(fd, 0, SEEK_SET);
    return end;
}

inline bool IsCloseOnExec(int fd) {
    int flags = fcntl(fd, F_GETFD);
    return flags != -1 && (flags & FD_CLOEXEC) != 0;
}

// The open descriptors that are heap descriptors of libdmabufheap.
inline std::vector<int> HeapFds() {
    std::vector<int> heaps;
    for (int fd : OpenFds()) {
        if (DmabufHeapGetBackend(fd) != DMABUFHEAP_BACKEND_NONE) {
            heaps.push_back(fd);
        }
    }
    return heaps;
}

inline bool KernelHeapPresent() {
    return access("/dev/dma_heap/system_heap", F_OK) == 0 || access("/dev/dma_heap/system", F_OK) == 0;
}

// Sets (or, with nullopt, unsets) DMABUFHEAP_BACKEND for a scope and restores it afterwards.
class ScopedBackendEnv {
public:
    explicit ScopedBackendEnv(std::optional<std::string> value) {
        const char* old = std::getenv(DMABUFHEAP_BACKEND_ENV);
        if (old != nullptr) {
            saved_ = old;
        }
        Set(value);
    }
    ~ScopedBackendEnv() { Set(saved_); }
    ScopedBackendEnv(const ScopedBackendEnv&) = delete;
    ScopedBackendEnv& operator=(const ScopedBackendEnv&) = delete;

    static void Set(const std::optional<std::string>& value) {
        if (value) {
            setenv(DMABUFHEAP_BACKEND_ENV, value->c_str(), 1);
        } else {
            unsetenv(DMABUFHEAP_BACKEND_ENV);
        }
    }

private:
    std::optional<std::string> saved_;
};

// Runs `body` in a forked child. The body appends a text per failed check; the parent gets them
// back joined by newlines (empty when every check held and the child exited normally).
inline std::string RunInChild(const std::function<void(std::vector<std::string>&)>& body) {
    FdPair pipe = Pipe();
    if (!pipe.first.Valid()) {
        return "pipe failed";
    }
    pid_t pid = fork();
    if (pid == 0) {
        pipe.first.Reset();
        std::vector<std::string> failures;
        body(failures);
        std::string text;
        for (const std::string& f : failures) {
            text += f + "\n";
        }
        ssize_t written = write(pipe.second.Get(), text.data(), text.size());
        _exit(written == static_cast<ssize_t>(text.size()) ? 0 : 2);
    }
    pipe.second.Reset();
    std::string text;
    char chunk[256];
    for (ssize_t n; (n = read(pipe.first.Get(), chunk, sizeof(chunk))) > 0;) {
        text.append(chunk, static_cast<size_t>(n));
    }
    pipe.first.Reset();
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        text += "child did not exit cleanly";
    }
    return text;
}

// In a child process: maps fd afresh, expects `expected` at its start, then writes `reply` there.
inline std::string ExchangeThroughChild(int fd, const std::string& expected, const std::string& reply) {
    return RunInChild([&](std::vector<std::string>& failures) {
        size_t length = std::max(expected.size(), reply.size());
        void* address = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (address == MAP_FAILED) {
            failures.push_back("child cannot map the descriptor");
            return;
        }
        if (std::memcmp(address, expected.data(), expected.size()) != 0) {
            failures.push_back("child does not see the caller's bytes");
        }
        std::memcpy(address, reply.data(), reply.size());
        munmap(address, length);
    });
}

}  // namespace vuna::test

#endif
