// Seeds for every fuzzer, made with the library's own encoders.
// Usage: vuna_make_seeds <corpus root>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "dedicated_serializer.h"
#include "engine_contract.h"
#include "seed_writer.h"
#include "serialize_util.h"
#include "unique_fd.h"
#include "wire_channel.h"

namespace {

using vuna::Context;
using vuna::DedicatedSerializer;
using vuna::SerializeItem;
using vuna::SerializeUtil;

std::string ItemBuffer(const std::vector<SerializeItem>& items) {
    std::string out(SerializeUtil::CalcSerializeDataSize(items), '\0');
    SerializeUtil::SerializeToBuffer(items, reinterpret_cast<uint8_t*>(&out[0]),
                                     static_cast<uint32_t>(out.size()));
    return out;
}

std::string ContextBytes(const Context& context) {
    std::string out(DedicatedSerializer::GetContextItemSize(context), '\0');
    DedicatedSerializer::WriteContextToBuffer(context, reinterpret_cast<uint8_t*>(&out[0]),
                                              static_cast<uint32_t>(out.size()));
    return out;
}

// A shape byte of the item-buffer fuzzer: kind in bits 0-1, fixed size in bits 3-7.
char Shape(int kind, uint32_t size) {
    return static_cast<char>(kind | (size << 3));
}

bool ItemBufferSeeds(const std::string& root) {
    vuna::fuzz::SeedWriter out(root, "fuzz_item_buffer");
    const uint64_t id = 5;
    const std::string type = "image";
    const Context cfg{{"mode", "fast"}, {"", "x"}};
    const std::string cfgBytes = ContextBytes(cfg);
    const std::string xyz = "xyz";
    bool ok = out.Write(std::string(1, '\0') + ItemBuffer({}));
    // The INIT request: serviceId (8), serviceType, dllPath, cfgPara (a Context).
    ok &= out.Write(
        std::string{4, Shape(0, 8), Shape(2, 0), Shape(2, 0), Shape(2, 0)} +
        ItemBuffer({{"serviceId", 8, &id, nullptr},
                    {"serviceType", static_cast<uint32_t>(type.size()), type.data(), nullptr},
                    {"dllPath", 0, "", nullptr},
                    {"cfgPara", static_cast<uint32_t>(cfgBytes.size()), cfgBytes.data(), nullptr}}));
    // Two items, the second empty, read with fixed sizes through a callable and into data.
    ok &= out.Write(std::string{2, Shape(1, 3), Shape(0, 0)} +
                    ItemBuffer({{"a", 3, xyz.data(), nullptr}, {"b", 0, xyz.data(), nullptr}}));
    return ok;
}

bool ContextSeeds(const std::string& root) {
    vuna::fuzz::SeedWriter out(root, "fuzz_context");
    bool ok = true;
    for (const Context& c :
         {Context{}, Context{{"a", "bc"}}, Context{{"B", ""}, {"a", "1"}, {"ab", std::string(2, '\0')}},
          Context{{"k", "new"}, {"zz", ""}}}) {
        ok &= out.Write(std::string(1, '\0') + ContextBytes(c));
    }
    // Encode direction: length-prefixed keys and values.
    ok &= out.Write(std::string("\x01\x01k\x03new\x00\x02zz", 10));
    return ok;
}

// One step of the server fuzzer: command, descriptor layout, request file kind (a sealed memfd),
// exact size, the item buffer; then per tensor a sealed memfd of `tensorLength` bytes.
std::string ServerStep(int command, const std::string& items, int tensors = 0, uint8_t tensorLength = 0) {
    std::string step{static_cast<char>(command - 1000),      static_cast<char>(tensors),          0, 0,
                     static_cast<char>(items.size() & 0xFF), static_cast<char>(items.size() >> 8)};
    step += items;
    for (int i = 0; i < tensors; ++i) {
        step += std::string{0, static_cast<char>(tensorLength), 0};
    }
    return step;
}

bool ServerSeeds(const std::string& root) {
    vuna::fuzz::SeedWriter out(root, "fuzz_server_request");
    const uint64_t fresh = 0;
    const uint64_t first = 1;  // stands for the id the first reply handed out
    const std::string type = "echo";
    const std::string dll = "libaiengine_plugin_echo.so";
    const std::string cfg = ContextBytes(Context{{"mode", "fast"}});
    const std::string in = ContextBytes(Context{{"k", "v"}, {"emitEvent", "e"}});
    const vuna::FixedSizeInfo fixed{first, 1, 0};
    const std::string init =
        ItemBuffer({{"serviceId", 8, &fresh, nullptr},
                    {"serviceType", 4, type.data(), nullptr},
                    {"dllPath", static_cast<uint32_t>(dll.size()), dll.data(), nullptr},
                    {"cfgPara", static_cast<uint32_t>(cfg.size()), cfg.data(), nullptr}});
    const std::string listen =
        ItemBuffer({{"serviceId", 8, &fresh, nullptr},
                    {"serviceType", 4, type.data(), nullptr},
                    {"dllPath", static_cast<uint32_t>(dll.size()), dll.data(), nullptr}});
    const std::string process =
        ItemBuffer({{"fixedSizeInfo", sizeof(fixed), &fixed, nullptr},
                    {"inPara", static_cast<uint32_t>(in.size()), in.data(), nullptr}});
    const std::string id = ItemBuffer({{"serviceId", 8, &first, nullptr}});
    bool ok = out.Write(ServerStep(1000, init) + ServerStep(1001, process, 1, 2) + ServerStep(1002, id) +
                        ServerStep(1004, id));
    ok &= out.Write(ServerStep(1003, listen) + ServerStep(1000, init) + ServerStep(1001, process, 1, 1));
    ok &= out.Write(ServerStep(1000, init) + ServerStep(1004, id) + ServerStep(1001, process, 1, 2));
    return ok;
}

// The record WireChannel::Send puts on the socket for `message`, taken back raw.
std::string WireRecord(const vuna::wire::WireMessage& message, const std::vector<int>& fds) {
    vuna::FdPair pair = vuna::SocketPair(SOCK_SEQPACKET);
    if (!pair.first.Valid()) {
        return std::string();
    }
    std::string record(1024, '\0');
    ssize_t n = -1;
    if (vuna::wire::WireChannel::Send(pair.first.Get(), message, fds, 1000) == vuna::wire::WireStatus::OK) {
        n = recv(pair.second.Get(), &record[0], record.size(),
                 0);  // any descriptors are closed with the socket
    }
    record.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return record;
}

bool WireSeeds(const std::string& root) {
    vuna::fuzz::SeedWriter out(root, "fuzz_wire_frame");
    vuna::wire::WireMessage request;
    request.sequence = 7;
    request.clientCode = 123;
    request.command = 1001;
    request.sizes = {27, 4096};
    vuna::wire::WireMessage reply;
    reply.type = vuna::wire::WireMessageType::REPLY;
    reply.sequence = 7;
    reply.sizes = {19};
    vuna::wire::WireMessage event;
    event.type = vuna::wire::WireMessageType::EVENT;
    event.serviceId = 3;
    bool ok = out.Write(std::string{2, 0} + WireRecord(request, {0, 0}));
    ok &= out.Write(std::string{1, 0} + WireRecord(reply, {0}));
    ok &= out.Write(std::string{0, 0} + WireRecord(event, {}));
    vuna::wire::WireMessage cancel;
    cancel.type = vuna::wire::WireMessageType::CANCEL;
    cancel.sequence = 7;
    ok &= out.Write(std::string{0, 0} + WireRecord(cancel, {}));
    return ok;
}

// One scripted answer of the client fuzzer's transport: status 0 and the files given, each with
// its exact length as the handle size.
std::string Answer(const std::vector<std::string>& files) {
    std::string out{0, static_cast<char>(files.size())};
    for (const std::string& file : files) {
        out +=
            std::string{static_cast<char>(file.size() & 0xFF), static_cast<char>(file.size() >> 8), 0} + file;
    }
    return out;
}

bool ClientSeeds(const std::string& root) {
    vuna::fuzz::SeedWriter out(root, "fuzz_client_reply");
    const uint64_t id = 9;
    const std::string idReply = ItemBuffer({{"serviceId", 8, &id, nullptr}});
    const std::string ctx = ContextBytes(Context{{"k", "new"}, {"out", std::string(3, '\0')}});
    const std::string outReply =
        ItemBuffer({{"outPara", static_cast<uint32_t>(ctx.size()), ctx.data(), nullptr}});
    // RegisterListener, Init, Process, Deinit, Process, then RELEASE from the destructor.
    bool ok = out.Write(std::string{0x1F, 0} + Answer({idReply}) + Answer({}) + Answer({outReply}) +
                        Answer({outReply}) + Answer({}) + Answer({}));
    // Init, Process, RELEASE.
    ok &= out.Write(std::string{0x06} + Answer({idReply}) + Answer({outReply}) + Answer({}));
    return ok;
}

// One record of the transport fuzzer's fake server: descriptor count, length, bytes, then the
// contents of each descriptor.
std::string TransportRecord(const std::string& record, const std::vector<std::string>& files) {
    std::string out{static_cast<char>(files.size()), static_cast<char>(record.size() & 0xFF),
                    static_cast<char>(record.size() >> 8)};
    out += record;
    for (const std::string& file : files) {
        out += static_cast<char>(file.size()) + file;
    }
    return out;
}

bool TransportSeeds(const std::string& root) {
    vuna::fuzz::SeedWriter out(root, "fuzz_transport_reply");
    const uint64_t id = 4;
    const std::string idReply = ItemBuffer({{"serviceId", 8, &id, nullptr}});
    const std::string ctx = ContextBytes(Context{{"event", "done"}});
    const std::string eventFile =
        ItemBuffer({{"event", static_cast<uint32_t>(ctx.size()), ctx.data(), nullptr}});
    vuna::wire::WireMessage reply;
    reply.type = vuna::wire::WireMessageType::REPLY;
    reply.sizes = {static_cast<uint32_t>(idReply.size())};
    vuna::wire::WireMessage event;
    event.type = vuna::wire::WireMessageType::EVENT;
    event.serviceId = id;
    event.sizes = {static_cast<uint32_t>(eventFile.size())};
    vuna::wire::WireMessage refused;
    refused.type = vuna::wire::WireMessageType::REPLY;
    refused.status = 5;
    // Descriptors are placeholders while the record is made; the fuzzer attaches its own.
    bool ok = out.Write(std::string(1, 0) + TransportRecord(WireRecord(reply, {0}), {idReply}));
    ok &= out.Write(std::string(1, '\x80') + TransportRecord(WireRecord(reply, {0}), {idReply}));
    ok &= out.Write(std::string(1, '\x81') + TransportRecord(WireRecord(event, {0}), {eventFile}) +
                    TransportRecord(WireRecord(reply, {0}), {idReply}));
    ok &= out.Write(std::string(1, 0) + TransportRecord(WireRecord(refused, {}), {}));
    return ok;
}

}  // namespace

