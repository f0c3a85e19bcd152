/*
 * Results the server sends back as a command's status (the client's Execute result). 0 is success;
 * failures are 2 or more, so they never collide with the client library's own 1. The values are
 * the server's part of the public result names (engine_result.h), which applications see.
 */
#ifndef AIENGINE_SERVER_STATUS_H
#define AIENGINE_SERVER_STATUS_H

#include <cstdint>

#include "engine_result.h"

namespace aiengine {

enum ServerStatus : int32_t {
    SERVER_OK = vuna::ENGINE_OK,
    SERVER_E_BAD_MESSAGE =
        vuna::ENGINE_E_SERVER_BAD_MESSAGE,  // framing refused: truncated, foreign control data, wrong type
    SERVER_E_UNKNOWN_COMMAND = vuna::ENGINE_E_SERVER_UNKNOWN_COMMAND,  // command code outside 1000..1004
    SERVER_E_BAD_HANDLES =
        vuna::ENGINE_E_SERVER_BAD_HANDLES,  // not the number of descriptors the command needs
    SERVER_E_BAD_REQUEST =
        vuna::ENGINE_E_SERVER_BAD_REQUEST,  // request file unusable or its item buffer does not decode
    SERVER_E_UNKNOWN_SERVICE = vuna::ENGINE_E_SERVER_UNKNOWN_SERVICE,  // service id 0 where one is needed, or
                                                                       // not owned by this connection
    SERVER_E_PLUGIN_REFUSED = vuna::ENGINE_E_SERVER_PLUGIN_REFUSED,    // "dllPath" is not a loadable plugin
                                                                       // file of the plugin directory
    SERVER_E_NO_ENGINE = vuna::ENGINE_E_SERVER_NO_ENGINE,  // the plugin has no engine for "serviceType"
    SERVER_E_NOT_INITIALISED =
        vuna::ENGINE_E_SERVER_NOT_INITIALISED,  // PROCESS on a service that is not initialised
    SERVER_E_ENGINE_FAILED =
        vuna::ENGINE_E_SERVER_ENGINE_FAILED,  // the engine's init, process or deinit failed
    SERVER_E_TENSOR_REFUSED = vuna::ENGINE_E_SERVER_TENSOR_REFUSED,  // a tensor is not a DMA-BUF or an
                                                                     // allocated, shrink-sealed tmpfs memfd
    SERVER_E_LIMIT =
        vuna::ENGINE_E_SERVER_LIMIT,  // too many services on the connection, or output over the limit
    SERVER_E_INTERNAL = vuna::ENGINE_E_SERVER_INTERNAL,  // no memory, or the reply file could not be made
};

}  // namespace aiengine

#endif
