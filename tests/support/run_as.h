// Runs a piece of a test, or a program, as another user.
#ifndef VUNA_TEST_RUN_AS_H
#define VUNA_TEST_RUN_AS_H

#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace vuna::test {

constexpr uid_t NOBODY = 65534;

// Drops this process to `uid` (and the group of the same number), group first; true on success.
// For a forked child only: there is no way back. Needs root.
inline bool DropToUid(uid_t uid) {
    return setgid(static_cast<gid_t>(uid)) == 0 && setuid(uid) == 0;
}

// True when `body` returned true in a child running as nobody (uid and gid 65534). Needs root.
// What the child runs must be reachable by nobody: a build tree inside a 0700 checkout is not, so
// copy such programs into a TempDir first.
inline bool AsNobody(const std::function<bool()>& body) {
    const pid_t child = fork();
    if (child == 0) {
        const bool ok = DropToUid(NOBODY) && body();
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace vuna::test

#endif
