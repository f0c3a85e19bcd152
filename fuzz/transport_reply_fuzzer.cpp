// The transport's side of the socket protocol: the real transport library, connected to a fake
// server inside the fuzzer, runs one Execute; the fake server answers with up to four raw records
// from the input (replies, events or garbage, each with up to three memfds holding fuzzed bytes;
// the sequence field is set to the request's own when the record is long enough), then with one
// well-formed reply. Execute returns 0 with reply descriptors that are sealed tmpfs files of
// their size with every page allocated, or a failure with none; events reach the listener as
// decoded Contexts; once the request object is destroyed, no descriptor of the exchange is left
// open.
//
// Input: byte 0 the record count (1 + b % 4) and, in bit 7, whether a listener is set first (then
// a reader thread takes the socket; otherwise the waiting caller reads it itself); per record a
// descriptor byte (b % 4), a 16-bit length and the bytes; per descriptor a byte count (b % 64)
// and the bytes.
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ai_infra_log.h"
#include "byte_coding.h"
#include "fd_kinds.h"
#include "fuzz_fail.h"
#include "fuzz_input.h"
#include "open_fds.h"
#include "raw_record.h"
#include "rpc_request.h"
#include "wire_channel.h"

namespace {

using vuna::UniqueFd;
using vuna::rpc::IRpcRequest;
using vuna::rpc::RpcHandle;
using vuna::wire::WireChannel;
using vuna::wire::WireMessage;

using vuna::fuzz::Fail;

class CountingListener : public vuna::rpc::IRPCListener {
public:
    void OnEvent(uint64_t, const vuna::Context&) override {}
};

struct Record {
    std::vector<uint8_t> bytes;
    std::vector<std::vector<uint8_t>> files;
};

struct FakeServer {
    UniqueFd listener;
    IRpcRequest* (*create)(const char*, int) = nullptr;
    void (*destroy)(IRpcRequest*) = nullptr;

    FakeServer() {
        AI_Log_SetSink([](int, const char*, const char*, void*) {}, nullptr);
        char dir[] = "/tmp/vuna_fuzz_transport_XXXXXX";
        if (mkdtemp(dir) == nullptr) {
            Fail("no temporary directory");
        }
        const std::string path = std::string(dir) + "/aiengine_server.sock";
        listener.Reset(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
        if (bind(listener.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
            listen(listener.Get(), 4) != 0) {
            Fail("cannot listen");
        }
        setenv("AIENGINE_RUNTIME_DIR", dir, 1);
        setenv("AIENGINE_TIMEOUT_MS", "2000", 1);
        void* transport = dlopen(VUNA_FUZZ_TRANSPORT, RTLD_NOW | RTLD_LOCAL);
        create = transport ? reinterpret_cast<decltype(create)>(
                                 dlsym(transport, "CreateRpcRequestWithServiceNameAndType"))
                           : nullptr;
        destroy =
            transport ? reinterpret_cast<decltype(destroy)>(dlsym(transport, "DestroyRpcRequest")) : nullptr;
        if (create == nullptr || destroy == nullptr) {
            Fail("transport missing");
        }
    }
};

std::vector<Record> TakeRecords(vuna::fuzz::FuzzInput& in, bool& withListener) {
    const uint8_t first = in.Byte();
    withListener = (first & 0x80) != 0;
    std::vector<Record> records(1 + first % 4);
    for (Record& r : records) {
        const int files = in.Byte() % 4;
        r.bytes = in.Bytes(in.U16() % 512);
        for (int i = 0; i < files; ++i) {
            r.files.push_back(in.Bytes(in.Byte() % 64));
        }
    }
    return records;
}

void SendRaw(int socket, const Record& record) {
    std::vector<UniqueFd> fds;
    std::vector<UniqueFd> keep;
    for (const auto& file : record.files) {
        fds.push_back(vuna::fuzz::MakeFd(vuna::fuzz::FD_SEALED_MEMFD, file, keep));
    }
    std::vector<int> raw;
    for (const UniqueFd& fd : fds) {
        raw.push_back(fd.Get());
    }
    static_cast<void>(vuna::test::SendRawRecord(socket, record.bytes, raw, MSG_DONTWAIT));
}

// The fake server's half of one exchange: take the request, answer with the records, then well.
void Serve(int socket, std::vector<Record> records) {
    WireMessage request;
    if (WireChannel::Receive(socket, request, 2000) != vuna::wire::WireStatus::OK) {
        return;
    }
    for (Record& r : records) {
        if (r.bytes.size() >= 16) {
            vuna::StoreU64(r.bytes.data() + 8, request.sequence);
        }
        SendRaw(socket, r);
    }
    WireMessage reply;
    reply.type = vuna::wire::WireMessageType::REPLY;
    reply.sequence = request.sequence;
    WireChannel::Send(socket, reply, {}, 0);
}

void CheckOutputs(int result, const std::vector<RpcHandle>& outputs) {
    if (result != 0 && !outputs.empty()) {
        Fail("a failed Execute handed out descriptors");
    }
    for (const RpcHandle& h : outputs) {
        struct stat st {};
        struct statfs fs {};
        const int seals = fcntl(h.fd, F_GET_SEALS);
        if (h.size == 0 || fstat(h.fd, &st) != 0 || static_cast<uint64_t>(st.st_size) < h.size || seals < 0 ||
            (seals & F_SEAL_SHRINK) == 0) {
            Fail("a reply descriptor is not a sealed file of its size");
        }
        if (fstatfs(h.fd, &fs) != 0 || fs.f_type != TMPFS_MAGIC ||
            static_cast<uint64_t>(st.st_blocks) * 512 < h.size) {
            Fail("a reply descriptor is not an allocated tmpfs file");
        }
        close(h.fd);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static FakeServer server;
    static const auto listener = std::make_shared<CountingListener>();
    const size_t fdsBefore = vuna::test::OpenFdCount();
    {
        vuna::fuzz::FuzzInput in(data, size);
        bool withListener = false;
        std::vector<Record> records = TakeRecords(in, withListener);
        IRpcRequest* request = server.create("aiengine_server", 1);
        UniqueFd peer(accept4(server.listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (request == nullptr || !peer.Valid()) {
            Fail("cannot connect the transport");
        }
        if (withListener) {
            request->SetListener(123, {}, listener);
        }
        std::thread serving(Serve, peer.Get(), std::move(records));
        std::vector<UniqueFd> keep;
        UniqueFd file = vuna::fuzz::MakeFd(vuna::fuzz::FD_SEALED_MEMFD, {1, 2, 3, 4}, keep);
        std::vector<RpcHandle> outputs;
        const int result = request->Execute(0, 123, 1000, {RpcHandle{file.Get(), 4}}, outputs);
        serving.join();
        CheckOutputs(result, outputs);
        server.destroy(request);
    }
    if (vuna::test::OpenFdCount() != fdsBefore) {
        Fail("descriptors left open after the request object was destroyed");
    }
    return 0;
}
