/*
 * What one client process (told apart by the SO_PEERCRED pid of its connections) may take of the
 * server: a number of connections, counted by the server's main thread, and, shared by that
 * process's connection threads, a number of commands running at once and a number of descriptors
 * in them. However many connections a process opens, it keeps at most `maxBusy` server threads at
 * work, and messages whose descriptors together exceed `maxFds` are taken one after the other
 * (a message heavier than that runs alone), so other processes are served at their usual pace
 * while it floods the server.
 */
#ifndef AIENGINE_PROCESS_SHARE_H
#define AIENGINE_PROCESS_SHARE_H

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace aiengine {

class ProcessShare {
public:
    ProcessShare(pid_t pid, uint32_t maxBusy, uint32_t maxFds)
        : pid_(pid), maxBusy_(maxBusy == 0 ? 1 : maxBusy), maxFds_(maxFds) {}
    ProcessShare(const ProcessShare&) = delete;
    ProcessShare& operator=(const ProcessShare&) = delete;

    pid_t Pid() const { return pid_; }

    // Waits until one more command of this process, carrying `fds` descriptors, may run; false
    // when `giveUp` turns true first (asked on every WakeAll, and every 500 ms). Every true is
    // matched by one Release with the same count.
    bool Acquire(uint32_t fds, const std::function<bool()>& giveUp);
    void Release(uint32_t fds);
    // Makes every waiting Acquire ask its `giveUp` again (the server is stopping).
    void WakeAll();

    // Connections of this process; the server's main thread alone counts them.
    uint32_t connections = 0;

private:
    const pid_t pid_;
    const uint32_t maxBusy_;
    const uint32_t maxFds_;
    std::mutex mutex_;
    std::condition_variable freed_;
    uint32_t busy_ = 0;
    uint64_t fds_ = 0;
};

// Holds one Acquire of a share until it goes.
class ShareTurn {
public:
    ShareTurn(ProcessShare& share, uint32_t fds) : share_(share), fds_(fds) {}
    ~ShareTurn() { share_.Release(fds_); }
    ShareTurn(const ShareTurn&) = delete;
    ShareTurn& operator=(const ShareTurn&) = delete;

private:
    ProcessShare& share_;
    const uint32_t fds_;
};

}  // namespace aiengine

#endif
