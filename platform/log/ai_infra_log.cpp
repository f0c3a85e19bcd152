#include "ai_infra_log.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

namespace {

constexpr const char* SYSLOG_SOCKET = "/dev/log";

struct LogState {
    std::recursive_mutex mutex;
    AI_Log_Sink sink = nullptr;
    void* context = nullptr;
    int fileFd = -1;
    bool syslogChecked = false;
    bool syslogAvailable = false;
};

LogState& State() {
    // Never destroyed: lines logged from other libraries' exit handlers must still find it.
    static LogState* state = new LogState();
    return *state;
}

char LevelLetter(int level) {
    switch (level) {
        case AI_LOG_LEVEL_INFO:
            return 'I';
        case AI_LOG_LEVEL_WARN:
            return 'W';
        case AI_LOG_LEVEL_ERROR:
            return 'E';
        default:
            return 'D';
    }
}

int SyslogPriority(int level) {
    switch (level) {
        case AI_LOG_LEVEL_INFO:
            return LOG_INFO;
        case AI_LOG_LEVEL_WARN:
            return LOG_WARNING;
        case AI_LOG_LEVEL_ERROR:
            return LOG_ERR;
        default:
            return LOG_DEBUG;
    }
}

void WriteAll(int fd, const char* data, size_t len) {
    while (len > 0) {
        ssize_t n = write(fd, data, len);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        data += n;
        len -= static_cast<size_t>(n);
    }
}

void Deliver(int level, const char* tag, const char* line) {
    LogState& st = State();
    std::lock_guard<std::recursive_mutex> lock(st.mutex);
    if (st.sink != nullptr) {
        st.sink(level, tag, line, st.context);
        return;
    }
    if (st.fileFd >= 0) {
        std::string out;
        out.reserve(std::strlen(tag) + std::strlen(line) + 4);
        out += LevelLetter(level);
        out += ' ';
        out += tag;
        out += ' ';
        out += line;
        out += '\n';
        WriteAll(st.fileFd, out.data(), out.size());
        return;
    }
    if (!st.syslogChecked) {
        // Without a syslog socket every syslog() call would open and close a socket of its own to
        // retry; lines then have nowhere to go and are dropped instead. With one, the connection is
        // opened once and kept.
        st.syslogChecked = true;
        st.syslogAvailable = access(SYSLOG_SOCKET, W_OK) == 0;
        if (st.syslogAvailable) {
            openlog("vuna", LOG_PID | LOG_NDELAY, LOG_USER);
        }
    }
    if (st.syslogAvailable) {
        syslog(SyslogPriority(level), "%c %s %s", LevelLetter(level), tag, line);
    }
}

}  // namespace

extern "C" int AI_Log_Print(int level, const char* tag, const char* fmt, ...) {
    if (fmt == nullptr) {
        return -1;
    }
    if (tag == nullptr) {
        tag = "";
    }
    char stackBuf[1024];
    va_list args;
    va_start(args, fmt);
    int len = std::vsnprintf(stackBuf, sizeof(stackBuf), fmt, args);
    va_end(args);
    if (len < 0) {
        return -1;
    }
    if (static_cast<size_t>(len) < sizeof(stackBuf)) {
        Deliver(level, tag, stackBuf);
        return len;
    }
    // A long line: format it again into a buffer of its exact size.
    char* heapBuf = new (std::nothrow) char[static_cast<size_t>(len) + 1];
    if (heapBuf == nullptr) {
        Deliver(level, tag, stackBuf);  // truncated, but still one whole line
        return len;
    }
    va_start(args, fmt);
    std::vsnprintf(heapBuf, static_cast<size_t>(len) + 1, fmt, args);
    va_end(args);
    Deliver(level, tag, heapBuf);
    delete[] heapBuf;
    return len;
}

extern "C" void AI_Log_SetSink(AI_Log_Sink sink, void* context) {
    LogState& st = State();
    std::lock_guard<std::recursive_mutex> lock(st.mutex);
    st.sink = sink;
    st.context = sink != nullptr ? context : nullptr;
}

extern "C" int AI_Log_SetFile(const char* path) {
    LogState& st = State();
    std::lock_guard<std::recursive_mutex> lock(st.mutex);
    if (path == nullptr || path[0] == '\0') {
        if (st.fileFd >= 0) {
            close(st.fileFd);
            st.fileFd = -1;
        }
        return 0;
    }
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        return -1;
    }
    if (st.fileFd >= 0) {
        close(st.fileFd);
    }
    st.fileFd = fd;
    return 0;
}
