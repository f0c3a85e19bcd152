/*
 * PID 1 of the test VM, linked statically.
 *
 * Mounts devtmpfs, proc and sysfs, makes the links /dev/fd and /dev/std{in,out,err}, attaches the
 * console, then follows /vmtest/plan line by line:
 *   require PATH              the run fails unless PATH exists; no later program is started
 *   run NAME [VAR=VALUE]... /ABS/PROGRAM [ARG]...
 * Each program runs in /tmp with a small fixed environment plus its VAR=VALUE words, under a
 * deadline, with the descriptor limits that Debian 12's systemd gives every service (1024 soft,
 * 524288 hard) rather than the kernel's narrower ones for PID 1 (1024, 4096). Every run is framed on the
 * console by "vmtest: begin NAME" and "vmtest: end NAME status=S seconds=T" (S is the exit status, or
 * 128+signal). At the end "vmtest: result pass" or "vmtest: result fail" is printed and the verdict is handed
 * to qemu, which then exits with status 1 (pass) or 3 (fail); a machine that merely powers off or reboots
 * makes it exit with 0. On x86 the verdict goes to the isa-debug-exit port (0 = pass, 1 = fail, which qemu
 * turns into 1 or 3); on AArch64 a semihosting exit call carries the status itself (qemu must run
 * with -semihosting-config enable=on,userspace=on, or the call is an undefined instruction).
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#if defined(__x86_64__) || defined(__i386__)
#include <sys/io.h>
#endif
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

enum { MAX_WORDS = 64, RUN_DEADLINE_SECONDS = 600, DEBUG_EXIT_PORT = 0xf4 };

__attribute__((format(printf, 1, 2))) static void Say(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    printf("vmtest: ");
    vprintf(fmt, args);
    printf("\n");
    fflush(stdout);
    va_end(args);
}

static int MountAll(void) {
    static const struct {
        const char* type;
        const char* target;
    } mounts[] = {
        {"devtmpfs", "/dev"},
        {"proc", "/proc"},
        {"sysfs", "/sys"},
    };
    for (size_t i = 0; i < sizeof(mounts) / sizeof(mounts[0]); ++i) {
        mkdir(mounts[i].target, 0755);
        if (mount(mounts[i].type, mounts[i].target, mounts[i].type, 0, NULL) != 0 && errno != EBUSY) {
            return -1;
        }
    }
    /* The links that udev makes on a full system: shells open /dev/fd/N for process substitution. */
    static const char* const links[][2] = {
        {"/proc/self/fd", "/dev/fd"},
        {"/proc/self/fd/0", "/dev/stdin"},
        {"/proc/self/fd/1", "/dev/stdout"},
        {"/proc/self/fd/2", "/dev/stderr"},
    };
    for (size_t i = 0; i < sizeof(links) / sizeof(links[0]); ++i) {
        if (symlink(links[i][0], links[i][1]) != 0 && errno != EEXIST) {
            return -1;
        }
    }
    /* The root file system is already writable memory: /tmp and /run need no mount of their own
     * (which would also hide files that the image keeps below them). */
    mkdir("/dev/shm", 01777);
    mount("tmpfs", "/dev/shm", "tmpfs", 0, NULL);
    mkdir("/tmp", 01777);
    chmod("/tmp", 01777);
    mkdir("/run", 0755);
    return 0;
}

static void AttachConsole(void) {
    int fd = open("/dev/console", O_RDWR | O_NOCTTY);
    if (fd < 0) {
        return;
    }
    for (int i = 0; i < 3; ++i) {
        dup2(fd, i);
    }
    if (fd > 2) {
        close(fd);
    }
}

static double Now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

/* Splits line into words in place; returns their number (at most MAX_WORDS - 1), words[n] = NULL. */
static int Split(char* line, char** words) {
    int n = 0;
    for (char *save = NULL, *w = strtok_r(line, " \t\n", &save); w != NULL && n < MAX_WORDS - 1;
         w = strtok_r(NULL, " \t\n", &save)) {
        words[n++] = w;
    }
    words[n] = NULL;
    return n;
}

static void ExecChild(char** assignments, int count, char** argv) {
    clearenv();
    setenv("PATH", "/usr/local/bin:/usr/bin:/bin", 1);
    setenv("HOME", "/tmp", 1);
    setenv("TMPDIR", "/tmp", 1);
    for (int i = 0; i < count; ++i) {
        putenv(assignments[i]);
    }
    setpgid(0, 0);
    if (chdir("/tmp") == 0) {
        execv(argv[0], argv);
    }
    printf("vmtest: cannot start %s: %s\n", argv[0], strerror(errno));
    _exit(127);
}

