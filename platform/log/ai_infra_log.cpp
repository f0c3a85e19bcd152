#include "ai_infra_log.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "eintr.h"
#include "unique_fd.h"

namespace {

constexpr const char* SYSLOG_SOCKET = "/dev/log";
constexpr const char* NOTE_TAG = "AI_LOG";

enum class Kind { SYSLOG, STDERR, FILE, NONE };

// Where lines go: a kind, and the descriptor it owns when it is a file.
struct Target {
    Kind kind = Kind::NONE;
    int fd = -1;
};

enum Rank { RANK_DEBUG = 0, RANK_INFO = 1, RANK_WARN = 2, RANK_ERROR = 3, RANK_NOTHING = 4 };

struct LogState {
    std::recursive_mutex mutex;
    AI_Log_Sink sink = nullptr;
    void* context = nullptr;
    bool hasProgramTarget = false;
    Target program;         // chosen with AI_Log_SetFile / AI_Log_SetTarget
    Target environment;     // from AI_LOG, or the default
    bool fellBack = false;  // the default found no syslog and took stderr
    int levelFromEnv = -1;  // AI_LOG_LEVEL as a rank, -1 when unset
    bool syslogOpen = false;
    // The lowest rank any line can be delivered at, as the settings above stand: a line below it
    // is dropped before it is formatted or the lock is taken. Written under the lock.
    std::atomic<int> gate{RANK_DEBUG};
};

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

int RankOf(int level) {
    return level == AI_LOG_LEVEL_INFO || level == AI_LOG_LEVEL_WARN || level == AI_LOG_LEVEL_ERROR
               ? level
               : RANK_DEBUG;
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
        const ssize_t n = vuna::RetryOnEintr([&] { return write(fd, data, len); });
        if (n < 0) {
            return;
        }
        data += n;
        len -= static_cast<size_t>(n);
    }
}

// One "<letter> <tag> <line>\n" record in a single write, so lines of several threads or
// processes sharing the descriptor never interleave within a line.
void WriteLine(int fd, int level, const char* tag, const char* line) {
    std::string out;
    out.reserve(std::strlen(tag) + std::strlen(line) + 4);
    out += LevelLetter(level);
    out += ' ';
    out += tag;
    out += ' ';
    out += line;
    out += '\n';
    WriteAll(fd, out.data(), out.size());
}

// The logger's own remarks about its configuration; they always reach standard error.
void Note(const std::string& text) {
    WriteLine(STDERR_FILENO, AI_LOG_LEVEL_WARN, NOTE_TAG, text.c_str());
}

// True when something listens on the syslog socket, datagram or stream (as syslog() tries).
bool SyslogReachable() {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, SYSLOG_SOCKET, sizeof(addr.sun_path) - 1);
    for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
        const vuna::UniqueFd probe(socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
        if (probe.Valid() &&
            connect(probe.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) {
            return true;
        }
    }
    return false;
}

int OpenLogFile(const char* path) {
    return open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
}

// Parses an AI_LOG value into `target`; false (target untouched) when it is unknown or unusable,
// with the reason in `why`.
bool ParseTarget(const std::string& text, Target& target, std::string& why) {
    static const std::string FILE_PREFIX = "file:";
    if (text == "stderr") {
        target = Target{Kind::STDERR, -1};
    } else if (text == "none") {
        target = Target{Kind::NONE, -1};
    } else if (text == "syslog") {
        if (!SyslogReachable()) {
            why = std::string("no syslog socket accepts a connection at ") + SYSLOG_SOCKET;
            return false;
        }
        target = Target{Kind::SYSLOG, -1};
    } else if (text.compare(0, FILE_PREFIX.size(), FILE_PREFIX) == 0 && text.size() > FILE_PREFIX.size()) {
        const std::string path = text.substr(FILE_PREFIX.size());
        int fd = OpenLogFile(path.c_str());
        if (fd < 0) {
            why = "cannot open " + path + ": " + std::strerror(errno);
            return false;
        }
        target = Target{Kind::FILE, fd};
    } else {
        why = "unknown target \"" + text + "\" (syslog, stderr, file:PATH or none)";
        return false;
    }
    return true;
}

