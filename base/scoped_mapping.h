/*
 * ScopedMapping owns one mmap region and unmaps it exactly once. Move-only; Release() hands the
 * region back to a caller that unmaps it itself. Reset keeps errno.
 */
#ifndef VUNA_SCOPED_MAPPING_H
#define VUNA_SCOPED_MAPPING_H

#include <sys/mman.h>

#include <cerrno>
#include <cstddef>

namespace vuna {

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
