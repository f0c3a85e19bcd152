/*
 * The sandbox a process that runs engines enters once it has loaded its plugin. From then on the
 * process, and every thread and child it makes later:
 *   - runs with no new privileges (PR_SET_NO_NEW_PRIVS): no set-user-id or file capability gain;
 *   - makes only the system calls the worker's policy names (syscall_policy.h): threads but no
 *     process, signals to itself only, no program, no socket but AF_UNIX, no io_uring, no reach
 *     into another process (ptrace stays open in a build under AddressSanitizer, whose leak
 *     checker needs it). Every other call fails with EPERM, logged once per call, so that an
 *     engine sees a failure and its client a result (seccomp-bpf through libseccomp, on every
 *     thread of the process);
 *   - where the kernel offers Landlock, opens files only for reading under the directories it is
 *     given (its plugin, model and cascade directories) and the system's library directories
 *     (so that a later Init naming another plugin still loads it and its shared libraries), reads
 *     a few files of the system the C library and OpenCV look at (the linker's cache, the time
 *     zone, /proc/self, the processor and control-group counts of /sys), and writes /dev/null;
 *     every other path fails with EACCES, and nothing may be created, removed or renamed. Landlock
 *     confines the calling thread and the threads and children it makes later: enter the sandbox
 *     before the process starts threads of its own.
 * Where the kernel offers no Landlock, files stay open to the process as to its user; a build without
 * libseccomp (a cross build whose sysroot lacks it) leaves the system calls open. The process that
 * starts the engines' processes says so once, with LogSandboxSupport (sandbox_support.h).
 * Descriptors the process
 * already holds keep working: the sandbox restricts what it may open, not what it has.
 */
#ifndef AIENGINE_SANDBOX_H
#define AIENGINE_SANDBOX_H

#include <string>
#include <vector>

namespace aiengine {

struct SandboxReport {
    int landlockAbi = 0;          // the kernel's Landlock ABI; 0 when it offers none
    bool filesConfined = false;   // Landlock rules are in force
    bool callsFiltered = false;   // the seccomp filter is in force
    bool tracingRefused = false;  // ... and refuses ptrace (not under AddressSanitizer, whose leak
                                  // checker traces the process's own threads when it exits)
    std::string failure;          // why EnterSandbox returned false
};

// Confines the calling process as above; `readDirectories` are the directories whose files the
// process may read from now on (missing ones are left out). False, with report.failure set and
// logged, when no new privileges, a Landlock the kernel offers, or the filter cannot be put in
// force: the process must then not serve.
bool EnterSandbox(const std::vector<std::string>& readDirectories, SandboxReport& report);

}  // namespace aiengine

#endif