/* Waits for pid, reaping any orphan that the kernel hands to PID 1 meanwhile. */
static int WaitWithDeadline(pid_t pid) {
    double deadline = Now() + RUN_DEADLINE_SECONDS;
    for (;;) {
        int status = 0;
        pid_t done = waitpid(-1, &status, WNOHANG);
        if (done == pid) {
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (done > 0) {
            continue;
        }
        if (Now() > deadline) {
            Say("deadline of %d s passed, killing", RUN_DEADLINE_SECONDS);
            kill(-pid, SIGKILL);
            kill(pid, SIGKILL);
            deadline = Now() + 3600;
        }
        struct timespec nap = {0, 5 * 1000 * 1000};
        nanosleep(&nap, NULL);
    }
}

/* words: NAME [VAR=VALUE]... PROGRAM [ARG]... Returns 0 when the program exited with status 0. */
static int Run(char** words, int n) {
    if (n < 2) {
        Say("malformed run line");
        return -1;
    }
    const char* name = words[0];
    int assignments = 0;
    while (1 + assignments < n && words[1 + assignments][0] != '/' &&
           strchr(words[1 + assignments], '=') != NULL) {
        ++assignments;
    }
    if (1 + assignments >= n) {
        Say("run %s names no program", name);
        return -1;
    }
    Say("begin %s", name);
    double start = Now();
    pid_t pid = fork();
    if (pid == 0) {
        ExecChild(words + 1, assignments, words + 1 + assignments);
    }
    int status = pid < 0 ? 126 : WaitWithDeadline(pid);
    Say("end %s status=%d seconds=%.3f", name, status, Now() - start);
    return status == 0 ? 0 : -1;
}

static int FollowPlan(const char* path) {
    FILE* plan = fopen(path, "re");
    if (plan == NULL) {
        Say("cannot open %s", path);
        return -1;
    }
    int failures = 0;
    int requirementsMet = 1;
    char line[4096];
    char* words[MAX_WORDS];
    while (fgets(line, sizeof(line), plan) != NULL) {
        int n = Split(line, words);
        if (n == 0 || words[0][0] == '#') {
            continue;
        }
        if (strcmp(words[0], "require") == 0 && n == 2) {
            struct stat st;
            if (stat(words[1], &st) != 0) {
                Say("required %s is missing: %s", words[1], strerror(errno));
                requirementsMet = 0;
            }
        } else if (strcmp(words[0], "run") == 0 && requirementsMet) {
            failures += Run(words + 1, n - 1) != 0;
        } else if (strcmp(words[0], "run") != 0) {
            Say("unknown plan line: %s", words[0]);
            ++failures;
        }
    }
    fclose(plan);
    return (failures == 0 && requirementsMet) ? 0 : -1;
}

/* Hands the verdict to qemu, which exits at once; returns only where there is no way to do so. */
static void TellQemu(int pass) {
#if defined(__x86_64__) || defined(__i386__)
    if (ioperm(DEBUG_EXIT_PORT, 1, 1) == 0) {
        outb(pass ? 0 : 1, DEBUG_EXIT_PORT);
    }
#elif defined(__aarch64__)
    /* SYS_EXIT with a parameter block: reason ADP_Stopped_ApplicationExit, then qemu's exit status. */
    uint64_t block[2] = {0x20026, pass ? 1 : 3};
    register uint64_t op __asm__("x0") = 0x18;
    register uint64_t arg __asm__("x1") = (uint64_t)(uintptr_t)block;
    __asm__ volatile("hlt #0xf000" : "+r"(op) : "r"(arg) : "memory");
#else
    (void)pass;
#endif
}

static void Finish(int pass) {
    Say("result %s", pass ? "pass" : "fail");
    /* The serial line is slow: qemu must not stop before the last lines have left the UART. */
    tcdrain(STDOUT_FILENO);
    sync();
    TellQemu(pass);
    reboot(RB_POWER_OFF);
    for (;;) {
        pause();
    }
}

int main(void) {
    int mounted = MountAll();
    int mountErrno = errno;
    AttachConsole();
    if (mounted != 0) {
        Say("mounting the pseudo file systems failed: %s", strerror(mountErrno));
        Finish(0);
    }
    const struct rlimit files = {1024, 524288};
    if (setrlimit(RLIMIT_NOFILE, &files) != 0) {
        Say("cannot set the descriptor limits: %s", strerror(errno));
        Finish(0);
    }
    /* Since the kernel started its clock: the boot's share of the VM's time. */
    struct timespec up = {0, 0};
    clock_gettime(CLOCK_BOOTTIME, &up);
    struct utsname uts;
    if (uname(&uts) == 0) {
        Say("kernel %s %s up after %.3f s", uts.release, uts.machine,
            (double)up.tv_sec + (double)up.tv_nsec / 1e9);
    }
    Finish(FollowPlan("/vmtest/plan") == 0);
    return 0;
}
