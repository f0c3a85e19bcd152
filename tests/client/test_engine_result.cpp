// Every result an operation can return has a name and a short text, and the names stand for the
// very codes the server and the transport use.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "ai_hidl_request_client.h"
#include "engine_result.h"
#include "server_status.h"
#include "vuna_version.h"

namespace vuna {
namespace {

// Compares a fixed table of result codes with the functions that turn a code into a name and a
// text. The table is read in two directions: the first test walks its rows and looks up each code,
// the second tries numbers that have no row and expects the fallback answers. Because of that a
// row left out is noticed as well as a wrong one. The last test is independent and compares the
// version macros with each other.
struct Named {
    int32_t code;
    int32_t layerCode;  // the same result as the layer that makes it declares it
    const char* name;
};

// A new result code needs a row here, or the number scan further down finds a name it does not
// expect. ENGINE_E_CLIENT is compared with a plain 1, while the other rows take the second value
// from a server or transport constant.
const Named ALL[] = {
    {ENGINE_OK, aiengine::SERVER_OK, "ENGINE_OK"},
    {ENGINE_E_CLIENT, 1, "ENGINE_E_CLIENT"},
    {ENGINE_E_SERVER_BAD_MESSAGE, aiengine::SERVER_E_BAD_MESSAGE, "ENGINE_E_SERVER_BAD_MESSAGE"},
    {ENGINE_E_SERVER_UNKNOWN_COMMAND, aiengine::SERVER_E_UNKNOWN_COMMAND, "ENGINE_E_SERVER_UNKNOWN_COMMAND"},
    {ENGINE_E_SERVER_BAD_HANDLES, aiengine::SERVER_E_BAD_HANDLES, "ENGINE_E_SERVER_BAD_HANDLES"},
    {ENGINE_E_SERVER_BAD_REQUEST, aiengine::SERVER_E_BAD_REQUEST, "ENGINE_E_SERVER_BAD_REQUEST"},
    {ENGINE_E_SERVER_UNKNOWN_SERVICE, aiengine::SERVER_E_UNKNOWN_SERVICE, "ENGINE_E_SERVER_UNKNOWN_SERVICE"},
    {ENGINE_E_SERVER_PLUGIN_REFUSED, aiengine::SERVER_E_PLUGIN_REFUSED, "ENGINE_E_SERVER_PLUGIN_REFUSED"},
    {ENGINE_E_SERVER_NO_ENGINE, aiengine::SERVER_E_NO_ENGINE, "ENGINE_E_SERVER_NO_ENGINE"},
    {ENGINE_E_SERVER_NOT_INITIALISED, aiengine::SERVER_E_NOT_INITIALISED, "ENGINE_E_SERVER_NOT_INITIALISED"},
    {ENGINE_E_SERVER_ENGINE_FAILED, aiengine::SERVER_E_ENGINE_FAILED, "ENGINE_E_SERVER_ENGINE_FAILED"},
    {ENGINE_E_SERVER_TENSOR_REFUSED, aiengine::SERVER_E_TENSOR_REFUSED, "ENGINE_E_SERVER_TENSOR_REFUSED"},
    {ENGINE_E_SERVER_LIMIT, aiengine::SERVER_E_LIMIT, "ENGINE_E_SERVER_LIMIT"},
    {ENGINE_E_SERVER_INTERNAL, aiengine::SERVER_E_INTERNAL, "ENGINE_E_SERVER_INTERNAL"},
    {ENGINE_E_TRANSPORT_BAD_ARGUMENT, rpc::TRANSPORT_E_BAD_ARGUMENT, "ENGINE_E_TRANSPORT_BAD_ARGUMENT"},
    {ENGINE_E_TRANSPORT_SEND, rpc::TRANSPORT_E_SEND, "ENGINE_E_TRANSPORT_SEND"},
    {ENGINE_E_TRANSPORT_DISCONNECTED, rpc::TRANSPORT_E_DISCONNECTED, "ENGINE_E_TRANSPORT_DISCONNECTED"},
    {ENGINE_E_TRANSPORT_TIMEOUT, rpc::TRANSPORT_E_TIMEOUT, "ENGINE_E_TRANSPORT_TIMEOUT"},
    {ENGINE_E_TRANSPORT_PROTOCOL, rpc::TRANSPORT_E_PROTOCOL, "ENGINE_E_TRANSPORT_PROTOCOL"},
    {ENGINE_E_TRANSPORT_NO_MEMORY, rpc::TRANSPORT_E_NO_MEMORY, "ENGINE_E_TRANSPORT_NO_MEMORY"},
    {ENGINE_E_TRANSPORT_FORKED, rpc::TRANSPORT_E_FORKED, "ENGINE_E_TRANSPORT_FORKED"},
};

TEST(EngineResultTest, EveryNamedCodeHasItsNameAndATextOfItsOwn) {
    // Lives across the whole loop, so insert reports false as soon as two codes share one text.
    std::set<std::string> texts;
    for (const Named& n : ALL) {
        SCOPED_TRACE(n.name);
        EXPECT_EQ(n.code, n.layerCode);
        EXPECT_STREQ(EngineResultName(n.code), n.name);
        const std::string text = EngineResultText(n.code);
        EXPECT_FALSE(text.empty());
        // Uniqueness alone would let a single code fall through to the fallback text, so that text
        // is ruled out by name.
        EXPECT_NE(text, "unknown result");
        EXPECT_TRUE(texts.insert(text).second) << "text shared with another code: " << text;
    }
}

TEST(EngineResultTest, OtherValuesAreUnknownAndNoNamedCodeIsMissingHere) {
    std::set<int32_t> listed;
    for (const Named& n : ALL) {
        listed.insert(n.code);
    }
    // INT32_MIN and INT32_MAX lie outside the scan below, and the other values are repeated here
    // because the scan does not look at the text.
    for (int32_t code : {-1, -100, -108, 14, 99, 1000, INT32_MIN, INT32_MAX}) {
        EXPECT_STREQ(EngineResultName(code), "ENGINE_E_UNKNOWN") << code;
        EXPECT_STREQ(EngineResultText(code), "unknown result") << code;
    }
    // A code added to the header without a row above shows here.
    for (int32_t code = -1000; code <= 1000; ++code) {
        if (listed.count(code) == 0) {
            EXPECT_STREQ(EngineResultName(code), "ENGINE_E_UNKNOWN") << code;
        }
    }
}

TEST(EngineResultTest, VersionMacrosSpellTheVersionString) {
    // Numbers 1, 2 and 3 must give "1.2.3"; to_string adds no leading zeros, so "1.02.3" would not
    // match.
    const std::string spelled = std::to_string(VUNA_VERSION_MAJOR) + "." +
                                std::to_string(VUNA_VERSION_MINOR) + "." + std::to_string(VUNA_VERSION_PATCH);
    EXPECT_EQ(spelled, VUNA_VERSION_STRING);
}

}  // namespace
}  // namespace vuna
