#include "socket_connection.h"

#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>
#include <string>
#include <system_error>

#include "ai_hidl_request_client.h"
#include "borrowed_fd.h"
#include "context_codec.h"
#include "engine_contract.h"
#include "engine_service.h"
#include "item_buffer.h"
#include "reply_file_check.h"
#include "scoped_mapping.h"
#include "transport_config.h"
#include "transport_log.h"
#include "wire_channel.h"

namespace vuna::rpc {
namespace {

using wire::WireChannel;
using wire::WireHandle;
using wire::WireMessage;
using wire::WireMessageType;
using wire::WireStatus;

// The name of a connect failure's errno and what it usually means for the person who set the
// runtime directory; null for an errno without advice (the line then has its number).
struct ConnectAdvice {
    int error;
    const char* name;
    const char* meaning;
};

const ConnectAdvice* AdviceFor(int error) {
    static const ConnectAdvice TABLE[] = {
        {ECONNREFUSED, "ECONNREFUSED",
         "nothing listens on it: no server runs there, or the socket was left by a server that crashed "
         "(restart the server)"},
        {ENOENT, "ENOENT",
         "no such socket: no server runs in this runtime directory, or AIENGINE_RUNTIME_DIR names another "
         "directory than the server's --runtime-dir"},
        {ENOTDIR, "ENOTDIR",
         "a part of the path is no directory: AIENGINE_RUNTIME_DIR must name the server's directory, not "
         "its socket"},
        {EACCES, "EACCES", "permission denied: the runtime directory or the socket is closed to this user"},
        {EPERM, "EPERM", "not permitted: the runtime directory or the socket is closed to this user"},
        {EAGAIN, "EAGAIN", "the server's backlog is full: it is overloaded, try again"},
        {ETIMEDOUT, "ETIMEDOUT", "the server did not accept in time: it is overloaded or stopped"},
        {EPROTOTYPE, "EPROTOTYPE", "the file is a socket of another kind than the server's"},
    };
    for (const ConnectAdvice& advice : TABLE) {
        if (advice.error == error) {
            return &advice;
        }
    }
    return nullptr;
}

bool ConnectTo(vuna::BorrowedFd fd, const std::string& path, int timeoutMs) {
    // Bounds the wait of a connect to a server whose backlog is full.
    timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    setsockopt(fd.Get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (connect(fd.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
        const int error = errno;
        const ConnectAdvice* advice = AdviceFor(error);
        if (advice != nullptr) {
            TRANSPORT_LOGE("cannot connect to [%s]: %s, %s", path.c_str(), advice->name, advice->meaning);
        } else {
            TRANSPORT_LOGE("cannot connect to [%s], errno %d", path.c_str(), error);
        }
        return false;
    }
    return true;
}

// Only a server running as ourselves or as root may receive our requests.
bool TrustedServer(vuna::BorrowedFd fd, const std::string& path) {
    uid_t uid = 0;
    if (!WireChannel::PeerUid(fd, uid)) {
        TRANSPORT_LOGE("cannot read the credentials of [%s]", path.c_str());
        return false;
    }
    if (uid != 0 && uid != geteuid() && uid != getuid()) {
        TRANSPORT_LOGE("refused server [%s] running as uid %u", path.c_str(), static_cast<unsigned>(uid));
        return false;
    }
    return true;
}

// The request record of one Execute and the handles it carries; false when they cannot travel
// (negative, too many).
bool BuildRequest(int flags, int clientCode, int command, const std::vector<RpcHandle>& inputs,
                  WireMessage& request, std::vector<WireHandle>& handles) {
    if (inputs.size() > wire::WIRE_MAX_HANDLES) {
        return false;
    }
    request.type = WireMessageType::REQUEST;
    request.flags = flags;
    request.clientCode = clientCode;
    request.command = command;
    for (const RpcHandle& handle : inputs) {
        if (handle.fd < 0) {
            return false;
        }
        handles.push_back(WireHandle{handle.fd, handle.size});
    }
    return true;
}

int SendFailure(WireStatus status) {
    switch (status) {
        case WireStatus::AGAIN:
            return TRANSPORT_E_TIMEOUT;
        case WireStatus::CLOSED:
            return TRANSPORT_E_DISCONNECTED;
        default:
            return TRANSPORT_E_SEND;
    }
}

int ElapsedMs(std::chrono::steady_clock::time_point start) {
    auto elapsed = std::chrono::steady_clock::now() - start;
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

// The reader role for the life of the guard: taken under `lock`, which stays released while the
// holder reads. On leaving, the lock is taken again, the role given up and every waiting call
// woken, so that one of them takes the role over.
class ReaderRole {
public:
    ReaderRole(std::unique_lock<std::mutex>& lock, bool& reading, std::condition_variable& changed)
        : lock_(lock), reading_(reading), changed_(changed) {
        reading_ = true;
        lock_.unlock();
    }
    ~ReaderRole() {
        lock_.lock();
        reading_ = false;
        changed_.notify_all();
    }
    ReaderRole(const ReaderRole&) = delete;
    ReaderRole& operator=(const ReaderRole&) = delete;

private:
    std::unique_lock<std::mutex>& lock_;
    bool& reading_;
    std::condition_variable& changed_;
};

// Decodes the one item of an event file (checked by ReplyFileCheck) straight from a read-only
// mapping of it; returns "" or why it cannot.
std::string DecodeEvent(BorrowedFd fd, uint32_t size, Context& context) {
    const ScopedMapping mapping = ScopedMapping::Map(fd, size, PROT_READ);
    if (!mapping.Valid()) {
        return "mmap failed, errno " + std::to_string(errno);
    }
    const SetDestFunc read = ContextReader(context.Values());
    const std::vector<DeserializeItem> items{{ITEM_EVENT, ITEM_SIZE_ANY, nullptr, &read}};
    const ItemBufferStatus status = ItemBuffer::Read(items, static_cast<const uint8_t*>(mapping.Get()), size);
    return status.Ok() ? std::string() : ItemBuffer::Text(status, items);
}

}  // namespace

std::unique_ptr<SocketConnection> SocketConnection::Connect(const char* serviceName) {
    std::string path;
    if (!TransportConfig::SocketPath(serviceName, path)) {
        return nullptr;
    }
    const int timeoutMs = TransportConfig::TimeoutMs();
    UniqueFd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (!fd.Valid()) {
        TRANSPORT_LOGE("cannot create a socket, errno %d", errno);
        return nullptr;
    }
    if (!ConnectTo(fd, path, timeoutMs) || !TrustedServer(fd, path)) {
        return nullptr;
    }
    std::unique_ptr<SocketConnection> connection(
        new (std::nothrow) SocketConnection(std::move(fd), timeoutMs, TransportConfig::MaxReplyBytes()));
    if (connection == nullptr) {
        TRANSPORT_LOGE("no memory for a request object");
        return nullptr;
    }
    TRANSPORT_LOGI("connected to [%s]", path.c_str());
    return connection;
}

SocketConnection::SocketConnection(UniqueFd socket, int timeoutMs, uint32_t maxReplyBytes)
    : socket_(std::move(socket)), timeoutMs_(timeoutMs), maxReplyBytes_(maxReplyBytes) {}

SocketConnection::~SocketConnection() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closing_ = true;
        replied_.notify_all();
    }
    // Wakes the reader with an end of stream; the server sees the same and releases our services.
    shutdown(socket_.Get(), SHUT_RDWR);
    if (reader_.joinable()) {
        reader_.join();
    }
    events_.Stop();
}

bool SocketConnection::StartReader() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (reader_.joinable() || closing_) {
        return true;
    }
    try {
        reader_ = std::thread(&SocketConnection::ReadLoop, this);
    } catch (const std::system_error&) {
        TRANSPORT_LOGE("cannot start the reader thread");
        return false;
    }
    return true;
}

int SocketConnection::Execute(int flags, int clientCode, int command, const std::vector<RpcHandle>& inputs,
                              std::vector<RpcHandle>& outputs) {
    const auto start = Clock::now();
    WireMessage request;
    std::vector<WireHandle> handles;
    if (!BuildRequest(flags, clientCode, command, inputs, request, handles)) {
        TRANSPORT_LOGE("command %d refused: %zu handles, a negative descriptor or too many", command,
                       inputs.size());
        return TRANSPORT_E_BAD_ARGUMENT;
    }
    PendingReply pending;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (brokenStatus_ != 0) {
            TRANSPORT_LOGE("command %d refused: connection is down", command);
            return brokenStatus_;
        }
        request.sequence = ++nextSequence_;
        pending_[request.sequence] = &pending;
    }
    const WireStatus sent = WireChannel::SendWithHandles(socket_.Get(), request, handles, timeoutMs_);
    if (sent != WireStatus::OK) {
        std::lock_guard<std::mutex> lock(mutex_);
        pending_.erase(request.sequence);
        TRANSPORT_LOGE("command %d not sent: %s", command, wire::WireStatusText(sent));
        return SendFailure(sent);
    }
    const int status = Await(request.sequence, pending, start);
    if (status == TRANSPORT_E_TIMEOUT) {
        Cancel(request.sequence);
    }
    if (status != 0) {
        TRANSPORT_LOGE("command %d failed with %d", command, status);
        return status;
    }
    return AdoptReply(pending.reply, outputs);
}

