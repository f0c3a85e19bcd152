// What the hostile-peer tests share: the engines their clients use, and requests built by hand.
#ifndef VUNA_TEST_HOSTILE_PEERS_H
#define VUNA_TEST_HOSTILE_PEERS_H

#include <cstring>
#include <string>
#include <vector>

#include "engine_contract.h"
#include "raw_client.h"
#include "raw_record.h"

namespace vuna::test {

inline const std::string PLUGIN = "libaiengine_plugin_echo.so";

// A plugin directory and the engine of it the test clients use.
struct EngineKind {
    std::string dir;
    std::string type;
    std::string plugin;
};
inline const EngineKind ECHO{SAMPLE_PLUGIN_DIR, "echo", PLUGIN};
// The test kit engine touches its tensors (it sums the inputs and fills the outputs).
inline const EngineKind TESTKIT{TESTKIT_PLUGIN_DIR, "testkit", "libaiengine_plugin_testkit.so"};

inline RawReply SendInit(RawClient& client, const EngineKind& engine = ECHO) {
    const uint64_t id = 0;
    const std::vector<uint8_t> cfg = ContextBytes(Context{});
    return client.CallItems(
        ENGINE_SERVICE_INIT,
        {{ITEM_SERVICE_ID, 8, &id, nullptr},
         {ITEM_SERVICE_TYPE, static_cast<uint32_t>(engine.type.size()), engine.type.data(), nullptr},
         {ITEM_DLL_PATH, static_cast<uint32_t>(engine.plugin.size()), engine.plugin.data(), nullptr},
         {ITEM_CONFIG, static_cast<uint32_t>(cfg.size()), cfg.data(), nullptr}});
}

// PROCESS with `fds` as inputs and, after them, `outputs` more descriptors of `fds` as outputs.
inline RawReply SendProcess(RawClient& client, uint64_t id, const std::vector<int>& fds,
                            const std::vector<uint32_t>& sizes, const Context& para = Context{{"k", "v"}},
                            uint32_t outputs = 0) {
    const FixedSizeInfo fixed{id, static_cast<uint32_t>(fds.size()) - outputs, outputs};
    const std::vector<uint8_t> bytes = ContextBytes(para);
    return client.CallItems(ENGINE_SERVICE_PROCESS,
                            {{ITEM_FIXED_SIZE_INFO, sizeof(fixed), &fixed, nullptr},
                             {ITEM_INPUT, static_cast<uint32_t>(bytes.size()), bytes.data(), nullptr}},
                            fds, sizes);
}

// PROCESS requests for service `id` with a 4 KiB inPara, one after another and no reply read,
// until this side's send buffer is full too (a send finds no room for 200 ms) or `limit` were
// sent; the server's replies then wait for room that never comes. Returns how many were sent.
inline int SendProcessesWithoutReading(RawClient& client, uint64_t id, int limit = 5000) {
    const FixedSizeInfo fixed{id, 0, 0};
    const std::vector<uint8_t> para = ContextBytes(Context{{"k", std::string(4096, 'v')}});
    const std::vector<uint8_t> bytes =
        ItemBytes({{ITEM_FIXED_SIZE_INFO, sizeof(fixed), &fixed, nullptr},
                   {ITEM_INPUT, static_cast<uint32_t>(para.size()), para.data(), nullptr}});
    UniqueFd file = MakeRawFile(bytes);
    int sent = 0;
    for (; sent < limit; ++sent) {
        wire::WireMessage request;
        request.sequence = client.TakeSequence();
        request.command = ENGINE_SERVICE_PROCESS;
        request.sizes = {static_cast<uint32_t>(bytes.size())};
        if (wire::WireChannel::Send(client.Socket(), request, {file.Get()}, 200) != wire::WireStatus::OK) {
            break;
        }
    }
    return sent;
}

// Sends `record` with `fds` attached, raw.
inline bool SendRecord(int socket, const std::vector<uint8_t>& record, const std::vector<int>& fds) {
    return vuna::test::SendRawRecord(socket, record, fds) == static_cast<ssize_t>(record.size());
}

inline std::vector<uint8_t> Header(uint32_t handleCount, uint64_t sequence) {
    RawWireHeader header;
    header.sequence = sequence;
    header.command = ENGINE_SERVICE_DEINIT;
    header.handleCount = handleCount;
    return header.Bytes();
}

}  // namespace vuna::test

#endif
