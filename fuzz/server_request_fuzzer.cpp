// The server's request handling, in-process: up to four commands against one connection's
// command handler, each with a fuzzed item buffer, a fuzzed request descriptor and fuzzed tensor
// descriptors of every kind. Service ids 0 to 3 in the first item stand for the ids the earlier
// INIT / REGISTER_LISTENER replies of the same input handed out, so that later commands reach live
// services. After each command: a refused command carries no file, an accepted one a sealed
// file that holds its size and decodes; after the input nothing the handler was given stays open.
//
// Step layout: command (1000 + b % 6), descriptor byte (bit 7: send none; bits 0-1: extra
// tensors), request descriptor kind, size lie flag (bit 0: a 16-bit claimed size follows),
// 16-bit item buffer length and bytes; per tensor: kind, length / 8, lie flag (+ 16-bit size). A
// tensor kind byte with bit 7 set passes again a memfd tensor of an earlier step instead (its length
// byte picks which), so the connection's kept mappings are found, outgrown and dropped; they must
// stay within the connection's bounds after every command and be gone after the last.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "ai_infra_log.h"
#include "byte_coding.h"
#include "command_handler.h"
#include "connection_channel.h"
#include "dedicated_serializer.h"
#include "fd_kinds.h"
#include "fuzz_fail.h"
#include "fuzz_input.h"
#include "open_fds.h"
#include "plugin_registry.h"