// Until its reply is in, the caller either reads the socket itself (when nobody else does) or
// waits for the reader to hand the reply over.
int SocketConnection::Await(uint64_t sequence, PendingReply& pending, Clock::time_point start) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (pending.done) {
            return pending.status;
        }
        const int remaining = timeoutMs_ - ElapsedMs(start);
        if (remaining <= 0) {
            pending_.erase(sequence);
            return TRANSPORT_E_TIMEOUT;
        }
        if (reading_) {
            replied_.wait_for(lock, std::chrono::milliseconds(remaining));
            continue;
        }
        ReaderRole role(lock, reading_, replied_);
        ReadOne(remaining);
    }
}

// Tells the server that nobody waits for the reply of `sequence` any more, so that its engine can
// stop early. Never waits: when the socket has no room (or is gone), the cancel is not sent and
// the server simply runs the command to its end, as it would without one.
void SocketConnection::Cancel(uint64_t sequence) {
    WireMessage cancel;
    cancel.type = WireMessageType::CANCEL;
    cancel.sequence = sequence;
    const WireStatus sent = WireChannel::Send(socket_.Get(), cancel, {}, 0);
    if (sent != WireStatus::OK) {
        TRANSPORT_LOGE("cancel of request %llu not sent: %s", static_cast<unsigned long long>(sequence),
                       wire::WireStatusText(sent));
    }
}

