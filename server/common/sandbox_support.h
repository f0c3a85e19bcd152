// What the engines' sandbox (the worker's sandbox.h) can confine on this machine and in this build:
// the kernel's Landlock ABI, and whether system calls are filtered. The broker says so once at its
// start; the worker asks for the ABI when it enters the sandbox.
#ifndef AIENGINE_SANDBOX_SUPPORT_H
#define AIENGINE_SANDBOX_SUPPORT_H

namespace aiengine {

// The kernel's Landlock ABI; 0 when it offers none.
int LandlockAbi();

// One log line on what the sandbox confines here: whether the kernel offers Landlock, and whether
// the build filters system calls.
void LogSandboxSupport();

}  // namespace aiengine

#endif
