/*
 * The contract between the client library and the server, declared once and included by both:
 * the command codes, the names of the items each command carries, the size of a service id and
 * the fixed-size head of a PROCESS request.
 *
 *   INIT (1000)              "serviceId", "serviceType", "dllPath", "cfgPara" -> "serviceId"
 *   PROCESS (1001)           "fixedSizeInfo", "inPara", then one descriptor per tensor -> "outPara"
 *   DEINIT (1002)            "serviceId"
 *   REGISTER_LISTENER (1003) "serviceId", "serviceType", "dllPath" -> "serviceId"
 *   RELEASE (1004)           "serviceId"
 *   an event (server to client) "event": the engine's Context
 *
 * The item names are compatibility texts: a peer matches them byte for byte, so they are never
 * renamed. Every value travels in the host's byte order.
 */
#ifndef VUNA_ENGINE_CONTRACT_H
#define VUNA_ENGINE_CONTRACT_H

#include <cstddef>
#include <cstdint>

namespace vuna {

enum EngineServiceCommand : int32_t {
    ENGINE_SERVICE_INIT = 1000,
    ENGINE_SERVICE_PROCESS = 1001,
    ENGINE_SERVICE_DEINIT = 1002,
    ENGINE_SERVICE_REGISTER_LISTENER = 1003,
    ENGINE_SERVICE_RELEASE = 1004,
};

constexpr const char* ITEM_SERVICE_ID = "serviceId";
constexpr const char* ITEM_SERVICE_TYPE = "serviceType";
constexpr const char* ITEM_DLL_PATH = "dllPath";
constexpr const char* ITEM_CONFIG = "cfgPara";
constexpr const char* ITEM_FIXED_SIZE_INFO = "fixedSizeInfo";
constexpr const char* ITEM_INPUT = "inPara";
constexpr const char* ITEM_OUTPUT = "outPara";
constexpr const char* ITEM_EVENT = "event";

// A service id: 8 bytes, never 0 once the server assigned it.
constexpr uint32_t SERVICE_ID_SIZE = sizeof(uint64_t);

// The "fixedSizeInfo" item, exactly these 16 bytes with no padding. The counts are the lengths of
// the tensor lists as the caller passed them, even when fewer tensor descriptors follow. A reader
// copies the item's bytes into this record (never casts a pointer to it).
struct FixedSizeInfo {
    uint64_t serviceId;
    uint32_t inputCount;
    uint32_t outputCount;
};
static_assert(sizeof(FixedSizeInfo) == 16, "FixedSizeInfo travels as exactly 16 bytes");
static_assert(offsetof(FixedSizeInfo, serviceId) == 0 && offsetof(FixedSizeInfo, inputCount) == 8 &&
                  offsetof(FixedSizeInfo, outputCount) == 12,
              "FixedSizeInfo: id, then the input count, then the output count");

}  // namespace vuna

#endif