// Replies reach their caller only once AcceptableReply passed them.
int SocketConnection::AdoptReply(WireMessage& reply, std::vector<RpcHandle>& outputs) {
    if (reply.status != 0) {
        return reply.status;
    }
    for (size_t i = 0; i < reply.HandleCount(); ++i) {
        const uint32_t size = reply.Handle(i).size;
        outputs.push_back(RpcHandle{reply.fds[i].Release(), size});
    }
    return 0;
}

int SocketConnection::SetListener(const std::shared_ptr<IRPCListener>& listener) {
    if (!events_.SetListener(listener)) {
        return TRANSPORT_E_NO_MEMORY;
    }
    if (listener != nullptr && !StartReader()) {
        events_.SetListener(nullptr);  // the first listener: without a reader it is not set
        return TRANSPORT_E_NO_MEMORY;
    }
    return 0;
}

void SocketConnection::UnsetListener() {
    events_.SetListener(nullptr);
}

// Once a listener is set, events may come while no call waits: this thread then stays the reader
// for the life of the connection, and callers wait for it to hand their replies over.
void SocketConnection::ReadLoop() {
    std::unique_lock<std::mutex> lock(mutex_);
    replied_.wait(lock, [this] { return closing_ || brokenStatus_ != 0 || !reading_; });
    if (closing_ || brokenStatus_ != 0) {
        return;
    }
    ReaderRole role(lock, reading_, replied_);
    while (ReadOne(-1)) {
    }
}

// Reads one message and delivers it; false once the connection is unusable (every waiting call
// has then failed). Nothing arriving within timeoutMs is not a failure.
bool SocketConnection::ReadOne(int timeoutMs) {
    WireMessage message;
    const WireStatus status = WireChannel::Receive(socket_.Get(), message, timeoutMs);
    if (status == WireStatus::AGAIN && timeoutMs >= 0) {
        return true;
    }
    if (status == WireStatus::OK && message.type == WireMessageType::REPLY) {
        if (!AcceptableReply(message)) {
            Drop(TRANSPORT_E_PROTOCOL, "unacceptable reply");
            return false;
        }
        OnReply(message);
        return true;
    }
    if (status == WireStatus::OK && message.type == WireMessageType::EVENT) {
        OnEvent(message);
        return true;
    }
    const bool gone = status == WireStatus::CLOSED || status == WireStatus::IO_ERROR;
    Drop(gone ? TRANSPORT_E_DISCONNECTED : TRANSPORT_E_PROTOCOL,
         status == WireStatus::OK ? "unexpected message" : wire::WireStatusText(status));
    return false;
}

