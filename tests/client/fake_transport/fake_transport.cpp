// A scriptable stand-in for the transport library: it records every call the client library makes
// and answers with queued results and reply files. See fake_transport_control.h.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fake_transport_control.h"
#include "rpc_request.h"

// Default visibility keeps the symbol in the dynamic symbol table even in a build that hides
// symbols, so dlsym can find it.
#define FAKE_EXPORT __attribute__((visibility("default")))

namespace {

using vuna::rpc::IRPCListener;
using vuna::rpc::RpcHandle;

// Word that must close every item buffer; DecodeItems compares it in host byte order.
constexpr uint32_t TAIL_MAGIC = 123456;

// One scripted reply, used up by one Execute. Its default value (result 0, no files) is what an
// Execute gets when nothing is queued.
struct Answer {
    int32_t result = 0;
    std::vector<std::pair<std::string, uint32_t>> files;  // bytes, claimed handle size
};

// What one Execute call was given, copied during the call because the client may close its
// descriptors as soon as the call returns.
struct ExecuteEntry {
    FakeExecuteRecord record{};
    std::vector<FakeHandleRecord> handles;
    std::string requestBytes;
    std::vector<std::string> items;
    // Descriptor numbers only: once handed out they belong to the caller and the fake does not
    // close them. A reply file that could not be made is stored as -1.
    std::vector<int32_t> replyFds;
};

struct State {
    // Recursive, so that code run under the lock, such as a listener's destructor during Reset,
    // can call back into the fake on the same thread.
    std::recursive_mutex mutex;
    bool factoryReturnsNull = false;
    int32_t listenerResult = 0;
    std::deque<Answer> answers;
    uint32_t creates = 0;
    uint32_t destroys = 0;
    uint32_t unsets = 0;
    std::string serviceName;
    int32_t requestType = 0;
    // A deque leaves existing elements in place on push_back, so pointers returned by RequestBytes
    // and Item survive later Executes. A vector would move the entries when it grows.
    std::deque<ExecuteEntry> executes;
    std::deque<FakeSetListenerRecord> setListeners;
    // Shared owners, parallel to setListeners by index; each adds one to the listener's use count
    // until Reset.
    std::deque<std::shared_ptr<IRPCListener>> listeners;
};

State& TheState() {
    static State state;
    return state;
}

// Copies with memcpy because items may start at unaligned positions. The caller must make sure
// that four bytes are left at pos.
uint32_t Word(const std::string& bytes, size_t pos) {
    uint32_t value = 0;
    std::memcpy(&value, bytes.data() + pos, sizeof(value));
    return value;
}

// Splits an item buffer into its items; false unless it ends exactly with the tail magic.
bool DecodeItems(const std::string& bytes, std::vector<std::string>& items) {
    size_t pos = 0;
    // Four bytes are held back for the tail. One 8-byte item makes 4 + 8 + 4 = 16 bytes: the pass
    // moves pos to 4, then 12, and the four bytes left end the loop. pos cannot pass the end, so
    // the subtraction does not wrap.
    while (bytes.size() - pos > 4) {
        // Held in 64 bits so that length + 4 cannot wrap; in 32 bits a length of 0xFFFFFFFE would
        // give 2 and pass the check.
        const uint64_t length = Word(bytes, pos);
        pos += 4;
        if (length + 4 > bytes.size() - pos) {
            return false;
        }
        items.push_back(bytes.substr(pos, length));
        pos += length;
    }
    // The size test comes first and keeps Word from reading past a buffer shorter than four bytes.
    return bytes.size() - pos == 4 && Word(bytes, pos) == TAIL_MAGIC;
}

FakeHandleRecord InspectHandle(const RpcHandle& handle) {
    FakeHandleRecord record{};
    record.fd = handle.fd;
    record.size = handle.size;
    // F_GETFD fails on a descriptor that is not open; the record then keeps zeros for the file's
    // identity and size.
    const int flags = fcntl(handle.fd, F_GETFD);
    record.open = flags != -1;
    record.closeOnExec = flags != -1 && (flags & FD_CLOEXEC) != 0;
    struct stat st {};
    // Device and inode identify the file behind the descriptor, so a test can recognise a
    // duplicate that has another number.
    if (record.open && fstat(handle.fd, &st) == 0) {
        record.device = st.st_dev;
        record.inode = st.st_ino;
        record.fileSize = static_cast<uint64_t>(st.st_size);
    }
    return record;
}

std::string ReadFile(const RpcHandle& handle) {
    // Reads up to the claimed size, then shrinks to what was there: a claim of 100 over a 16-byte
    // file gives 16 bytes, and a read error gives none. pread leaves the file offset, which
    // duplicates share, unmoved.
    std::string bytes(handle.size, '\0');
    const ssize_t got = pread(handle.fd, bytes.data(), bytes.size(), 0);
    bytes.resize(got < 0 ? 0 : static_cast<size_t>(got));
    return bytes;
}

// Returns -1 when the file cannot be made or filled. pwrite leaves the offset at 0, so a receiver
// that uses plain read starts at the first byte.
int32_t MakeReplyFile(const std::string& bytes) {
    const int fd = memfd_create("fake_reply", MFD_CLOEXEC);
    if (fd >= 0 && !bytes.empty() &&
        pwrite(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
        close(fd);
        return -1;
    }
    return fd;
}

ExecuteEntry RecordExecute(int flags, int clientCode, int command, const std::vector<RpcHandle>& inputs,
                           const std::vector<RpcHandle>& outputs) {
    ExecuteEntry entry;
    // Filled by position, so the order must match the fields of FakeExecuteRecord. The item count
    // stays -1 unless decoding succeeds below.
    entry.record = {flags,
                    clientCode,
                    command,
                    static_cast<uint32_t>(inputs.size()),
                    static_cast<uint32_t>(outputs.size()),
                    -1};
    for (const RpcHandle& handle : inputs) {
        entry.handles.push_back(InspectHandle(handle));
    }
    if (!inputs.empty()) {
        entry.requestBytes = ReadFile(inputs[0]);
        // Items decoded before a malformed spot stay in entry.items although itemCount remains -1.
        if (DecodeItems(entry.requestBytes, entry.items)) {
            entry.record.itemCount = static_cast<int32_t>(entry.items.size());
        }
    }
    return entry;
}

// Holds no data of its own: all requests share the one State, and so one answer queue and one call
// history.
class FakeRequest : public vuna::rpc::IRpcRequest {
public:
    int Execute(int flags, int clientCode, int command, const std::vector<RpcHandle>& inputs,
                std::vector<RpcHandle>& outputs) override {
        State& state = TheState();
        std::lock_guard<std::recursive_mutex> lock(state.mutex);
        // Must come before the reply handles are appended, or outputsAtCall would count them too.
        ExecuteEntry entry = RecordExecute(flags, clientCode, command, inputs, outputs);
        Answer answer;
        if (!state.answers.empty()) {
            answer = state.answers.front();
            state.answers.pop_front();
        }
        // Files are handed out whatever the result is, so a failing Execute can still leave the
        // client descriptors to close.
        for (const auto& file : answer.files) {
            const int32_t fd = MakeReplyFile(file.first);
            entry.replyFds.push_back(fd);
            outputs.push_back({fd, file.second});
        }
        state.executes.push_back(std::move(entry));
        return answer.result;
    }

    int SetListener(int clientCode, const std::vector<RpcHandle>& handles,
                    const std::shared_ptr<IRPCListener>& listener) override {
        State& state = TheState();
        std::lock_guard<std::recursive_mutex> lock(state.mutex);
        // The listener is recorded and kept even when the scripted result is a failure; a null one
        // is recorded as well.
        state.setListeners.push_back({clientCode, static_cast<uint32_t>(handles.size()), listener.get()});
        state.listeners.push_back(listener);
        return state.listenerResult;
    }

    // Counts the call and keeps the stored listeners, so use counts do not change here.
    void UnsetListener(int) override {
        std::lock_guard<std::recursive_mutex> lock(TheState().mutex);
        ++TheState().unsets;
    }
};

// ---- control table ----

void Reset() {
    // Ends the life of every pointer got from RequestBytes, Item or createServiceName. Requests
    // made earlier remain usable and count into the fresh state.
    State& state = TheState();
    std::lock_guard<std::recursive_mutex> lock(state.mutex);
    state.factoryReturnsNull = false;
    state.listenerResult = 0;
    state.answers.clear();
    state.creates = state.destroys = state.unsets = 0;
    state.serviceName.clear();
    state.requestType = 0;
    state.executes.clear();
    state.setListeners.clear();
    state.listeners.clear();
}

// Runs a small reader under the lock and returns its result by value. T is spelled out at the
// calls because a lambda's conversion to a function pointer takes no part in deduction.
template <typename T>
T Locked(T (*read)(State&)) {
    std::lock_guard<std::recursive_mutex> lock(TheState().mutex);
    return read(TheState());
}

void SetFactoryReturnsNull(int32_t value) {
    std::lock_guard<std::recursive_mutex> lock(TheState().mutex);
    TheState().factoryReturnsNull = value != 0;
}

void QueueExecute(int32_t result, const FakeReplyFile* files, uint32_t count) {
    // The bytes are copied, so the caller may free its buffers after the call. With count 0, files
    // is not read.
    Answer answer;
    answer.result = result;
    for (uint32_t i = 0; i < count; ++i) {
        answer.files.emplace_back(std::string(reinterpret_cast<const char*>(files[i].bytes), files[i].length),
                                  files[i].handleSize);
    }
    std::lock_guard<std::recursive_mutex> lock(TheState().mutex);
    TheState().answers.push_back(std::move(answer));
}

// Unlike a queued answer, this holds for every later SetListener until it is changed or reset.
void SetListenerResult(int32_t result) {
    std::lock_guard<std::recursive_mutex> lock(TheState().mutex);
    TheState().listenerResult = result;
}

// The caller must hold the lock. The entry stays valid until Reset.
const ExecuteEntry* EntryAt(uint32_t index) {
    State& state = TheState();
    return index < state.executes.size() ? &state.executes[index] : nullptr;
}

int32_t GetExecute(uint32_t index, FakeExecuteRecord* record) {
    std::lock_guard<std::recursive_mutex> lock(TheState().mutex);
    const ExecuteEntry* entry = EntryAt(index);
    if (entry == nullptr) {
        return -1;
    }
    *record = entry->record;
    return 0;
}

int32_t GetHandle(uint32_t index, uint32_t handle, FakeHandleRecord* record) {
    std::lock_guard<std::recursive_mutex> lock(TheState().mutex);
    const ExecuteEntry* entry = EntryAt(index);
    if (entry == nullptr || handle >= entry->handles.size()) {
        return -1;
    }
    *record = entry->handles[handle];
    return 0;
}

// The pointer leads into the stored entry and outlives the lock, up to the next Reset. An unknown
// index gives null and length 0.
const uint8_t* RequestBytes(uint32_t index, uint32_t* length) {
    std::lock_guard<std::recursive_mutex> lock(TheState().mutex);
    const ExecuteEntry* entry = EntryAt(index);
    *length = entry == nullptr ? 0 : static_cast<uint32_t>(entry->requestBytes.size());
    return entry == nullptr ? nullptr : reinterpret_cast<const uint8_t*>(entry->requestBytes.data());
}

const uint8_t* Item(uint32_t index, uint32_t item, uint32_t* length) {
    std::lock_guard<std::recursive_mutex> lock(TheState().mutex);
    const ExecuteEntry* entry = EntryAt(index);
    if (entry == nullptr || item >= entry->items.size()) {
        *length = 0;
        return nullptr;
    }
    *length = static_cast<uint32_t>(entry->items[item].size());
    return reinterpret_cast<const uint8_t*>(entry->items[item].data());
}

int32_t ReplyFd(uint32_t index, uint32_t reply) {
    std::lock_guard<std::recursive_mutex> lock(TheState().mutex);
    const ExecuteEntry* entry = EntryAt(index);
    // Tests walk the replies until they meet this -1.
    return entry == nullptr || reply >= entry->replyFds.size() ? -1 : entry->replyFds[reply];
}

int32_t GetSetListener(uint32_t index, FakeSetListenerRecord* record) {
    std::lock_guard<std::recursive_mutex> lock(TheState().mutex);
    if (index >= TheState().setListeners.size()) {
        return -1;
    }
    *record = TheState().setListeners[index];
    return 0;
}

// Includes the fake's own reference: a listener with one owner in the test counts 2. A null
// listener and an unknown index both give 0.
long ListenerUseCount(uint32_t index) {
    std::lock_guard<std::recursive_mutex> lock(TheState().mutex);
    return index < TheState().listeners.size() ? TheState().listeners[index].use_count() : 0;
}

// Filled by position, so the order must match FakeTransportControl. The service name pointer is
// good until the next factory call or Reset changes the string.
const FakeTransportControl CONTROL = {
    Reset,
    SetFactoryReturnsNull,
    QueueExecute,
    SetListenerResult,
    [] { return Locked<uint32_t>([](State& s) { return s.creates; }); },
    [] { return Locked<const char*>([](State& s) { return s.serviceName.c_str(); }); },
    [] { return Locked<int32_t>([](State& s) { return s.requestType; }); },
    [] { return Locked<uint32_t>([](State& s) { return s.destroys; }); },
    [] { return Locked<uint32_t>([](State& s) { return s.unsets; }); },
    [] { return Locked<uint32_t>([](State& s) { return static_cast<uint32_t>(s.executes.size()); }); },
    GetExecute,
    GetHandle,
    RequestBytes,
    Item,
    ReplyFd,
    [] { return Locked<uint32_t>([](State& s) { return static_cast<uint32_t>(s.setListeners.size()); }); },
    GetSetListener,
    ListenerUseCount,
};

}  // namespace

extern "C" {

#ifndef FAKE_TRANSPORT_WITHOUT_FACTORY
// The call is counted and its arguments kept even when null is returned. A null name is stored as
// "(null)", since std::string cannot be built from a null pointer.
FAKE_EXPORT vuna::rpc::IRpcRequest* CreateRpcRequestWithServiceNameAndType(const char* serviceName,
                                                                           int requestType) {
    State& state = TheState();
    std::lock_guard<std::recursive_mutex> lock(state.mutex);
    ++state.creates;
    state.serviceName = serviceName != nullptr ? serviceName : "(null)";
    state.requestType = requestType;
    return state.factoryReturnsNull ? nullptr : new FakeRequest();
}
#endif

// Counts null requests too. The delete runs after the lock is released.
FAKE_EXPORT void DestroyRpcRequest(vuna::rpc::IRpcRequest* request) {
    {
        std::lock_guard<std::recursive_mutex> lock(TheState().mutex);
        ++TheState().destroys;
    }
    delete request;
}

FAKE_EXPORT const FakeTransportControl* FakeTransport_Control(void) {
    return &CONTROL;
}

}  // extern "C"
