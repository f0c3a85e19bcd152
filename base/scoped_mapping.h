/*
 * ScopedMapping owns one mmap region and unmaps it exactly once. Move-only; Release() hands the
 * region back to a caller that unmaps it itself. Reset keeps errno. Map() maps a descriptor and
 * owns the result in one call, so no caller writes mmap or rounds pages by hand: Length() is the
 * length asked for, MappedLength() the whole pages the mapping covers.
 */
#ifndef VUNA_SCOPED_MAPPING_H
#define VUNA_SCOPED_MAPPING_H

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include "borrowed_fd.h"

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

    // mmap(nullptr, length, prot, flags, fd, 0), owned. No mapping (errno set) when it fails, a
    // length of 0 included (mmap refuses it with EINVAL).
    static ScopedMapping Map(BorrowedFd fd, size_t length, int prot, int flags = MAP_SHARED) {
        return {::mmap(nullptr, length, prot, flags, fd.Get(), 0), length};
    }
    static size_t PageSize() {
        static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
        return page;
    }
    // `length` rounded up to whole pages.
    static size_t PageRounded(size_t length) { return (length + PageSize() - 1) / PageSize() * PageSize(); }

    void* Get() const { return addr_; }
    size_t Length() const { return length_; }
    size_t MappedLength() const { return PageRounded(length_); }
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
