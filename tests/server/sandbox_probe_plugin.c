/*
 * Engine plugin for the sandbox tests, serviceType "probe". process does what inPara "try" names
 * and succeeds when the system let it, or fails with 100 + the errno it met:
 *   "exec"          run /bin/true (execve in a forked child; 100 + EPERM when the child was refused)
 *   "socket_inet"   make an AF_INET socket       "socket_inet6"  an AF_INET6 one
 *   "socket_unix"   make an AF_UNIX socket       "socketpair_inet" an AF_INET socket pair
 *   "ptrace"        PTRACE_PEEKUSER on the parent process (ESRCH when allowed: it is not traced)
 *   "read"          open inPara "path" for reading
 *   "create"        create inPara "path" (and remove it again)
 * A "try" that starts with "thread:" does the same on a thread the plugin starts for it.
 */
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "aiengine_plugin.h"

static int g_engine;

static int Refused(int error) {
    return 100 + error;
}

static int TryExec(void) {
    const pid_t child = fork();
    if (child < 0) {
        return Refused(errno);
    }
    if (child == 0) {
        char* argv[] = {(char*)"/bin/true", NULL};
        char* envp[] = {NULL};
        execve("/bin/true", argv, envp);
        _exit(errno == EPERM ? 64 : 65);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
        return Refused(EIO);
    }
    return WEXITSTATUS(status) == 0 ? 0 : Refused(WEXITSTATUS(status) == 64 ? EPERM : EIO);
}

static int TrySocket(int family) {
    const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return Refused(errno);
    }
    close(fd);
    return 0;
}

static int TrySocketPair(int family) {
    int fds[2];
    if (socketpair(family, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        return Refused(errno);
    }
    close(fds[0]);
    close(fds[1]);
    return 0;
}

static int TryPtrace(void) {
    errno = 0;
    if (ptrace(PTRACE_PEEKUSER, getppid(), NULL, NULL) == -1 && errno != 0) {
        return Refused(errno);
    }
    return 0;
}

static int TryOpen(const char* path, int create) {
    const int fd =
        create ? open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600) : open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return Refused(errno);
    }
    close(fd);
    if (create) {
        unlink(path);
    }
    return 0;
}

typedef struct Attempt {
    char what[64];
    char path[4096];
    int result;
} Attempt;

static int Try(const Attempt* a) {
    if (strcmp(a->what, "exec") == 0) {
        return TryExec();
    }
    if (strcmp(a->what, "socket_inet") == 0) {
        return TrySocket(AF_INET);
    }
    if (strcmp(a->what, "socket_inet6") == 0) {
        return TrySocket(AF_INET6);
    }
    if (strcmp(a->what, "socket_unix") == 0) {
        return TrySocket(AF_UNIX);
    }
    if (strcmp(a->what, "socketpair_inet") == 0) {
        return TrySocketPair(AF_INET);
    }
    if (strcmp(a->what, "ptrace") == 0) {
        return TryPtrace();
    }
    if (strcmp(a->what, "read") == 0 || strcmp(a->what, "create") == 0) {
        return TryOpen(a->path, strcmp(a->what, "create") == 0);
    }
    return 2;
}

static void* OnThread(void* attempt) {
    Attempt* a = attempt;
    a->result = Try(a);
    return NULL;
}

static void Copy(char* to, size_t capacity, const AieKeyValues* list, const char* key) {
    to[0] = '\0';
    for (uint32_t i = 0; i < list->count; ++i) {
        const AieKeyValue* kv = &list->entries[i];
        if (kv->keyLength == strlen(key) && memcmp(kv->key, key, kv->keyLength) == 0 &&
            kv->valueLength < capacity) {
            memcpy(to, kv->value, kv->valueLength);
            to[kv->valueLength] = '\0';
        }
    }
}

static void* Create(const char* type, uint32_t length, AieEmitEvent emit, void* emitContext) {
    (void)emit;
    (void)emitContext;
    return length == 5 && memcmp(type, "probe", 5) == 0 ? &g_engine : NULL;
}

static int Init(void* engine, const AieKeyValues* config) {
    (void)engine;
    (void)config;
    return 0;
}

static int Process(void* engine, const AieKeyValues* input, const AieTensorView* inputs, uint32_t inputCount,
                   const AieTensorView* outputs, uint32_t outputCount, AieOutput* output) {
    (void)engine;
    (void)inputs;
    (void)inputCount;
    (void)outputs;
    (void)outputCount;
    (void)output;
    static const char THREAD[] = "thread:";
    Attempt a;
    char what[64];
    Copy(what, sizeof(what), input, "try");
    Copy(a.path, sizeof(a.path), input, "path");
    const int onThread = strncmp(what, THREAD, strlen(THREAD)) == 0;
    strcpy(a.what, onThread ? what + strlen(THREAD) : what);
    if (!onThread) {
        return Try(&a);
    }
    pthread_t thread;
    if (pthread_create(&thread, NULL, OnThread, &a) != 0) {
        return 3;
    }
    pthread_join(thread, NULL);
    return a.result;
}

static int Deinit(void* engine) {
    (void)engine;
    return 0;
}

static void Destroy(void* engine) {
    (void)engine;
}

static const AiePluginApi API = {
    AIENGINE_PLUGIN_ABI_VERSION, "probe", Create, Init, Process, Deinit, Destroy};

__attribute__((visibility("default"))) const AiePluginApi* AiEnginePluginGetApi(void) {
    return &API;
}
