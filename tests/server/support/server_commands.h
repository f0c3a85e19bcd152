// The five commands as raw requests of the testkit plugin, for tests that drive aiengine_server
// over the wire.
#ifndef VUNA_TEST_SERVER_COMMANDS_H
#define VUNA_TEST_SERVER_COMMANDS_H

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine_contract.h"
#include "raw_client.h"

namespace vuna::test {

// Packs the arguments of a command into a request file and sends it through a RawClient, handing
// back the whole reply so a test can judge the wire result and the status apart. INIT and REGISTER
// share the three identity items, and INIT appends its configuration as a fourth. The items point
// at their callers' variables, which must stay alive until CallItems has copied them into the
// file.
constexpr const char* PLUGIN = "libaiengine_plugin_testkit.so";

inline std::vector<SerializeItem> IdentityItems(const uint64_t& id, const std::string& type,
                                                const std::string& dll) {
    return {{ITEM_SERVICE_ID, 8, &id, nullptr},
            {ITEM_SERVICE_TYPE, static_cast<uint32_t>(type.size()), type.data(), nullptr},
            {ITEM_DLL_PATH, static_cast<uint32_t>(dll.size()), dll.data(), nullptr}};
}

inline RawReply SendInit(RawClient& client, uint64_t id, const Context& config = {},
                         const std::string& dll = PLUGIN, const std::string& type = "testkit") {
    std::vector<uint8_t> cfg = ContextBytes(config);
    std::vector<SerializeItem> items = IdentityItems(id, type, dll);
    items.push_back({ITEM_CONFIG, static_cast<uint32_t>(cfg.size()), cfg.data(), nullptr});
    return client.CallItems(ENGINE_SERVICE_INIT, items);
}

inline RawReply SendRegister(RawClient& client, uint64_t id, const std::string& dll = PLUGIN) {
    // The temporary string made from "testkit" lives until this whole expression ends, so its item
    // still points at live bytes while CallItems serializes it.
    return client.CallItems(ENGINE_SERVICE_REGISTER_LISTENER, IdentityItems(id, "testkit", dll));
}

inline RawReply SendIdCommand(RawClient& client, int32_t command, uint64_t id) {
    return client.CallItems(command, {{ITEM_SERVICE_ID, 8, &id, nullptr}});
}

// PROCESS with `inputs` then `outputs` as tensor descriptors; counts as announced (default: real).
inline RawReply SendProcess(RawClient& client, uint64_t id, const Context& in, const std::vector<int>& fds,
                            const std::vector<uint32_t>& sizes, uint32_t inputCount, uint32_t outputCount) {
    // The counts are taken as given and not from fds.size(), so a test can announce 1 tensor and
    // send none.
    const FixedSizeInfo fixed{id, inputCount, outputCount};
    std::vector<uint8_t> para = ContextBytes(in);
    return client.CallItems(ENGINE_SERVICE_PROCESS,
                            {{ITEM_FIXED_SIZE_INFO, sizeof(fixed), &fixed, nullptr},
                             {ITEM_INPUT, static_cast<uint32_t>(para.size()), para.data(), nullptr}},
                            fds, sizes);
}

// A reply that cannot be read marks the test as failed but does not stop it.
inline Context OutPara(const RawReply& reply) {
    Context out;
    EXPECT_TRUE(ReadReplyContext(reply.message, ITEM_OUTPUT, out));
    return out;
}

}  // namespace vuna::test

#endif