int ParseLevel(const std::string& text) {
    if (text == "debug") {
        return RANK_DEBUG;
    }
    if (text == "info") {
        return RANK_INFO;
    }
    if (text == "warn") {
        return RANK_WARN;
    }
    if (text == "error") {
        return RANK_ERROR;
    }
    return -1;
}

void ReadEnvironment(LogState& st) {
    const char* level = std::getenv("AI_LOG_LEVEL");
    if (level != nullptr && level[0] != '\0') {
        st.levelFromEnv = ParseLevel(level);
        if (st.levelFromEnv < 0) {
            Note(std::string("AI_LOG_LEVEL: unknown level \"") + level + "\" (debug, info, warn or error)");
        }
    }
    const char* chosen = std::getenv("AI_LOG");
    std::string why;
    if (chosen != nullptr && chosen[0] != '\0') {
        if (ParseTarget(chosen, st.environment, why)) {
            return;
        }
        Note(std::string("AI_LOG: ") + why + "; writing to stderr");
        st.environment = Target{Kind::STDERR, -1};
        return;
    }
    if (SyslogReachable()) {
        st.environment = Target{Kind::SYSLOG, -1};
    } else {
        st.environment = Target{Kind::STDERR, -1};
        st.fellBack = true;
    }
}

void UpdateGate(LogState& st);

LogState& State() {
    // Never destroyed: lines logged from other libraries' exit handlers must still find it.
    // The environment is read here, once, when anything first touches the logger.
    static LogState* state = [] {
        LogState* made = new LogState();
        ReadEnvironment(*made);
        UpdateGate(*made);
        return made;
    }();
    return *state;
}

void CloseTarget(Target& target) {
    if (target.fd >= 0) {
        close(target.fd);
    }
    target = Target{};
}

// Replaces the program's choice; with `has` false it is dropped. The gate follows.
void SetProgramTarget(LogState& st, bool has, const Target& target) {
    CloseTarget(st.program);
    st.hasProgramTarget = has;
    st.program = has ? target : Target{};
    UpdateGate(st);
}

int Threshold(const LogState& st) {
    if (st.levelFromEnv >= 0) {
        return st.levelFromEnv;
    }
    return !st.hasProgramTarget && st.fellBack ? RANK_WARN : RANK_INFO;
}

// Recomputes the gate; called with the lock held whenever a setting changes.
void UpdateGate(LogState& st) {
    const Target& target = st.hasProgramTarget ? st.program : st.environment;
    int gate = Threshold(st);
    if (st.sink != nullptr) {
        gate = RANK_DEBUG;
    } else if (target.kind == Kind::NONE) {
        gate = RANK_NOTHING;
    }
    st.gate.store(gate, std::memory_order_release);
}

