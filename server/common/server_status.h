/*
 * Results the server sends back as a command's status (the client's Execute result). 0 is success;
 * failures are 2 or more, so they never collide with the client library's own 1. Each is the
 * server's result of engine_result.h under a short name; the meaning, name and text of every code
 * are stated there, once.
 */
#ifndef AIENGINE_SERVER_STATUS_H
#define AIENGINE_SERVER_STATUS_H

#include <cstdint>

#include "engine_result.h"

namespace aiengine {

enum ServerStatus : int32_t {
    SERVER_OK = vuna::ENGINE_OK,
    SERVER_E_BAD_MESSAGE = vuna::ENGINE_E_SERVER_BAD_MESSAGE,
    SERVER_E_UNKNOWN_COMMAND = vuna::ENGINE_E_SERVER_UNKNOWN_COMMAND,
    SERVER_E_BAD_HANDLES = vuna::ENGINE_E_SERVER_BAD_HANDLES,
    SERVER_E_BAD_REQUEST = vuna::ENGINE_E_SERVER_BAD_REQUEST,
    SERVER_E_UNKNOWN_SERVICE = vuna::ENGINE_E_SERVER_UNKNOWN_SERVICE,
    SERVER_E_PLUGIN_REFUSED = vuna::ENGINE_E_SERVER_PLUGIN_REFUSED,
    SERVER_E_NO_ENGINE = vuna::ENGINE_E_SERVER_NO_ENGINE,
    SERVER_E_NOT_INITIALISED = vuna::ENGINE_E_SERVER_NOT_INITIALISED,
    SERVER_E_ENGINE_FAILED = vuna::ENGINE_E_SERVER_ENGINE_FAILED,
    SERVER_E_TENSOR_REFUSED = vuna::ENGINE_E_SERVER_TENSOR_REFUSED,
    SERVER_E_LIMIT = vuna::ENGINE_E_SERVER_LIMIT,
    SERVER_E_INTERNAL = vuna::ENGINE_E_SERVER_INTERNAL,
};

}  // namespace aiengine

#endif
