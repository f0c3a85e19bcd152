// Names and sizes both ends of the iceoryx ping-pong agree on.
#ifndef VUNA_BENCH_PEERS_ICEORYX_SERVICE_H
#define VUNA_BENCH_PEERS_ICEORYX_SERVICE_H

#include <cstdint>
#include <string>

#include "iceoryx_posh/capro/service_description.hpp"
#include "iceoryx_posh/iceoryx_posh_types.hpp"

namespace vuna::bench::peers {

// A reply carries its PongHeader in the first REPLY_DATA_OFFSET bytes, then the scale_add result.
constexpr uint32_t REPLY_DATA_OFFSET = 64;
constexpr uint32_t REPLY_ALIGNMENT = 64;
constexpr uint64_t QUEUE_CAPACITY = 2;

class IceoryxService {
public:
    IceoryxService() = delete;

    // ("VunaPeers", mode, event): mode keeps a blocking and a polling pair apart.
    static iox::capro::ServiceDescription Describe(const std::string& mode, const char* event) {
        return iox::capro::ServiceDescription(iox::capro::IdString_t("VunaPeers"),
                                              iox::capro::IdString_t(iox::cxx::TruncateToCapacity, mode),
                                              iox::capro::IdString_t(iox::cxx::TruncateToCapacity, event));
    }

    static iox::RuntimeName_t RuntimeName(const std::string& name) {
        return iox::RuntimeName_t(iox::cxx::TruncateToCapacity, name);
    }
};

}  // namespace vuna::bench::peers

#endif