// The vision engine's calls: kind, interpolation, raw flag, then batch, height, width, format and
// size adjustment of the input and the output image (each byte as fuzz_vision_process reads it),
// and some pixels.
bool VisionSeeds(const std::string& root) {
    vuna::fuzz::SeedWriter out(root, "fuzz_vision_process");
    std::string pixels;
    for (int i = 0; i < 96; ++i) {
        pixels += static_cast<char>(i * 37 + 11);
    }
    bool ok = out.Write(std::string{0, 1, 0, 0, 7, 11, 7, 0, 0, 4, 6, 7, 0} + pixels);  // resize RGB down
    ok &= out.Write(std::string{0, 2, 0, 1, 9, 9, 3, 0, 1, 3, 4, 3, 0} + pixels);       // area, batch of 2
    ok &= out.Write(std::string{1, 0, 0, 0, 5, 7, 0, 0, 0, 5, 7, 7, 0} + pixels);       // NV12 to RGB
    ok &= out.Write(std::string{1, 0, 0, 1, 3, 5, 5, 0, 1, 3, 5, 2, 0} + pixels);       // YUYV to gray
    ok &= out.Write(std::string{1, 0, 0, 0, 2, 2, 6, 0, 0, 2, 2, 7, 0} + pixels);       // ARGB to RGB
    return ok;
}

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus root>\n", argv[0]);
        return 2;
    }
    const std::string root = argv[1];
    const bool ok = ItemBufferSeeds(root) && ContextSeeds(root) && ServerSeeds(root) && WireSeeds(root) &&
                    ClientSeeds(root) && TransportSeeds(root) && VisionSeeds(root);
    return ok ? 0 : 1;
}
