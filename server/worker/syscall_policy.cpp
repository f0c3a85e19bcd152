/*
 * Keeps the list of system calls a worker may make, turns it into a libseccomp filter and puts
 * that in force. BuildSyscallFilter translates the table for one process id, and LoadSyscallFilter
 * then consumes the result. A call that no rule matches raises SIGSYS, whose handler makes it
 * return -EPERM and logs the first refusal of each call number. What the handler needs, the call
 * names and the logger, is prepared before the filter is loaded. Built without libseccomp, the
 * table can still be read, but building and loading both report UNSUPPORTED.
 */
#include "syscall_policy.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/dma-buf.h>
#include <linux/userfaultfd.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <utility>

#if AIENGINE_HAVE_SECCOMP
#include <seccomp.h>
#endif

#include "ai_infra_log.h"
#include "sanitizer_build.h"
#include "server_log.h"

namespace aiengine {
namespace {

// Flags of the only memfd the worker makes itself, the reply file (reply_file.cpp); a client's
// files are handed to it, not made.
constexpr uint64_t REPLY_FILE_FLAGS = MFD_CLOEXEC | MFD_ALLOW_SEALING;

// Places no condition on an argument; AddRule skips such a check.
constexpr ArgCheck Any() {
    return ArgCheck{};
}
// `arg` counts from 0, so Is(1, F_GETFD) tests the second argument of fcntl, its command. The
// whole 64-bit register is compared.
constexpr ArgCheck Is(uint8_t arg, uint64_t value) {
    return ArgCheck{ArgTest::EQUALS, arg, value};
}
constexpr ArgCheck IsNot(uint8_t arg, uint64_t value) {
    return ArgCheck{ArgTest::NOT_EQUALS, arg, value};
}
// Every bit of `bits` must be set, and the other bits are free: Set(0, CLONE_THREAD) takes a
// thread whatever else its flags say, and refuses a fork.
constexpr ArgCheck Set(uint8_t arg, uint64_t bits) {
    return ArgCheck{ArgTest::BITS_SET, arg, bits};
}
// Every bit of `bits` must be clear. The two mmap rules show how rules of one call combine, where
// matching either is enough: private anonymous flags 0x22 pass the first (0x22 & 0x01 is 0), a
// shared file mapping 0x01 passes the second (0x01 & 0x20 is 0), and shared anonymous 0x21 passes
// neither and is refused.
constexpr ArgCheck Clear(uint8_t arg, uint64_t bits) {
    return ArgCheck{ArgTest::BITS_CLEAR, arg, bits};
}
// The 0 is not compared with anything: the table is constant, so the process id is put in by
// Comparison when the filter is built.
constexpr ArgCheck Self(uint8_t arg) {
    return ArgCheck{ArgTest::IS_SELF, arg, 0};
}

// Both checks must hold for the rule to match; alternatives are written as separate rules of the
// same call. The -1 means that there is no number to fall back on when libseccomp does not know
// the name.
constexpr SyscallRule Allow(const char* call, ArgCheck first, ArgCheck second, const char* why) {
    return SyscallRule{call, -1, first, second, RuleAnswer::ALLOW, RuleScope::EVERY_BUILD, why};
}
constexpr SyscallRule Allow(const char* call, ArgCheck first, const char* why) {
    return Allow(call, first, Any(), why);
}
constexpr SyscallRule Allow(const char* call, const char* why) {
    return Allow(call, Any(), Any(), why);
}
// BuildSyscallFilter leaves the rule out unless the build is of this `scope`.
constexpr SyscallRule Under(RuleScope scope, const char* call, ArgCheck first, const char* why) {
    return SyscallRule{call, -1, first, Any(), RuleAnswer::ALLOW, scope, why};
}
constexpr RuleScope ASAN = RuleScope::ADDRESS_SANITIZER;

// The policy. Calls only one architecture has (x86-64's open, stat, poll ...) sit beside the ones
// the other uses for the same thing (openat, newfstatat, ppoll ...).
const SyscallRule RULES[] = {
    // Memory.
    Allow("brk", "the C library's heap"),
    Allow("mmap", Clear(3, MAP_SHARED),
          "private memory: the heap's large blocks, thread stacks, libraries the loader maps"),
    Allow("mmap", Clear(3, MAP_ANONYMOUS),
          "shared mappings of a file: the client's tensors, reply files, the broker's regions; "
          "anonymous shared memory, which no budget counts, is refused"),
    Allow("munmap", "the heap, thread stacks, unloaded mappings"),
    Allow("mremap", "realloc of the heap's large blocks"),
    Allow("mprotect", "the loader (read-only relocations), thread stacks' guard pages"),
    Allow("madvise", "the heap gives memory back; ONNX Runtime's arena; page population"),
    Allow("mincore", "ONNX Runtime and stack unwinders ask whether an address is mapped"),
    Allow("memfd_create", Is(1, REPLY_FILE_FLAGS),
          "reply files, with exactly their flags: the file budget counts each of them"),

    // Descriptors and files (Landlock decides which paths open).
    Allow("read", "reading files and the connection"),
    Allow("readv", "the C++ library's streams"),
    Allow("write", "the log, reply files, the wake-up eventfd"),
    Allow("writev", "the C++ library's streams"),
    Allow("pread64", "request files"),
    Allow("pwrite64", "reply files"),
    Allow("lseek", "file reads of plugins, models and cascades"),
    Allow("open", "the loader and libraries built for older C libraries (x86-64)"),
    Allow("openat", "plugins, their libraries, models, cascades, /proc and /sys facts"),
    Allow("close", "every descriptor"),
    Allow("stat", "ONNX Runtime's device discovery (x86-64)"),
    Allow("lstat", "ONNX Runtime's file checks (x86-64)"),
    Allow("fstat", "the C library's stdio and older builds' fstat"),
    Allow("newfstatat", "the C library's stat family, the tensor checks"),
    Allow("fstatfs", "the tensor checks: the file system of each client file"),
    Allow("access", "ONNX Runtime finds its library (x86-64)"),
    Allow("faccessat", "access, where it has no call of its own"),
    Allow("faccessat2", "access, where it has no call of its own"),
    Allow("readlink", "the loader and ONNX Runtime resolve /proc/self/exe (x86-64)"),
    Allow("readlinkat", "readlink, where it has no call of its own"),
    Allow("getdents64", "directory listings of the readable directories (OpenCL vendors, /sys)"),
    Allow("fcntl", Is(1, F_GETFD), "descriptor flags"),
    Allow("fcntl", Is(1, F_SETFD), "descriptor flags"),
    Allow("fcntl", Is(1, F_GETFL), "status flags"),
    Allow("fcntl", Is(1, F_SETFL), Clear(2, O_ASYNC),
          "status flags, but not O_ASYNC: a file's owner is sent its signals"),
    Allow("fcntl", Is(1, F_ADD_SEALS), "sealing reply files"),
    Allow("fcntl", Is(1, F_GET_SEALS), "the seals of the client's files"),
    Allow("ioctl", Is(1, UFFDIO_REGISTER), "the fault guard over mapped client files"),
    Allow("ioctl", Is(1, DMA_BUF_IOCTL_SYNC), "bracketing the engines' access to DMA-BUF tensors"),
    Allow("ioctl", Is(1, TCGETS),
          "isatty: the C library's stdio buffering, the sanitizers' report colours; reads only"),
    SyscallRule{"cachestat", 451, Any(), Any(), RuleAnswer::ALLOW, RuleScope::EVERY_BUILD,
                "the tensor checks: how much of a client file is in memory"},

    // The connection and the log.
    Allow("socket", Is(0, AF_UNIX), "the system log's socket; no other family"),
    Allow("connect", "the system log (Unix sockets only, as socket allows)"),
    Allow("sendmsg", "replies and their descriptors"),
    Allow("recvmsg", "requests and their descriptors"),
    Allow("sendto", "the system log"),
    Allow("recvfrom", "the connection's reader"),
    Allow("shutdown", "ending the connection"),
    Allow("poll", "the connection's reader, the stop watch (x86-64)"),
    Allow("ppoll", "poll, where it has no call of its own"),
    Allow("epoll_create1", "the worker's watch of its connection"),
    Allow("epoll_ctl", "the worker's watch of its connection"),
    Allow("epoll_wait", "the worker's watch of its connection (x86-64)"),
    Allow("epoll_pwait", "epoll_wait, where it has no call of its own"),

    // Threads, signals, time.
    Allow("clone", Set(0, CLONE_THREAD), "threads: the connection's, the engines' pools; no process"),
    SyscallRule{"clone3", -1, Any(), Any(), RuleAnswer::NO_SUCH_CALL, RuleScope::EVERY_BUILD,
                "its flags are behind a pointer: ENOSYS makes the C library use clone"},
    Allow("futex", "every lock and condition"),
    Allow("set_robust_list", "each new thread"),
    Allow("rseq", "each new thread"),
    Allow("sched_yield", "spinning pools (ONNX Runtime, OpenBLAS)"),
    Allow("sched_getaffinity",
          "core counts (hardware_concurrency, ONNX Runtime, OpenCV's pool): pthread_getaffinity_np "
          "names a thread by its tid, which the filter cannot tell from another process's pid; "
          "reading a mask changes nothing, and setting one is refused"),
    Allow("prlimit64", Is(0, 0), Is(2, 0),
          "reading the process's own limits (getrlimit), never setting them"),
    Allow("prlimit64", Self(0), Is(2, 0), "reading the process's own limits, never setting them"),
    Allow("rt_sigaction", IsNot(0, SIGSYS),
          "the C library's and engines' handlers; SIGSYS stays with the refusal handler"),
    Allow("rt_sigprocmask", "signal masks of threads"),
    Allow("rt_sigreturn", "the return from every signal handler, the refusal handler's included"),
    Allow("sigaltstack", "the sanitizers' and libraries' alternate signal stacks"),
    Allow("restart_syscall", "the kernel's restart of a sleep a signal interrupted"),
    Allow("kill", Self(0), "raise, abort: the worker itself only"),
    Allow("tkill", Self(0), "the worker's main thread only"),
    Allow("tgkill", Self(0), "pthread_kill, raise, abort: threads of the worker only"),
    Allow("rt_sigqueueinfo", Self(0), "sigqueue to the worker itself only"),
    Allow("rt_tgsigqueueinfo", Self(0), "queued signals to threads of the worker only"),
    Allow("getpid", "the worker's own pid"),
    Allow("gettid", "thread ids (logging, pools)"),
    Allow("getuid", "the C library's sigqueue and user look-ups; reading an id changes nothing"),
    Allow("geteuid", "the C library's user look-ups"),
    Allow("getgid", "the C library's group look-ups"),
    Allow("getegid", "the C library's group look-ups"),
    Allow("getrandom", "the C library's heap keys, std::random_device"),
    Allow("clock_gettime", "clocks where the vDSO cannot read them (some virtual machines)"),
    Allow("clock_getres", "clocks' resolution"),
    Allow("gettimeofday", "clocks where the vDSO cannot read them"),
    Allow("clock_nanosleep", "sleeps"),
    Allow("nanosleep", "sleeps (the sanitizers' own)"),
    Allow("exit", "a thread ends"),
    Allow("exit_group", "the worker ends"),

    // AddressSanitizer's runtime. Its leak checker, when the worker leaves, starts a task that
    // shares the worker's memory (not a thread, and untraced), which stops and reads the worker's
    // threads; that task blocks every signal, so a call refused to it would end the worker.
    Under(ASAN, "clone", Set(0, CLONE_VM), "the leak checker's tracer task"),
    Under(ASAN, "ptrace", Any(), "the leak checker stops and reads the worker's threads"),
    Under(ASAN, "wait4", Any(), "the leak checker and its tracer wait for each other"),
    Under(ASAN, "prctl", Any(), "the tracer dies with the worker and may trace it; dumpable checks"),
    Under(ASAN, "getppid", Any(), "the tracer checks that the worker is still its parent"),
    Under(ASAN, "getdents", Any(), "the tracer lists the worker's threads (x86-64's older call)"),
    Under(ASAN, "pipe2", Any(), "the runtime tests whether memory is readable by writing it to a pipe"),
};

#if AIENGINE_HAVE_SECCOMP

// Names of the calls the filter may refuse, by number, resolved before the filter is in force: the
// refusal handler can only copy, not ask libseccomp.
constexpr int NAMED_CALLS = 512;
// Room for 23 characters and the terminating zero; a longer name is cut.
constexpr size_t NAME_SIZE = 24;
// Written by ResolveCallNames before the filter is loaded and only read afterwards, so the handler
// needs no lock. An empty entry is a number without a name.
char g_callNames[NAMED_CALLS][NAME_SIZE];

// Call numbers whose refusal was logged; the last word stands for every number past the table.
constexpr int LOGGED_WORDS = NAMED_CALLS / 64 + 1;
// One bit per number: 512 / 64 + 1 makes 9 words, eight for the table and one for the rest. They
// are atomic because threads can be refused at the same moment, and a handler must not wait for a
// lock that the code it interrupted may hold.
std::atomic<uint64_t> g_logged[LOGGED_WORDS];

// libseccomp returns each name in allocated memory, and a signal handler must not allocate: the
// interrupted thread may be inside the allocator. Hence the copies, made ahead of time.
void ResolveCallNames() {
    const uint32_t arch = seccomp_arch_native();
    for (int number = 0; number < NAMED_CALLS; ++number) {
        char* name = seccomp_syscall_resolve_num_arch(arch, number);
        if (name != nullptr) {
            // The array starts out zeroed and its last byte is never written, so a name that
            // strncpy cuts still ends in a zero.
            std::strncpy(g_callNames[number], name, NAME_SIZE - 1);
            std::free(name);
        }
    }
}

// True the first time `number` is refused.
bool FirstRefusal(int number) {
    // Number 59 uses bit 59 of word 0. Both -1 and 600 map to 512, which is bit 0 of word 8, so
    // only the first refusal among all numbers outside the table is logged.
    const int bit = number >= 0 && number < NAMED_CALLS ? number : NAMED_CALLS;
    const uint64_t mask = 1ull << (bit % 64);
    // fetch_or returns the word as it was before, so when several threads are refused the same
    // call at once, just one of them finds the bit clear and logs.
    return (g_logged[bit / 64].fetch_or(mask) & mask) == 0;
}

// Adds `text` at `used` and returns the new length, for the next call to go on from. `used` must
// be below `size`; one byte is kept for the terminating zero, and text that does not fit is
// dropped silently.
size_t Append(char* line, size_t used, size_t size, const char* text) {
    while (*text != '\0' && used + 1 < size) {
        line[used++] = *text++;
    }
    line[used] = '\0';
    return used;
}

// Writes a number without the printf family, which may not be called in a signal handler. The
// digits come out last one first and are copied back in reverse: 319 is gathered as 9, 1, 3. The
// do loop runs at least once, so 0 gives "0".
size_t AppendNumber(char* line, size_t used, size_t size, long value) {
    char digits[24];
    size_t count = 0;
    unsigned long rest = value < 0 ? static_cast<unsigned long>(-value) : static_cast<unsigned long>(value);
    do {
        digits[count++] = static_cast<char>('0' + rest % 10);
        rest /= 10;
    } while (rest != 0);
    if (value < 0) {
        digits[count++] = '-';
    }
    while (count > 0 && used + 1 < size) {
        line[used++] = digits[--count];
    }
    line[used] = '\0';
    return used;
}

// Runs inside the signal handler, hence the line on the stack and the hand-made formatting. The
// longest line, with a three-digit number and a name of 23 characters, has 106 characters and fits
// in the 160.
void LogRefusal(int number) {
    char line[160];
    size_t used = Append(line, 0, sizeof(line), "sandbox: system call ");
    used = AppendNumber(line, used, sizeof(line), number);
    if (number >= 0 && number < NAMED_CALLS && g_callNames[number][0] != '\0') {
        used = Append(line, used, sizeof(line), " (");
        used = Append(line, used, sizeof(line), g_callNames[number]);
        used = Append(line, used, sizeof(line), ")");
    }
    Append(line, used, sizeof(line), " refused with EPERM; later refusals of it are not logged");
    AI_Log_WriteFromSignal(AI_LOG_LEVEL_WARN, SERVER_LOG_TAG, line);
}

// A refused call: it was not run; it returns -EPERM, as a call the kernel refused would. A SIGSYS
// that does not come from the filter (one the worker sent itself) changes nothing.
void OnRefusedCall(int, siginfo_t* info, void* context) {
    constexpr int FROM_FILTER = 1;  // SYS_SECCOMP
    if (info == nullptr || context == nullptr || info->si_code != FROM_FILTER) {
        return;
    }
    // The signal may land between a failed call and the code that reads its errno, and logging can
    // change it; it is put back before returning.
    const int saved = errno;
    // The registers saved here are loaded again when the handler returns. Changing the one that
    // holds a system call's result makes the interrupted code see -EPERM as the kernel's answer,
    // which the C library turns into errno.
    auto* registers = &static_cast<ucontext_t*>(context)->uc_mcontext;
#if defined(__x86_64__)
    registers->gregs[REG_RAX] = -EPERM;
#elif defined(__aarch64__)
    registers->regs[0] = static_cast<unsigned long long>(-EPERM);
#else
#error "the refusal handler knows the return register of x86-64 and aarch64 only"
#endif
    // The number is marked as logged before the line is written. Should the logging itself be
    // refused the same call, the nested handler finds the bit set and does not log again, which
    // ends the recursion.
    if (FirstRefusal(info->si_syscall)) {
        LogRefusal(info->si_syscall);
    }
    errno = saved;
}

// Translates one check into libseccomp's form. For a masked comparison the first value is the mask
// and the second what the masked argument must equal, so BITS_SET and BITS_CLEAR differ only in
// the second.
scmp_arg_cmp Comparison(const ArgCheck& check, pid_t self) {
    constexpr uint64_t LOW_32 = 0xffffffffull;
    switch (check.test) {
        case ArgTest::EQUALS:
            return SCMP_CMP(check.arg, SCMP_CMP_EQ, check.value, 0);
        case ArgTest::NOT_EQUALS:
            return SCMP_CMP(check.arg, SCMP_CMP_NE, check.value, 0);
        case ArgTest::BITS_SET:
            return SCMP_CMP(check.arg, SCMP_CMP_MASKED_EQ, check.value, check.value);
        case ArgTest::BITS_CLEAR:
            return SCMP_CMP(check.arg, SCMP_CMP_MASKED_EQ, check.value, 0);
        case ArgTest::IS_SELF:
            // A pid is a 32-bit int in a 64-bit register, and the kernel ignores the upper half.
            // Comparing the lower 32 bits alone keeps leftovers up there from refusing the
            // worker's own pid.
            return SCMP_CMP(check.arg, SCMP_CMP_MASKED_EQ, LOW_32, static_cast<uint64_t>(self) & LOW_32);
        case ArgTest::ANY:
            break;
    }
    return SCMP_CMP(0, SCMP_CMP_NE, 0, 0);  // not reached: ANY adds no comparison
}

// The call's number on this architecture, or a negative one where it has none.
int CallNumber(const SyscallRule& rule) {
    // libseccomp tells two failures apart: __NR_SCMP_ERROR for a name it does not know, and
    // another negative number for a call that exists only on other architectures. The rule's own
    // number replaces the first kind only; cachestat thus becomes 451 with a library that has not
    // heard of it.
    const int number = seccomp_syscall_resolve_name(rule.call);
    return number == __NR_SCMP_ERROR && rule.number >= 0 ? rule.number : number;
}

// Adds one rule to `filter`; 0 when it was added or does not concern this architecture, otherwise
// a negative errno.
int AddRule(scmp_filter_ctx filter, const SyscallRule& rule, pid_t self) {
    const int number = CallNumber(rule);
    if (number == __NR_SCMP_ERROR) {
        return -EINVAL;  // a name libseccomp does not know: a mistake in the table
    }
    // This lets one table serve both architectures: "open", for one, has no number on aarch64,
    // where openat does its work.
    if (number < 0) {
        return 0;  // not a call of this architecture
    }
    scmp_arg_cmp comparisons[2];
    unsigned count = 0;
    // Checks that are ANY are left out and the others packed to the front, so `count` may be 0, 1
    // or 2. With 0 the rule matches the call whatever its arguments.
    for (const ArgCheck* check : {&rule.first, &rule.second}) {
        if (check->test != ArgTest::ANY) {
            comparisons[count++] = Comparison(*check, self);
        }
    }
    // The ENOSYS answer comes straight from the kernel, with no SIGSYS: such a call neither
    // reaches the refusal handler nor shows up in the log.
    const uint32_t action = rule.answer == RuleAnswer::ALLOW ? SCMP_ACT_ALLOW : SCMP_ACT_ERRNO(ENOSYS);
    return seccomp_rule_add_array(filter, action, number, count, comparisons);
}

#endif

}  // namespace

// Points at the constant table itself, so the result stays valid for the life of the process. It
// lists the rules of every scope, including those this build leaves out of its filter.
SyscallTable WorkerSyscallPolicy() {
    return SyscallTable{RULES, sizeof(RULES) / sizeof(RULES[0])};
}

const char* PolicyStatusText(PolicyStatus status) {
    switch (status) {
        case PolicyStatus::OK:
            return "in force";
        case PolicyStatus::UNSUPPORTED:
            return "built without libseccomp";
        case PolicyStatus::NO_FILTER:
            return "libseccomp makes no filter";
        case PolicyStatus::BAD_RULE:
            return "libseccomp refuses a rule";
        case PolicyStatus::NO_HANDLER:
            return "the refusal handler cannot be installed";
        case PolicyStatus::NOT_LOADED:
            return "the kernel does not take the filter";
    }
    // Reached only by a value outside the enum; with no default case, the compiler can warn when a
    // new status has no text.
    return "unknown";
}

// Frees libseccomp's description of the filter only. A filter the kernel has already taken stays
// in force until the process ends.
SyscallFilter::~SyscallFilter() {
#if AIENGINE_HAVE_SECCOMP
    if (context_ != nullptr) {
        seccomp_release(context_);
    }
#endif
}

// The source is left empty, so that one context is never released twice.
SyscallFilter::SyscallFilter(SyscallFilter&& other) noexcept
    : context_(std::exchange(other.context_, nullptr)) {}

SyscallFilter& SyscallFilter::operator=(SyscallFilter&& other) noexcept {
    if (this != &other) {
        // `gone` takes the context held so far and releases it at the end of this block. The test
        // above keeps a move onto itself from emptying the object.
        SyscallFilter gone(std::move(*this));
        context_ = std::exchange(other.context_, nullptr);
    }
    return *this;
}

#if AIENGINE_HAVE_SECCOMP

// `self` is written into the comparisons, so the filter suits only the process with that id: in
// another one, raise and abort would be refused. `filter` is emptied first and filled only on
// success; on an early return `made` releases what was built.
PolicyStatus BuildSyscallFilter(pid_t self, SyscallFilter& filter, std::string& why) {
    filter = SyscallFilter();
    SyscallFilter made;
    // The default answer, for whatever no rule matches. TRAP rather than a plain errno, because
    // the signal is what gives the handler a chance to log the call.
    made.context_ = seccomp_init(SCMP_ACT_TRAP);
    if (made.context_ == nullptr) {
        why = "libseccomp makes no filter";
        return PolicyStatus::NO_FILTER;
    }
    // TSYNC puts the filter on every thread of the process, not just the loading one. The second
    // setting covers calls made through another architecture's interface, such as 32-bit calls on
    // x86-64, whose numbers mean other calls: they get EPERM directly, without the handler.
    if (seccomp_attr_set(made.context_, SCMP_FLTATR_CTL_TSYNC, 1) != 0 ||
        seccomp_attr_set(made.context_, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_ERRNO(EPERM)) != 0) {
        why = "libseccomp refuses the filter's settings";
        return PolicyStatus::NO_FILTER;
    }
    for (const SyscallRule& rule : RULES) {
        // A sanitizer's rules enter the filter only in a build under that sanitizer; any other
        // build refuses those calls.
        if ((rule.scope == RuleScope::ADDRESS_SANITIZER && !ADDRESS_SANITIZED) ||
            (rule.scope == RuleScope::THREAD_SANITIZER && !THREAD_SANITIZED)) {
            continue;
        }
        const int rc = AddRule(made.context_, rule, self);
        if (rc != 0) {
            // AddRule returns negative errno values, and strerror wants them positive.
            why = std::string("libseccomp refuses the rule for ") + rule.call + ": " + std::strerror(-rc);
            return PolicyStatus::BAD_RULE;
        }
    }
    filter = std::move(made);
    return PolicyStatus::OK;
}

// Takes the filter over whatever the outcome: `filter` is empty afterwards, and a new attempt
// needs a new build. The order matters, since a call can be refused as soon as the filter is
// loaded: names, logger and handler come first, the load last.
PolicyStatus LoadSyscallFilter(SyscallFilter& filter, std::string& why) {
    SyscallFilter loading(std::move(filter));
    if (!loading.Valid()) {
        why = "no filter to load";
        return PolicyStatus::NOT_LOADED;
    }
    ResolveCallNames();
    AI_Log_WriteFromSignal(AI_LOG_LEVEL_WARN, SERVER_LOG_TAG, nullptr);  // the logger is set up
    struct sigaction action {};
    action.sa_sigaction = OnRefusedCall;
    // SA_SIGINFO passes the call number and the saved registers. SA_NODEFER leaves SIGSYS
    // unblocked inside the handler: a call refused while logging then runs the handler again,
    // whereas a trap on a blocked SIGSYS would make the kernel kill the process.
    action.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    sigset_t sigsys;
    sigemptyset(&sigsys);
    sigaddset(&sigsys, SIGSYS);
    // For the same reason SIGSYS is unblocked here. The mask belongs to the calling thread, and
    // threads it starts later inherit it. Once the filter is in force the handler cannot be
    // replaced, as the table allows rt_sigaction for every signal but SIGSYS.
    if (sigaction(SIGSYS, &action, nullptr) != 0 || pthread_sigmask(SIG_UNBLOCK, &sigsys, nullptr) != 0) {
        why = std::string("no SIGSYS handler: ") + std::strerror(errno);
        return PolicyStatus::NO_HANDLER;
    }
    // From a successful return on there is no way back: the kernel lets a process add filters but
    // not remove one.
    const int rc = seccomp_load(loading.context_);
    if (rc != 0) {
        why = std::string("the system call filter is not in force: ") + std::strerror(-rc);
        return PolicyStatus::NOT_LOADED;
    }
    return PolicyStatus::OK;
}

#else

// Without libseccomp there is nothing to build. `filter` is emptied all the same, as on every
// failure, and UNSUPPORTED lets a caller tell this from a filter that was refused.
PolicyStatus BuildSyscallFilter(pid_t, SyscallFilter& filter, std::string& why) {
    filter = SyscallFilter();
    why = "built without libseccomp";
    return PolicyStatus::UNSUPPORTED;
}

// Consumes `filter` like the real one, so callers see the same ownership in either build.
PolicyStatus LoadSyscallFilter(SyscallFilter& filter, std::string& why) {
    filter = SyscallFilter();
    why = "built without libseccomp";
    return PolicyStatus::UNSUPPORTED;
}

#endif

}  // namespace aiengine
