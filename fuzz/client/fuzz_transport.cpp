// A transport library for the client fuzzer: every answer comes from the script the fuzzer set
// for the current input. Per Execute: a status byte (bit 7 set: status = bits 0-6, else 0), a
// reply handle count (b % 4), and per handle a 16-bit file length, a size mode (0: the file's
// length, 1: one byte more, 2: zero, 3: a 32-bit size follows) and the file's bytes. Per
// SetListener: one byte, bit 0 set making it fail. Reply files are sealed memfds, as the
// reference server sends.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "fuzz_input.h"
#include "rpc_request.h"

namespace {

using vuna::rpc::RpcHandle;

vuna::fuzz::FuzzInput g_script(nullptr, 0);
int g_lastStatus = 0;

int ReplyFile(const std::vector<uint8_t>& bytes) {
    const int fd = memfd_create("fuzz_reply", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd >= 0 && !bytes.empty() &&
        pwrite(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
        close(fd);
        return -1;
    }
    fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE);
    return fd;
}

class ScriptedRequest : public vuna::rpc::IRpcRequest {
public:
    int Execute(int, int, int, const std::vector<RpcHandle>&, std::vector<RpcHandle>& outputs) override {
        const uint8_t b = g_script.Byte();
        g_lastStatus = (b & 0x80) != 0 ? (b & 0x7F) : 0;
        for (int n = g_script.Byte() % 4; n > 0; --n) {
            const uint32_t length = g_script.U16() % 1024;
            const uint8_t mode = g_script.Byte() % 4;
            const uint32_t lie = mode == 3 ? g_script.U32() : 0;
            const std::vector<uint8_t> bytes = g_script.Bytes(length);
            const auto actual = static_cast<uint32_t>(bytes.size());
            const uint32_t size = mode == 0 ? actual : mode == 1 ? actual + 1 : mode == 2 ? 0 : lie;
            outputs.push_back(RpcHandle{ReplyFile(bytes), size});
        }
        return g_lastStatus;
    }
    int SetListener(int, const std::vector<RpcHandle>&,
                    const std::shared_ptr<vuna::rpc::IRPCListener>&) override {
        return (g_script.Byte() & 1) != 0 ? 7 : 0;
    }
    void UnsetListener(int) override {}
};

}  // namespace

extern "C" __attribute__((visibility("default"))) vuna::rpc::IRpcRequest*
CreateRpcRequestWithServiceNameAndType(const char*, int) {
    return new ScriptedRequest();
}

extern "C" __attribute__((visibility("default"))) void DestroyRpcRequest(vuna::rpc::IRpcRequest* request) {
    delete request;
}

// The script of the next commands; the bytes must stay valid until the next call.
extern "C" __attribute__((visibility("default"))) void FuzzTransport_SetScript(const uint8_t* data,
                                                                               size_t size) {
    g_script = vuna::fuzz::FuzzInput(data, size);
    g_lastStatus = 0;
}

// The status the latest Execute returned.
extern "C" __attribute__((visibility("default"))) int FuzzTransport_LastStatus() {
    return g_lastStatus;
}