namespace {

using vuna::UniqueFd;
using vuna::fuzz::FdKind;
using vuna::fuzz::FuzzInput;
using vuna::wire::WireMessage;

using vuna::fuzz::Fail;

void Quiet(int, const char*, const char*, void*) {}

struct Fixture {
    aiengine::ServerSettings settings;
    aiengine::PluginRegistry plugins{VUNA_FUZZ_PLUGIN_DIR, nullptr};
    Fixture() {
        AI_Log_SetSink(&Quiet, nullptr);
        settings.maxRequestBytes = 4096;
        settings.maxReplyBytes = 4096;
        settings.sendTimeoutMs = 0;
        settings.maxMappedBytes = 4096;  // small bounds, so that inputs reach them
        settings.maxMappedTensors = 3;
        if (!plugins.Open()) {
            Fail("plugin directory missing");
        }
    }
};

// Replaces a small service id in the first item (serviceId or fixedSizeInfo) by a live one.
void PatchServiceId(std::vector<uint8_t>& bytes, const std::vector<uint64_t>& ids) {
    if (bytes.size() < 12 || ids.empty()) {
        return;
    }
    const uint32_t length = vuna::LoadU32(bytes.data());
    const uint64_t id = vuna::LoadU64(bytes.data() + 4);
    if ((length == 8 || length == 16) && id >= 1 && id <= 4) {
        vuna::StoreU64(bytes.data() + 4, ids[(id - 1) % ids.size()]);
    }
}

uint32_t Claimed(FuzzInput& in, size_t actual) {
    return (in.Byte() & 1) != 0 ? in.U16() : static_cast<uint32_t>(actual);
}

// Memfd tensors of the input's earlier steps, still open, and their lengths.
struct Earlier {
    std::vector<UniqueFd> fds;
    std::vector<size_t> lengths;
};

WireMessage BuildRequest(FuzzInput& in, const std::vector<uint64_t>& ids, std::vector<UniqueFd>& keep,
                         Earlier& earlier) {
    WireMessage request;
    request.command = 1000 + in.Byte() % 6;
    const uint8_t layout = in.Byte();
    const auto fileKind = static_cast<FdKind>(in.Byte() % vuna::fuzz::FD_KIND_COUNT);
    const uint8_t lie = in.Byte();
    std::vector<uint8_t> bytes = in.Bytes(in.U16() % 2048);
    PatchServiceId(bytes, ids);
    if ((layout & 0x80) != 0) {
        return request;
    }
    request.fds.push_back(vuna::fuzz::MakeFd(fileKind, bytes, keep));
    request.sizes.push_back((lie & 1) != 0 ? in.U16() : static_cast<uint32_t>(bytes.size()));
    for (int i = 0; i < (layout & 3); ++i) {
        const uint8_t kindByte = in.Byte();
        const uint8_t lengthByte = in.Byte();
        if ((kindByte & 0x80) != 0 && !earlier.fds.empty()) {
            const size_t which = lengthByte % earlier.fds.size();
            request.fds.emplace_back(fcntl(earlier.fds[which].Get(), F_DUPFD_CLOEXEC, 0));
            request.sizes.push_back(Claimed(in, earlier.lengths[which]));
            continue;
        }
        const auto kind = static_cast<FdKind>(kindByte % vuna::fuzz::FD_KIND_COUNT);
        const std::vector<uint8_t> tensor(lengthByte * 8u, 0x5A);
        request.fds.push_back(vuna::fuzz::MakeFd(kind, tensor, keep));
        request.sizes.push_back(Claimed(in, tensor.size()));
        if (kind == vuna::fuzz::FD_SEALED_MEMFD || kind == vuna::fuzz::FD_MEMFD) {
            earlier.fds.emplace_back(fcntl(request.fds.back().Get(), F_DUPFD_CLOEXEC, 0));
            earlier.lengths.push_back(tensor.size());
        }
    }
    return request;
}

// An accepted command's file: sealed, as long as it claims, and a well-formed reply.
void CheckReply(const WireMessage& request, const aiengine::CommandReply& reply, std::vector<uint64_t>& ids) {
    if (reply.status != aiengine::SERVER_OK) {
        if (reply.file.Valid()) {
            Fail("a refused command carries a file");
        }
        return;
    }
    const bool withId = request.command == vuna::ENGINE_SERVICE_INIT ||
                        request.command == vuna::ENGINE_SERVICE_REGISTER_LISTENER;
    if (!withId && request.command != vuna::ENGINE_SERVICE_PROCESS) {
        return;
    }
    struct stat st {};
    if (!reply.file.Valid() || reply.size == 0 || fstat(reply.file.Get(), &st) != 0 ||
        static_cast<uint64_t>(st.st_size) < reply.size ||
        (fcntl(reply.file.Get(), F_GET_SEALS) & F_SEAL_SHRINK) == 0) {
        Fail("an accepted command's file is missing, unsealed or shorter than its size");
    }
    const vuna::rpc::RpcHandle handle{reply.file.Get(), reply.size};
    if (withId) {
        uint64_t id = 0;
        if (vuna::DedicatedSerializer::DeserializeFromHandle({{"serviceId", 8, &id, nullptr}}, handle) != 0 ||
            id == 0) {
            Fail("service id reply does not decode");
        }
        ids.push_back(id);
        return;
    }
    vuna::Context output;
    const vuna::SetDestFunc read = [&output](const uint8_t* src, uint32_t length) {
        return vuna::DedicatedSerializer::ReadContextFromBuffer(src, length, output);
    };
    if (vuna::DedicatedSerializer::DeserializeFromHandle({{"outPara", vuna::ITEM_SIZE_ANY, nullptr, &read}},
                                                         handle) != 0) {
        Fail("outPara reply does not decode");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Fixture fixture;
    const size_t fdsBefore = vuna::test::OpenFdCount();
    {
        vuna::FdPair pair = vuna::SocketPair(SOCK_SEQPACKET);
        if (!pair.first.Valid()) {
            return 0;
        }
        UniqueFd peer = std::move(pair.second);
        auto channel = std::make_shared<aiengine::ConnectionChannel>(std::move(pair.first), 0, 4096);
        aiengine::CommandHandler handler(fixture.settings, fixture.plugins, channel);
        FuzzInput in(data, size);
        std::vector<uint64_t> ids;
        Earlier earlier;
        for (int step = 0; step < 4 && !in.Empty(); ++step) {
            std::vector<UniqueFd> keep;
            const WireMessage request = BuildRequest(in, ids, keep, earlier);
            const aiengine::CommandReply reply = handler.Handle(request);
            CheckReply(request, reply, ids);
            if (handler.Mapper().KeptBytes() > fixture.settings.maxMappedBytes ||
                handler.Mapper().KeptEntries() > fixture.settings.maxMappedTensors) {
                Fail("kept tensor mappings beyond the connection's bounds");
            }
        }
        handler.ReleaseAll();
        if (handler.Mapper().KeptEntries() != 0 || handler.Mapper().KeptBytes() != 0) {
            Fail("tensor mappings kept after the connection's services were released");
        }
        channel->Close();
    }
    if (vuna::test::OpenFdCount() != fdsBefore) {
        Fail("descriptors left open after the connection's commands");
    }
    return 0;
}