void Deliver(int level, const char* tag, const char* line) {
    LogState& st = State();
    std::lock_guard<std::recursive_mutex> lock(st.mutex);
    if (st.sink != nullptr) {
        st.sink(level, tag, line, st.context);
        return;
    }
    if (RankOf(level) < Threshold(st)) {
        return;
    }
    const Target& target = st.hasProgramTarget ? st.program : st.environment;
    switch (target.kind) {
        case Kind::FILE:
            WriteLine(target.fd, level, tag, line);
            break;
        case Kind::STDERR:
            WriteLine(STDERR_FILENO, level, tag, line);
            break;
        case Kind::SYSLOG:
            if (!st.syslogOpen) {
                st.syslogOpen = true;
                openlog("vuna", LOG_PID | LOG_NDELAY, LOG_USER);
            }
            syslog(SyslogPriority(level), "%c %s %s", LevelLetter(level), tag, line);
            break;
        case Kind::NONE:
            break;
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
    if (RankOf(level) < State().gate.load(std::memory_order_acquire)) {
        return 0;  // no destination takes it: not formatted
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
    UpdateGate(st);
}

extern "C" int AI_Log_SetFile(const char* path) {
    LogState& st = State();
    std::lock_guard<std::recursive_mutex> lock(st.mutex);
    if (path == nullptr || path[0] == '\0') {
        SetProgramTarget(st, false, Target{});
        return 0;
    }
    int fd = OpenLogFile(path);
    if (fd < 0) {
        return -1;
    }
    SetProgramTarget(st, true, Target{Kind::FILE, fd});
    return 0;
}

extern "C" int AI_Log_SetTarget(const char* target) {
    LogState& st = State();
    std::lock_guard<std::recursive_mutex> lock(st.mutex);
    if (target == nullptr || target[0] == '\0') {
        SetProgramTarget(st, false, Target{});
        return 0;
    }
    Target parsed;
    std::string why;
    if (!ParseTarget(target, parsed, why)) {
        return -1;
    }
    SetProgramTarget(st, true, parsed);
    return 0;
}

namespace {

// Appends `text` to the record at `used`, as far as `size` allows; the new length.
size_t AppendText(char* record, size_t used, size_t size, const char* text) {
    while (*text != '\0' && used < size) {
        record[used++] = *text++;
    }
    return used;
}

size_t AppendNumber(char* record, size_t used, size_t size, unsigned long value) {
    char digits[24];
    size_t count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (count > 0 && used < size) {
        record[used++] = digits[--count];
    }
    return used;
}

// One datagram to the system log (a stream socket where that is what listens), on a socket of its
// own: what syslog() sends, less the time stamp, which the system log adds on arrival.
bool SendToSyslog(int level, const char* tag, const char* line) {
    char record[512];
    size_t used = AppendText(record, 0, sizeof(record), "<");
    used = AppendNumber(record, used, sizeof(record),
                        static_cast<unsigned long>(LOG_USER | SyslogPriority(level)));
    used = AppendText(record, used, sizeof(record), ">vuna[");
    used = AppendNumber(record, used, sizeof(record), static_cast<unsigned long>(getpid()));
    const char letter[] = {']', ':', ' ', LevelLetter(level), ' ', '\0'};
    used = AppendText(record, used, sizeof(record), letter);
    used = AppendText(record, used, sizeof(record), tag);
    used = AppendText(record, used, sizeof(record), " ");
    used = AppendText(record, used, sizeof(record) - 1, line);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, SYSLOG_SOCKET, std::strlen(SYSLOG_SOCKET));
    for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
        const vuna::UniqueFd socket(::socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
        if (socket.Valid() &&
            connect(socket.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) {
            record[used] = '\0';  // a stream's records end with their terminator, as syslog() sends them
            const size_t length = type == SOCK_STREAM ? used + 1 : used;
            return vuna::RetryOnEintr([&] { return send(socket.Get(), record, length, MSG_NOSIGNAL); }) ==
                   static_cast<ssize_t>(length);
        }
    }
    return false;
}

}  // namespace

extern "C" int AI_Log_WriteFromSignal(int level, const char* tag, const char* line) {
    LogState& st = State();
    if (line == nullptr || st.sink != nullptr || RankOf(level) < Threshold(st)) {
        return 0;
    }
    if (tag == nullptr) {
        tag = "";
    }
    const Target& target = st.hasProgramTarget ? st.program : st.environment;
    if (target.kind == Kind::SYSLOG) {
        return SendToSyslog(level, tag, line) ? 1 : 0;
    }
    if (target.kind == Kind::NONE) {
        return 0;
    }
    char record[512];
    const char letter[] = {LevelLetter(level), ' ', '\0'};
    size_t used = AppendText(record, 0, sizeof(record), letter);
    used = AppendText(record, used, sizeof(record), tag);
    used = AppendText(record, used, sizeof(record), " ");
    used = AppendText(record, used, sizeof(record) - 1, line);
    record[used++] = '\n';
    WriteAll(target.kind == Kind::FILE ? target.fd : STDERR_FILENO, record, used);
    return 1;
}
