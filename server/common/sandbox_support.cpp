/*
 * Asks the running kernel, not the build's headers, which Landlock ABI it has, and logs the
 * answer.
 */
#include "sandbox_support.h"

#include <linux/landlock.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "server_log.h"

namespace aiengine {

int LandlockAbi() {
    // With this flag, a null attribute and size 0, the call makes no ruleset but returns the ABI;
    // failure, -1, becomes 0.
    const long abi = syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    return abi > 0 ? static_cast<int>(abi) : 0;
}

void LogSandboxSupport() {
    const int abi = LandlockAbi();
    if (abi > 0) {
        SERVER_LOGI("sandbox: Landlock ABI %d confines the files of the engines' processes", abi);
    } else {
        SERVER_LOGI("sandbox: the kernel offers no Landlock: engines open files as the service's user may");
    }
    if (!AIENGINE_HAVE_SECCOMP) {
        SERVER_LOGI(
            "sandbox: built without libseccomp: engines may run programs, open network sockets and trace");
    }
}

}  // namespace aiengine
