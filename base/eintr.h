/*
 * RetryOnEintr: the one way the tree repeats a system call that a signal interrupted. It calls
 * `call` again while it returns -1 with errno EINTR, and returns the first other result, with
 * errno as that call left it. The call must be safe to repeat: poll, read, write, recv, sendmsg,
 * waitpid, ioctl and the like. Never close: after EINTR the descriptor is gone either way, and a
 * second close may close a descriptor another thread has just been given.
 *
 *     const ssize_t n = vuna::RetryOnEintr([&] { return read(fd, buffer, size); });
 *
 * The C leaves spell the same idiom with the C library's TEMP_FAILURE_RETRY.
 */
#ifndef VUNA_EINTR_H
#define VUNA_EINTR_H

#include <cerrno>
#include <utility>

namespace vuna {

template <typename Call>
auto RetryOnEintr(Call&& call) -> decltype(call()) {
    for (;;) {
        auto result = call();
        if (!(result == -1 && errno == EINTR)) {
            return result;
        }
    }
}

}  // namespace vuna

#endif
