// The worker's system call policy, applied in a forked child with no server: each case makes one
// call twice under the filter, the child sends what the calls returned through a pipe, and its log
// holds one line for a refused call and none for an allowed one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/dma-buf.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "ai_infra_log.h"
#include "eintr.h"
#include "emulation.h"
#include "sanitizer_build.h"
#include "syscall_policy.h"
#include "temp_dir.h"
#include "unique_fd.h"
#ifdef AIENGINE_ADDRESS_SANITIZER
#include <sanitizer/lsan_interface.h>
#endif

namespace vuna::test {
namespace {

// What the calls of a case may use: the test process's pid (the child's parent) and a memfd of one
// page made before the fork.
struct Probe {
    // Taken with getpid() before the fork, so in the child it names another process. The cases
    // that must be refused for any process but their own aim at it.
    pid_t parent;
    // The child inherits the descriptor under the same number. Both share one open file, so status
    // flags set by one case, such as O_NONBLOCK, are still set for the cases after it.
    int memfd;
};

// These judge the filter, not whether the call worked: a call that gets past the filter and then
// fails in the kernel with another error still counts as ALLOWED.
enum class Expect {
    ALLOWED,       // not refused by the filter, nothing logged
    REFUSED,       // -1 with EPERM both times, one line in the log
    // A C library that starts threads with clone3 falls back to clone on ENOSYS but not on EPERM,
    // so this answer keeps thread creation working.
    NO_SUCH_CALL,  // -1 with ENOSYS, nothing logged
};

// One row of the table. The call is a plain function pointer, so its lambda can't capture anything
// and gets what it needs through the Probe.
struct Case {
    const char* what;
    long number;  // the system call the filter sees
    Expect expect;
    // Returns -1 when the call failed, with errno still holding that call's error, because
    // RunUnderPolicy reads errno only after the function has returned.
    long (*call)(const Probe&);
};

// Turns mmap's pointer into the 0 or -1 that a case returns. The failure path makes no further
// call, so mmap's errno survives.
long Mapped(void* address) {
    if (address == MAP_FAILED) {
        return -1;
    }
    // The length must match the one the cases pass to mmap, 4096 in each.
    munmap(address, 4096);
    return 0;
}

// Goes past the C library so that exactly these flags reach the filter. A positive pid becomes 0,
// since the checks only look for -1.
long RawClone(unsigned long flags) {
    const long pid = syscall(SYS_clone, flags, nullptr, nullptr, nullptr, nullptr);
    if (pid == 0) {
        _exit(0);  // a process the filter should not have let exist
    }
    return pid < 0 ? -1 : 0;
}

// A row's position gives its log file its name. Each row runs in a child of its own, so limits,
// signal handlers or a loaded filter don't carry over to the next row.
const Case CASES[] = {
    {"getpid", SYS_getpid, Expect::ALLOWED, [](const Probe&) -> long { return getpid(); }},
    {"a thread", SYS_clone, Expect::ALLOWED,
     [](const Probe&) -> long {
         // A plain bool is enough because join orders the write before the read. If the thread
         // can't be started, std::thread throws, the child dies and the case fails on its exit
         // status.
         bool ran = false;
         std::thread([&ran] { ran = true; }).join();
         return ran ? 0 : -1;
     }},
    {"clone3", SYS_clone3, Expect::NO_SUCH_CALL,
     [](const Probe&) -> long { return syscall(SYS_clone3, nullptr, 0); }},
    {"fork", SYS_clone, Expect::REFUSED,
     [](const Probe&) -> long {
         const pid_t pid = fork();
         if (pid == 0) {
             // The new process must end here: if it returned, it would go on in RunUnderPolicy and
             // write a second verdict into the pipe.
             _exit(0);
         }
         return pid < 0 ? -1 : 0;
     }},
    {"clone of a process", SYS_clone, Expect::REFUSED, [](const Probe&) { return RawClone(SIGCHLD); }},
    {"clone sharing memory, no thread", SYS_clone,
     aiengine::ADDRESS_SANITIZED ? Expect::ALLOWED : Expect::REFUSED,
     // Past the filter the kernel refuses this pair of flags (EINVAL): no task is made either way.
     [](const Probe&) { return RawClone(CLONE_VM | CLONE_NEWNS | CLONE_FS | SIGCHLD); }},
    {"kill of itself", SYS_kill, Expect::ALLOWED, [](const Probe&) -> long { return kill(getpid(), 0); }},
    {"kill of its parent", SYS_kill, Expect::REFUSED,
     [](const Probe& p) -> long { return kill(p.parent, 0); }},
    {"kill of every process", SYS_kill, Expect::REFUSED, [](const Probe&) -> long { return kill(-1, 0); }},
    {"SIGSYS sent to itself", SYS_kill, Expect::ALLOWED,
     [](const Probe&) -> long { return kill(getpid(), SIGSYS); }},
    {"tgkill of its own thread", SYS_tgkill, Expect::ALLOWED,
     [](const Probe&) -> long { return syscall(SYS_tgkill, getpid(), gettid(), 0); }},
    {"tgkill of its parent", SYS_tgkill, Expect::REFUSED,
     [](const Probe& p) -> long { return syscall(SYS_tgkill, p.parent, p.parent, 0); }},
    {"tkill of its parent", SYS_tkill, Expect::REFUSED,
     [](const Probe& p) -> long { return syscall(SYS_tkill, p.parent, 0); }},
    {"sigqueue to its parent", SYS_rt_sigqueueinfo, Expect::REFUSED,
     [](const Probe& p) -> long { return sigqueue(p.parent, 0, sigval{}); }},
    {"pidfd_open", SYS_pidfd_open, Expect::REFUSED,
     [](const Probe& p) -> long { return syscall(SYS_pidfd_open, p.parent, 0); }},
    {"private anonymous memory", SYS_mmap, Expect::ALLOWED,
     [](const Probe&) {
         return Mapped(mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
     }},
    {"shared mapping of a memfd", SYS_mmap, Expect::ALLOWED,
     [](const Probe& p) {
         return Mapped(mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, p.memfd, 0));
     }},
    {"shared anonymous memory", SYS_mmap, Expect::REFUSED,
     [](const Probe&) {
         return Mapped(mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
     }},
    {"shared anonymous memory, validated", SYS_mmap, Expect::REFUSED,
     [](const Probe&) {
         // MAP_SHARED_VALIDATE is 3, the bits of MAP_SHARED (1) and MAP_PRIVATE (2) together. A
         // filter that tested only the private bit would let this through, since 3 & 2 is not
         // zero.
         return Mapped(
             mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED_VALIDATE | MAP_ANONYMOUS, -1, 0));
     }},
    {"memfd as a reply file", SYS_memfd_create, Expect::ALLOWED,
     [](const Probe&) -> long {
         const UniqueFd fd(memfd_create("reply", MFD_CLOEXEC | MFD_ALLOW_SEALING));
         return fd.Valid() ? 0 : -1;
     }},
    {"memfd with other flags", SYS_memfd_create, Expect::REFUSED,
     [](const Probe&) -> long {
         // Differs from the reply file above only by the missing MFD_ALLOW_SEALING, so the flags
         // argument alone decides.
         const UniqueFd fd(memfd_create("other", MFD_CLOEXEC));
         return fd.Valid() ? 0 : -1;
     }},
    {"unix socket", SYS_socket, Expect::ALLOWED,
     [](const Probe&) -> long {
         const UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
         return fd.Valid() ? 0 : -1;
     }},
    {"inet socket", SYS_socket, Expect::REFUSED,
     [](const Probe&) -> long {
         // Same type and flags as the unix socket above; only the address family differs.
         const UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
         return fd.Valid() ? 0 : -1;
     }},
    {"socketpair", SYS_socketpair, Expect::REFUSED,
     [](const Probe&) -> long { return SocketPair().first.Valid() ? 0 : -1; }},
    {"affinity of itself, read", SYS_sched_getaffinity, Expect::ALLOWED,
     [](const Probe&) -> long {
         cpu_set_t set;
         return sched_getaffinity(0, sizeof(set), &set);
     }},
    {"affinity of itself, set", SYS_sched_setaffinity, Expect::REFUSED,
     [](const Probe&) -> long {
         cpu_set_t set;
         CPU_ZERO(&set);
         CPU_SET(0, &set);
         return sched_setaffinity(0, sizeof(set), &set);
     }},
    {"priority", SYS_setpriority, Expect::REFUSED,
     [](const Probe&) -> long { return setpriority(PRIO_PROCESS, 0, 19); }},
    {"scheduler", SYS_sched_setscheduler, Expect::REFUSED,
     [](const Probe&) -> long {
         // Priority 0 is the one SCHED_BATCH accepts, so the arguments are valid and the kernel
         // has no EINVAL to give in place of the filter's EPERM.
         const sched_param param{};
         return sched_setscheduler(0, SCHED_BATCH, &param);
     }},
    {"limits of itself, read", SYS_prlimit64, Expect::ALLOWED,
     [](const Probe&) -> long {
         rlimit limit{};
         return getrlimit(RLIMIT_NOFILE, &limit);
     }},
    {"limits of itself, set", SYS_prlimit64, Expect::REFUSED,
     [](const Probe&) -> long {
         rlimit limit{};
         // Writes back the limits just read, so nothing would change if the call got through. A
         // failed read gives -2, which can't be mistaken for a refusal, as that needs -1.
         return getrlimit(RLIMIT_NOFILE, &limit) == 0 ? setrlimit(RLIMIT_NOFILE, &limit) : -2;
     }},
    {"limits of its parent, read", SYS_prlimit64, Expect::REFUSED,
     [](const Probe& p) -> long {
         rlimit limit{};
         // The new limit is null, so this only reads. It is refused for its target, while the same
         // read of the process itself is allowed.
         return prlimit(p.parent, RLIMIT_NOFILE, nullptr, &limit);
     }},
    {"descriptor flags", SYS_fcntl, Expect::ALLOWED,
     [](const Probe& p) -> long { return fcntl(p.memfd, F_GETFD); }},
    {"non-blocking", SYS_fcntl, Expect::ALLOWED,
     [](const Probe& p) -> long { return fcntl(p.memfd, F_SETFL, O_NONBLOCK); }},
    {"signals on input", SYS_fcntl, Expect::REFUSED,
     [](const Probe& p) -> long { return fcntl(p.memfd, F_SETFL, O_ASYNC); }},
    {"a file's signal owner", SYS_fcntl, Expect::REFUSED,
     [](const Probe& p) -> long { return fcntl(p.memfd, F_SETOWN, p.parent); }},
    {"DMA-BUF sync", SYS_ioctl, Expect::ALLOWED,
     [](const Probe& p) -> long {
         dma_buf_sync sync{};
         sync.flags = DMA_BUF_SYNC_START | DMA_BUF_SYNC_READ;
         return ioctl(p.memfd, DMA_BUF_IOCTL_SYNC, &sync);  // ENOTTY from a memfd: not the filter's
     }},
    {"isatty", SYS_ioctl, Expect::ALLOWED,
     [](const Probe& p) -> long { return isatty(p.memfd) ? 0 : -1; }},  // ENOTTY when allowed
    {"other ioctl", SYS_ioctl, Expect::REFUSED,
     [](const Probe& p) -> long {
         int on = 1;
         // Setting O_NONBLOCK through fcntl is allowed above; here the ioctl request is what gets
         // refused.
         return ioctl(p.memfd, FIONBIO, &on);
     }},
    {"a handler for SIGUSR1", SYS_rt_sigaction, Expect::ALLOWED,
     [](const Probe&) -> long { return signal(SIGUSR1, SIG_IGN) == SIG_ERR ? -1 : 0; }},
    {"the disposition of SIGSYS", SYS_rt_sigaction, Expect::REFUSED,
     [](const Probe&) -> long {
         unsigned char old[64];
         // A null new action means this only asks for the current one, and even that is refused.
         // The raw call needs the size of the kernel's signal set, 8 bytes for 64 signals.
         return syscall(SYS_rt_sigaction, SIGSYS, nullptr, old, 8);
     }},
    {"execve", SYS_execve, Expect::REFUSED,
     [](const Probe&) -> long {
         // If execve got through, /bin/true would replace the child and exit with 0. The case
         // would still fail, because the parent then reads no verdict from the pipe.
         char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
         char* envp[] = {nullptr};
         return execve("/bin/true", argv, envp);
     }},
    {"ptrace", SYS_ptrace, aiengine::ADDRESS_SANITIZED ? Expect::ALLOWED : Expect::REFUSED,
     [](const Probe& p) -> long { return ptrace(PTRACE_PEEKUSER, p.parent, nullptr, nullptr); }},
    {"io_uring", SYS_io_uring_setup, Expect::REFUSED,
     [](const Probe&) -> long { return syscall(SYS_io_uring_setup, 1, nullptr); }},
    {"bpf", SYS_bpf, Expect::REFUSED, [](const Probe&) -> long { return syscall(SYS_bpf, 0, nullptr, 0); }},
    {"perf_event_open", SYS_perf_event_open, Expect::REFUSED,
     [](const Probe&) -> long { return syscall(SYS_perf_event_open, nullptr, 0, -1, -1, 0); }},
    {"keyctl", SYS_keyctl, Expect::REFUSED, [](const Probe&) -> long { return syscall(SYS_keyctl, 0, 0); }},
    {"unshare", SYS_unshare, Expect::REFUSED, [](const Probe&) -> long { return unshare(CLONE_NEWUSER); }},
    {"setns", SYS_setns, Expect::REFUSED, [](const Probe&) -> long { return setns(-1, 0); }},
#ifdef AIENGINE_ADDRESS_SANITIZER
    // The leak checker's tracer blocks every signal: a call refused to it would end the process.
    {"the leak checker", SYS_ptrace, Expect::ALLOWED,
     [](const Probe&) -> long { return __lsan_do_recoverable_leak_check(); }},
#endif
    {"prctl", SYS_prctl, aiengine::ADDRESS_SANITIZED ? Expect::ALLOWED : Expect::REFUSED,
     [](const Probe&) -> long { return prctl(PR_SET_DUMPABLE, 1, 0, 0, 0); }},
};

// Limit for each case, not for the whole table.
constexpr int VERDICT_WAIT_MS = 20000;

// Sent as raw bytes, which works because the reader and the writer are the same program on both
// sides of a fork. It is far smaller than PIPE_BUF, so the write is not split.
struct Verdict {
    long result[2];
    int error[2];
};

// In the child: the policy in force, the case's call twice, the verdict written to `out`.
[[noreturn]] void RunUnderPolicy(const Case& c, const Probe& probe, const std::string& log, int out) {
    std::string why;
    aiengine::SyscallFilter filter;
    // The order matters: the kernel takes a filter from an unprivileged process only after
    // PR_SET_NO_NEW_PRIVS, and prctl may itself be refused once the filter is loaded. The filter
    // is built here, after the fork, so that getpid() gives the child's pid, which the cases on
    // "itself" use.
    if (AI_Log_SetTarget(("file:" + log).c_str()) != 0 || prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        aiengine::BuildSyscallFilter(getpid(), filter, why) != aiengine::PolicyStatus::OK ||
        aiengine::LoadSyscallFilter(filter, why) != aiengine::PolicyStatus::OK) {
        // Status 3 means the policy could not be set up, 4 below that the verdict was not written.
        // The parent prints the raw wait status, so they show as 768 and 1024.
        _exit(3);
    }
    Verdict verdict{};
    for (int i = 0; i < 2; ++i) {
        // Without this, a case that returns -1 without a failed system call could report the error
        // left by the first round.
        errno = 0;
        verdict.result[i] = c.call(probe);
        verdict.error[i] = errno;
    }
    // _exit skips the exit handlers and the stdio buffers copied from the test process, which
    // would otherwise run or be flushed a second time.
    _exit(write(out, &verdict, sizeof(verdict)) == static_cast<ssize_t>(sizeof(verdict)) ? 0 : 4);
}

struct Refusals {
    int lines = 0;      // refusal lines in the log
    int ofTheCall = 0;  // ... that name the case's call
};

// A log that can't be opened gives zero counts, which fails a REFUSED case but looks like a clean
// log to the other two kinds.
Refusals RefusalLines(const std::string& log, long number) {
    std::ifstream file(log);
    // The trailing space ends the number: a search for call 5 must not match a line about call 56.
    const std::string mark = "system call " + std::to_string(number) + " ";
    Refusals found;
    for (std::string line; std::getline(file, line);) {
        if (line.find("refused with EPERM") != std::string::npos) {
            ++found.lines;
            found.ofTheCall += line.find(mark) != std::string::npos ? 1 : 0;
        }
    }
    return found;
}

TEST(SyscallPolicy, EveryCallIsAllowedOrRefusedAsTheTableSaysAndEachRefusalIsLoggedOnce) {
    if (RunsEmulated()) {
        GTEST_SKIP() << "qemu user mode installs no seccomp filter";
    }
    std::string why;
    aiengine::SyscallFilter probeFilter;
    // Built in the test process only to learn whether a filter is supported here, and never
    // loaded. Other build errors don't skip the test; they come back as exit status 3 from the
    // children.
    if (aiengine::BuildSyscallFilter(getpid(), probeFilter, why) == aiengine::PolicyStatus::UNSUPPORTED) {
        GTEST_SKIP() << why;
    }
    TempDir dir;
    const UniqueFd memfd(memfd_create("probe", MFD_CLOEXEC));
    ASSERT_TRUE(memfd.Valid());
    // Gives the file the one page that the shared mapping case maps.
    ASSERT_EQ(ftruncate(memfd.Get(), 4096), 0);
    const Probe probe{getpid(), memfd.Get()};
    for (const Case& c : CASES) {
        SCOPED_TRACE(c.what);
        // The pointer difference is the row's index, so the first case logs to 0.log. With a file
        // per case, the line counts below can't mix.
        const std::string log = dir.Path() + "/" + std::to_string(&c - CASES) + ".log";
        FdPair pipe = Pipe();
        ASSERT_TRUE(pipe.first.Valid());
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            pipe.first.Reset();
            // Never returns, so the child can't go on into the loop and run the remaining cases.
            RunUnderPolicy(c, probe, log, pipe.second.Get());
        }
        // While the parent held a write end, a child that died without a verdict would never show
        // as end of file, and the wait below would run to its limit.
        pipe.second.Reset();
        // A child stuck in a call (a sanitizer's task that met a refusal) is ended, and fails.
        pollfd ready{pipe.first.Get(), POLLIN, 0};
        // A child that exits early closes the pipe, which also makes poll return 1, so only a
        // silent one is killed. The read then gets end of file and does not block.
        if (RetryOnEintr([&] { return poll(&ready, 1, VERDICT_WAIT_MS); }) != 1) {
            kill(child, SIGKILL);
        }
        Verdict verdict{};
        const ssize_t got = RetryOnEintr([&] { return read(pipe.first.Get(), &verdict, sizeof(verdict)); });
        int status = 0;
        // The child is reaped before its result is judged, so a failed check on its status or
        // verdict leaves no zombie behind.
        ASSERT_EQ(RetryOnEintr([&] { return waitpid(child, &status, 0); }), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
        ASSERT_EQ(got, static_cast<ssize_t>(sizeof(verdict)));
        for (int i = 0; i < 2; ++i) {
            switch (c.expect) {
                case Expect::ALLOWED:
                    // Only -1 together with EPERM fails here. The DMA-BUF case, for example, gives
                    // -1 with ENOTTY and passes.
                    EXPECT_FALSE(verdict.result[i] == -1 && verdict.error[i] == EPERM)
                        << "call " << i << " refused";
                    break;
                case Expect::REFUSED:
                    EXPECT_EQ(verdict.result[i], -1) << "call " << i;
                    EXPECT_EQ(verdict.error[i], EPERM) << "call " << i;
                    break;
                case Expect::NO_SUCH_CALL:
                    EXPECT_EQ(verdict.result[i], -1) << "call " << i;
                    EXPECT_EQ(verdict.error[i], ENOSYS) << "call " << i;
                    break;
            }
        }
        const Refusals refusals = RefusalLines(log, c.number);
        // A REFUSED case was refused twice, so one line shows that the repeat was not logged
        // again.
        EXPECT_EQ(refusals.lines, c.expect == Expect::REFUSED ? 1 : 0);
        // Catches a refusal of some other call made along the way: that would give one line but
        // none with the case's number.
        EXPECT_EQ(refusals.ofTheCall, refusals.lines);
    }
}

}  // namespace
}  // namespace vuna::test
