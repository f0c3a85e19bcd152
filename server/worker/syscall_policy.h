/*
 * The system calls a sandboxed worker and the engines it runs may make, as one table of rules, and
 * the seccomp filter made from it (through libseccomp).
 *
 * A call the table does not name, or names only under conditions its arguments do not meet, is
 * refused: it is not run, it returns -1 with errno EPERM, and the first refusal of each call number
 * writes one line to the log (a SIGSYS handler, see LoadSyscallFilter). The only exception is
 * clone3, answered ENOSYS without a line, so that the C library falls back to clone, whose flags
 * the filter can read. A call made through another architecture's entry (x86-64's 32-bit ones) is
 * refused with EPERM and not logged.
 *
 * What the rules guarantee once the filter is in force:
 *   - clone makes threads only (CLONE_THREAD); no fork, vfork, clone3 or exec of any kind;
 *   - signals reach the worker's own threads only: kill, tkill and rt_sigqueueinfo name the
 *     worker's pid, tgkill and rt_tgsigqueueinfo the worker's thread group; no pidfd;
 *   - no priority, scheduler, affinity or I/O priority is set, for the worker or anyone else;
 *     affinity masks may be read (threads are named by tid), resource limits only read, and only
 *     the worker's own (pid 0 or its pid);
 *   - memory shared with anything is a memfd with exactly the reply file's flags, or a file the
 *     worker was handed: an anonymous shared mapping is refused;
 *   - sockets are AF_UNIX only; fcntl can neither pick who receives a file's signals (F_SETOWN,
 *     F_SETSIG) nor ask for them (O_ASYNC); ioctl takes only the DMA-BUF sync, the fault
 *     guard's register and isatty's terminal query;
 *   - execve, ptrace, process_vm_*, io_uring, bpf, perf_event_open, keyctl and the key calls,
 *     mount, setns, unshare, module loading, user and group changes, and every call the table does
 *     not name are refused. A build under a sanitizer (never shipped) adds what its runtime needs:
 *     under AddressSanitizer, the leak checker's ptrace of the worker's threads when it exits, from
 *     a task that shares the worker's memory.
 *
 * The table is kept apart from the loading code so that a test can apply it in a forked child and
 * check each call with no server. Built without libseccomp (a cross build whose sysroot lacks it),
 * BuildSyscallFilter answers UNSUPPORTED.
 */
#ifndef AIENGINE_SYSCALL_POLICY_H
#define AIENGINE_SYSCALL_POLICY_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace aiengine {

// What a rule asks of one argument; a call named by several rules is allowed when one of them
// holds. Values are compared in all 64 bits of the register, so that an int argument with stray
// high bits fails EQUALS (the safe side); IS_SELF compares the low 32 bits, the pid_t the kernel
// reads.
enum class ArgTest : uint8_t {
    ANY,         // no condition
    EQUALS,      // the argument is `value`
    NOT_EQUALS,  // the argument is anything but `value`
    BITS_SET,    // every bit of `value` is set in the argument
    BITS_CLEAR,  // no bit of `value` is set in the argument
    IS_SELF,     // the argument is the worker's pid
};

// What the filter does with a call a rule matches.
enum class RuleAnswer : uint8_t {
    ALLOW,
    NO_SUCH_CALL,  // fails with ENOSYS, not logged: the caller falls back to an older call
};

// Which builds a rule belongs to.
enum class RuleScope : uint8_t {
    EVERY_BUILD,
    ADDRESS_SANITIZER,  // only under AddressSanitizer, whose leak checker traces the worker on exit
    THREAD_SANITIZER,   // only under ThreadSanitizer
};

// One condition on one argument.
struct ArgCheck {
    ArgTest test = ArgTest::ANY;
    uint8_t arg = 0;     // the argument looked at, from 0
    uint64_t value = 0;  // what it is compared with; unused for ANY and IS_SELF
};

// A rule holds when both of its conditions do.
struct SyscallRule {
    const char* call;  // libseccomp's name; a call the architecture lacks is left out of its filter
    int number;        // the call's number on every architecture, for a libseccomp that does not
                       // know its name yet (calls added since Linux 5.x share one); -1: none
    ArgCheck first;
    ArgCheck second;
    RuleAnswer answer;
    RuleScope scope;
    const char* why;  // who needs it, and why its conditions are enough
};

// The worker's policy: every call it allows, each with its condition and its reason.
struct SyscallTable {
    const SyscallRule* rules;
    size_t count;
};
SyscallTable WorkerSyscallPolicy();

enum class PolicyStatus : uint8_t {
    OK,
    UNSUPPORTED,  // built without libseccomp
    NO_FILTER,    // libseccomp made no filter, or refused one of its settings
    BAD_RULE,     // libseccomp refused a rule of the table
    NO_HANDLER,   // the SIGSYS handler that answers refused calls could not be installed
    NOT_LOADED,   // the kernel did not take the filter
};
const char* PolicyStatusText(PolicyStatus status);

// A filter made from the table and not yet in force; owns libseccomp's context. Move-only.
class SyscallFilter {
public:
    SyscallFilter() = default;
    ~SyscallFilter();
    SyscallFilter(SyscallFilter&& other) noexcept;
    SyscallFilter& operator=(SyscallFilter&& other) noexcept;
    SyscallFilter(const SyscallFilter&) = delete;
    SyscallFilter& operator=(const SyscallFilter&) = delete;

    bool Valid() const { return context_ != nullptr; }

private:
    friend PolicyStatus BuildSyscallFilter(pid_t self, SyscallFilter& filter, std::string& why);
    friend PolicyStatus LoadSyscallFilter(SyscallFilter& filter, std::string& why);
    void* context_ = nullptr;
};

// Makes the filter of the table for the process `self` (the pid that IS_SELF rules name: the
// worker's own, from getpid), with the rules of the sanitizer the build runs under, if any.
// Leaves `filter` empty and says why in `why` on failure.
PolicyStatus BuildSyscallFilter(pid_t self, SyscallFilter& filter, std::string& why);

// Puts `filter` in force on every thread of the calling process (which must run with no new
// privileges) and consumes it. First installs the SIGSYS handler that makes a refused call return
// EPERM and logs the first refusal of each call number (AI_Log_WriteFromSignal: no lock, no
// allocation); from then on the filter refuses any change of SIGSYS's disposition. A thread that
// blocks SIGSYS and makes a refused call is ended by the kernel with the whole process.
PolicyStatus LoadSyscallFilter(SyscallFilter& filter, std::string& why);

}  // namespace aiengine

#endif
