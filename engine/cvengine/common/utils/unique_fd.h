/*
 * Owners of descriptors and mappings.
 *
 * UniqueFd owns one file descriptor and closes it exactly once (close is never retried: after
 * EINTR the descriptor is gone either way). ScopedMapping owns one mmap region and unmaps it.
 * Both are move-only; Release() hands the resource back to a raw field that the caller owns.
 */
#ifndef VUNA_UNIQUE_FD_H
#define VUNA_UNIQUE_FD_H

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace vuna {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { Reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            Reset(other.Release());
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int Get() const { return fd_; }
    bool Valid() const { return fd_ >= 0; }
    [[nodiscard]] int Release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes the descriptor held (unless it is `fd` itself, which stays open) and takes `fd`.
    // errno is as before the call, so an error path can still report the call that failed.
    void Reset(int fd = -1) {
        if (fd_ >= 0 && fd_ != fd) {
            const int savedErrno = errno;
            ::close(fd_);
            errno = savedErrno;
        }
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

class ScopedMapping {
public:
    ScopedMapping() = default;
    // Takes a result of mmap; MAP_FAILED and null are both "no mapping".
    ScopedMapping(void* addr, size_t length)
        : addr_(addr == MAP_FAILED ? nullptr : addr), length_(addr_ != nullptr ? length : 0) {}
    ~ScopedMapping() { Reset(); }
    ScopedMapping(ScopedMapping&& other) noexcept : addr_(other.addr_), length_(other.length_) {
        other.addr_ = nullptr;
        other.length_ = 0;
    }
    ScopedMapping& operator=(ScopedMapping&& other) noexcept {
        if (this != &other) {
            Reset();
            addr_ = other.addr_;
            length_ = other.length_;
            other.addr_ = nullptr;
            other.length_ = 0;
        }
        return *this;
    }
    ScopedMapping(const ScopedMapping&) = delete;
    ScopedMapping& operator=(const ScopedMapping&) = delete;

    void* Get() const { return addr_; }
    size_t Length() const { return length_; }
    bool Valid() const { return addr_ != nullptr; }
    [[nodiscard]] void* Release() {
        void* addr = addr_;
        addr_ = nullptr;
        length_ = 0;
        return addr;
    }
    // errno is as before the call.
    void Reset() {
        if (addr_ != nullptr) {
            const int savedErrno = errno;
            ::munmap(addr_, length_);
            errno = savedErrno;
        }
        addr_ = nullptr;
        length_ = 0;
    }

private:
    void* addr_ = nullptr;
    size_t length_ = 0;
};

}  // namespace vuna

#endif
