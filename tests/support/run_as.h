// Runs a piece of a test as another user: in a forked child that has dropped to nobody.
#ifndef VUNA_TEST_RUN_AS_H
#define VUNA_TEST_RUN_AS_H

#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace vuna::test {

constexpr uid_t NOBODY = 65534;

// True when `body` returned true in a child running as nobody (uid and gid 65534). Needs root.
// What the child runs must be reachable by nobody: a build tree inside a 0700 checkout is not, so
// copy such programs into a TempDir first.
inline bool AsNobody(const std::function<bool()>& body) {
    const pid_t child = fork();
    if (child == 0) {
        const bool ok = setgid(NOBODY) == 0 && setuid(NOBODY) == 0 && body();
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace vuna::test

#endif
