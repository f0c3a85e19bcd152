#include "sandbox.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "sandbox_support.h"
#include "sanitizer_build.h"
#include "server_log.h"
#include "syscall_policy.h"
#include "unique_fd.h"

namespace aiengine {
namespace {

// Rights of the Landlock ABIs after the first, in case the system's header predates them.
constexpr uint64_t FS_REFER = 1ull << 13;     // ABI 2
constexpr uint64_t FS_TRUNCATE = 1ull << 14;  // ABI 3

constexpr uint64_t FS_READ = LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;
constexpr uint64_t FS_READ_FILE = LANDLOCK_ACCESS_FS_READ_FILE;

// Every file system right of the ABI `abi` the ruleset handles: all of them, so that only the
// rules below allow anything.
uint64_t HandledRights(int abi) {
    uint64_t rights =
        LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_READ_FILE |
        LANDLOCK_ACCESS_FS_READ_DIR | LANDLOCK_ACCESS_FS_REMOVE_DIR | LANDLOCK_ACCESS_FS_REMOVE_FILE |
        LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG |
        LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO | LANDLOCK_ACCESS_FS_MAKE_BLOCK |
        LANDLOCK_ACCESS_FS_MAKE_SYM;
    if (abi >= 2) {
        rights |= FS_REFER;
    }
    if (abi >= 3) {
        rights |= FS_TRUNCATE;
    }
    return rights;
}

// What the process may read besides the directories it is given. Directories get FS_READ, files
// FS_READ_FILE; missing ones are left out.
struct SystemPath {
    const char* path;
    uint64_t rights;
};
const SystemPath SYSTEM_PATHS[] = {
    {"/lib", FS_READ},
    {"/lib64", FS_READ},
    {"/usr/lib", FS_READ},
    {"/usr/lib64", FS_READ},
    {"/usr/local/lib", FS_READ},
    {"/etc/ld.so.cache", FS_READ_FILE},
    {"/etc/localtime", FS_READ_FILE},
    {"/usr/share/zoneinfo", FS_READ},
    {"/proc/self", FS_READ},
    {"/sys/devices/system/cpu", FS_READ},
    // The processor's model and features, which ONNX Runtime's CPU detection reads to pick its
    // kernels (without it, it assumes an unknown CPU).
    {"/proc/cpuinfo", FS_READ_FILE},
    {"/sys/fs/cgroup", FS_READ},
    {"/dev/null", FS_READ_FILE | LANDLOCK_ACCESS_FS_WRITE_FILE},
};

// Allows `rights` (less those the ruleset does not handle, and less the directory rights for a
// file) beneath `path`; true when the path is missing, which allows nothing.
bool AllowBeneath(int ruleset, const char* path, uint64_t rights, uint64_t handled, std::string& why) {
    const vuna::UniqueFd fd(open(path, O_PATH | O_CLOEXEC));
    if (!fd.Valid()) {
        return errno == ENOENT || errno == ENOTDIR || errno == EACCES;
    }
    struct stat st {};
    if (fstat(fd.Get(), &st) != 0) {
        why = std::string("cannot look at [") + path + "]: " + std::strerror(errno);
        return false;
    }
    landlock_path_beneath_attr rule{};
    rule.allowed_access =
        rights & handled & (S_ISDIR(st.st_mode) ? ~0ull : (FS_READ_FILE | LANDLOCK_ACCESS_FS_WRITE_FILE));
    rule.parent_fd = fd.Get();
    if (syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0) != 0) {
        why = std::string("Landlock refuses a rule for [") + path + "]: " + std::strerror(errno);
        return false;
    }
    return true;
}

bool ConfineFiles(int abi, const std::vector<std::string>& readDirectories, std::string& why) {
    const uint64_t handled = HandledRights(abi);
    landlock_ruleset_attr attr{};
    attr.handled_access_fs = handled;
    const vuna::UniqueFd ruleset(
        static_cast<int>(syscall(SYS_landlock_create_ruleset, &attr, sizeof(attr), 0)));
    if (!ruleset.Valid()) {
        why = std::string("Landlock makes no ruleset: ") + std::strerror(errno);
        return false;
    }
    for (const std::string& dir : readDirectories) {
        if (!AllowBeneath(ruleset.Get(), dir.c_str(), FS_READ, handled, why)) {
            return false;
        }
    }
    for (const SystemPath& system : SYSTEM_PATHS) {
        if (!AllowBeneath(ruleset.Get(), system.path, system.rights, handled, why)) {
            return false;
        }
    }
    if (syscall(SYS_landlock_restrict_self, ruleset.Get(), 0) != 0) {
        why = std::string("Landlock does not confine the process: ") + std::strerror(errno);
        return false;
    }
    return true;
}

// Under AddressSanitizer the leak checker stops the process's threads with ptrace when it exits: a
// refused ptrace would fail the exit of every sandboxed process. Builds under it (never shipped)
// leave ptrace and its kin open.
constexpr bool LEAK_CHECKER_TRACES = ADDRESS_SANITIZED;

#if AIENGINE_HAVE_SECCOMP
// The worker's allowlist (syscall_policy.h), made for this process and put in force on its threads.
bool FilterCalls(std::string& why) {
    SyscallFilter filter;
    return BuildSyscallFilter(getpid(), filter, why) == PolicyStatus::OK &&
           LoadSyscallFilter(filter, why) == PolicyStatus::OK;
}
#endif

bool Fail(SandboxReport& report, const std::string& why) {
    report.failure = why;
    SERVER_LOGE("sandbox: %s", why.c_str());
    return false;
}

}  // namespace

bool EnterSandbox(const std::vector<std::string>& readDirectories, SandboxReport& report) {
    report = SandboxReport();
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        return Fail(report, std::string("no new privileges refused: ") + std::strerror(errno));
    }
    report.landlockAbi = LandlockAbi();
    std::string why;
    if (report.landlockAbi > 0) {
        if (!ConfineFiles(report.landlockAbi, readDirectories, why)) {
            return Fail(report, why);
        }
        report.filesConfined = true;
    }
#if AIENGINE_HAVE_SECCOMP
    if (!FilterCalls(why)) {
        return Fail(report, why);
    }
    report.callsFiltered = true;
    report.tracingRefused = !LEAK_CHECKER_TRACES;
#endif
    return true;
}

}  // namespace aiengine
