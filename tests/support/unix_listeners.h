// Whether a Unix socket listens on a path, read from the kernel's table of Unix sockets
// (/proc/net/unix) instead of by connecting: a readiness check that leaves no connection behind
// for the server to accept, serve and release while the test already counts what it holds.
#ifndef VUNA_TEST_UNIX_LISTENERS_H
#define VUNA_TEST_UNIX_LISTENERS_H

#include <dirent.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace vuna::test {

// The inodes of the sockets process `pid` holds open.
inline std::set<uint64_t> SocketInodesOf(pid_t pid) {
    std::set<uint64_t> inodes;
    const std::string dirPath = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = opendir(dirPath.c_str());
    if (dir == nullptr) {
        return inodes;
    }
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        char target[64] = {};
        const std::string link = dirPath + "/" + entry->d_name;
        const ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
        unsigned long long inode = 0;
        if (n > 0 && std::sscanf(target, "socket:[%llu]", &inode) == 1) {
            inodes.insert(inode);
        }
    }
    closedir(dir);
    return inodes;
}

// True when a socket bound to `path` is listening; with `holder` > 0, only one that process holds
// (a socket file left by a killed server, or another process's socket, does not count).
inline bool ListensOn(const std::string& path, pid_t holder = -1) {
    constexpr unsigned long ACCEPTING = 0x10000;  // the table's flag of a listening socket
    std::set<uint64_t> held;
    if (holder > 0) {
        held = SocketInodesOf(holder);
        if (held.empty()) {
            return false;
        }
    }
    std::ifstream table("/proc/net/unix");
    std::string line;
    std::getline(table, line);  // the column names
    while (std::getline(table, line)) {
        // Num RefCount Protocol Flags Type St Inode Path
        std::istringstream fields(line);
        std::string num, refs, protocol, flags, type, state;
        unsigned long long inode = 0;
        if (!(fields >> num >> refs >> protocol >> flags >> type >> state >> inode)) {
            continue;
        }
        std::string bound;
        std::getline(fields, bound);
        if (bound.empty() || bound[0] != ' ' || bound.substr(1) != path) {
            continue;
        }
        if ((std::stoul(flags, nullptr, 16) & ACCEPTING) != 0 && (holder <= 0 || held.count(inode) != 0)) {
            return true;
        }
    }
    return false;
}

}  // namespace vuna::test

#endif
