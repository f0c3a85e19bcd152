/*
 * make_shared_nothrow<T>(args...): a std::shared_ptr<T> owning a T built from `args` with a
 * non-throwing allocation and the default deleter, or an empty shared pointer when memory (for the
 * object or for its control block) is exhausted. It never throws for lack of memory.
 */
#ifndef VUNA_MAKE_SHARED_NOTHROW_H
#define VUNA_MAKE_SHARED_NOTHROW_H

#include <memory>
#include <new>
#include <utility>

namespace vuna {

template <typename T, typename... Args>
std::shared_ptr<T> make_shared_nothrow(Args&&... args) {
    T* object = new (std::nothrow) T(std::forward<Args>(args)...);
    if (object == nullptr) {
        return std::shared_ptr<T>();
    }
    // The control block is a second allocation. If it fails, the constructor has already deleted
    // `object`; the exception stops here so that callers only ever see an empty pointer.
    try {
        return std::shared_ptr<T>(object);
    } catch (const std::bad_alloc&) {
        return std::shared_ptr<T>();
    }
}

}  // namespace vuna

#endif
