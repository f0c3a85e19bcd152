/*
 * Results the server sends back as a command's status (the client's Execute result). 0 is success;
 * failures are 2 or more, so they never collide with the client library's own 1.
 */
#ifndef AIENGINE_SERVER_STATUS_H
#define AIENGINE_SERVER_STATUS_H

#include <cstdint>

namespace aiengine {

enum ServerStatus : int32_t {
    SERVER_OK = 0,
    SERVER_E_BAD_MESSAGE = 2,      // framing refused: truncated, foreign control data, wrong type
    SERVER_E_UNKNOWN_COMMAND = 3,  // command code outside 1000..1004
    SERVER_E_BAD_HANDLES = 4,      // not the number of descriptors the command needs
    SERVER_E_BAD_REQUEST = 5,      // request file unusable or its item buffer does not decode
    SERVER_E_UNKNOWN_SERVICE = 6,  // service id 0 where one is needed, or not owned by this connection
    SERVER_E_PLUGIN_REFUSED = 7,   // "dllPath" is not a loadable plugin file of the plugin directory
    SERVER_E_NO_ENGINE = 8,        // the plugin has no engine for "serviceType"
    SERVER_E_NOT_INITIALISED = 9,  // PROCESS on a service that is not initialised
    SERVER_E_ENGINE_FAILED = 10,   // the engine's init, process or deinit failed
    SERVER_E_TENSOR_REFUSED = 11,  // a tensor is not a DMA-BUF or an allocated, shrink-sealed tmpfs memfd
    SERVER_E_LIMIT = 12,           // too many services on the connection, or output over the limit
    SERVER_E_INTERNAL = 13,        // no memory, or the reply file could not be made
};

}  // namespace aiengine

#endif