// A server's failure statuses start at 2: 1 is the library's own code and negatives are ours. A
// success hands its files to the caller, who maps them: each must pass ReplyFileCheck, and all of
// them together stay within the reply size limit.
bool SocketConnection::AcceptableReply(const WireMessage& reply) const {
    if (reply.status != 0) {
        if (reply.status < 2) {
            TRANSPORT_LOGE("reply %llu carries status %d, which no server sends",
                           static_cast<unsigned long long>(reply.sequence), reply.status);
            return false;
        }
        return true;
    }
    uint64_t total = 0;
    for (size_t i = 0; i < reply.HandleCount(); ++i) {
        const WireHandle file = reply.Handle(i);
        total += file.size;
        const ReplyFileFault fault = total > maxReplyBytes_
                                         ? ReplyFileFault::TOO_LARGE
                                         : ReplyFileCheck::Check(file.fd.Get(), file.size, maxReplyBytes_);
        if (fault != ReplyFileFault::NONE) {
            TRANSPORT_LOGE("reply handle %zu of %u bytes refused: %s (limit %u bytes)", i, file.size,
                           ReplyFileCheck::Text(fault), maxReplyBytes_);
            return false;
        }
    }
    return true;
}

void SocketConnection::OnReply(WireMessage& reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = pending_.find(reply.sequence);
    if (it == pending_.end()) {
        return;  // its caller gave up; dropping the message closes its descriptors
    }
    it->second->reply = std::move(reply);
    it->second->done = true;
    pending_.erase(it);
    replied_.notify_all();
}

void SocketConnection::OnEvent(WireMessage& event) {
    const auto id = static_cast<unsigned long long>(event.serviceId);
    if (event.fds.size() != 1) {
        TRANSPORT_LOGE("malformed event of service %llu dropped: %zu handles", id, event.fds.size());
        return;
    }
    const WireHandle file = event.Handle(0);
    const ReplyFileFault fault = ReplyFileCheck::Check(file.fd.Get(), file.size, maxReplyBytes_);
    if (fault != ReplyFileFault::NONE) {
        TRANSPORT_LOGE("malformed event of service %llu dropped: file of %u bytes %s", id, file.size,
                       ReplyFileCheck::Text(fault));
        return;
    }
    // Decoding takes time and memory that a full queue would throw away at once. A well-formed
    // event costs at least its file's bytes but the 12 outside its entries (item length, entry
    // count, tail).
    const uint32_t leastCost = file.size > 12 ? file.size - 12 : 0;
    if (!events_.HasRoomFor(leastCost)) {
        // A flood behind a stuck listener would write one line per event, each on this reader
        // thread under the log's lock: the 1st, 2nd, 4th, 8th ... drop of the process is logged.
        static std::atomic<uint64_t> drops{0};
        const uint64_t dropped = ++drops;
        if ((dropped & (dropped - 1)) == 0) {
            TRANSPORT_LOGE("event of service %llu dropped: queue full (%llu events dropped so far)", id,
                           static_cast<unsigned long long>(dropped));
        }
        return;
    }
    Context context;
    const std::string failure = DecodeEvent(file.fd, file.size, context);
    if (!failure.empty()) {
        TRANSPORT_LOGE("undecodable event of service %llu dropped: %s", id, failure.c_str());
        return;
    }
    events_.Post(event.serviceId, std::move(context));
}

// Ends the connection for good: every waiting call and every later one fails with `status` (the
// first reason wins), and the server sees the end of the stream.
void SocketConnection::Drop(int status, const char* why) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!closing_ && brokenStatus_ == 0) {
            TRANSPORT_LOGE("connection to the server lost: %s", why);
        }
        if (brokenStatus_ == 0) {
            brokenStatus_ = status;
        }
        for (auto& entry : pending_) {
            entry.second->status = brokenStatus_;
            entry.second->done = true;
        }
        pending_.clear();
        replied_.notify_all();
    }
    shutdown(socket_.Get(), SHUT_RDWR);
}

}  // namespace vuna::rpc
