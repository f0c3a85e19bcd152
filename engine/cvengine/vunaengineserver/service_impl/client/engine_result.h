/*
 * The results of the engine service operations (Init, Process, Deinit, RegisterListener), by name.
 *
 * An operation's result comes from one of three layers, and their ranges never overlap:
 *   0            success;
 *   1            the client library failed by itself (nothing was sent, or the reply was unusable);
 *   2 .. 13      the server refused or failed the command;
 *   -101 .. -107 the transport failed to carry the command.
 * EngineResultName and EngineResultText give the name and a short text for each; any other value
 * gives "ENGINE_E_UNKNOWN" and "unknown result". Both are inline: using them adds nothing to the
 * library's interface.
 */
#ifndef VUNA_ENGINE_RESULT_H
#define VUNA_ENGINE_RESULT_H

#include <cstdint>

namespace vuna {

enum EngineResult : int32_t {
    ENGINE_OK = 0,
    ENGINE_E_CLIENT = 1,  // the library failed by itself

    ENGINE_E_SERVER_BAD_MESSAGE = 2,      // framing refused: truncated, foreign control data, wrong type
    ENGINE_E_SERVER_UNKNOWN_COMMAND = 3,  // command code outside 1000..1004
    ENGINE_E_SERVER_BAD_HANDLES = 4,      // not the number of descriptors the command needs
    ENGINE_E_SERVER_BAD_REQUEST = 5,      // request file unusable or its item buffer does not decode
    ENGINE_E_SERVER_UNKNOWN_SERVICE = 6,  // no service id where one is needed, or another client's
    ENGINE_E_SERVER_PLUGIN_REFUSED = 7,   // "dllPath" is not a loadable plugin of the plugin directory
    ENGINE_E_SERVER_NO_ENGINE = 8,        // the plugin has no engine for "serviceType"
    ENGINE_E_SERVER_NOT_INITIALISED = 9,  // Process on a service that is not initialised
    ENGINE_E_SERVER_ENGINE_FAILED = 10,   // the engine's init, process or deinit failed
    ENGINE_E_SERVER_TENSOR_REFUSED = 11,  // a tensor is not memory the server accepts
    ENGINE_E_SERVER_LIMIT = 12,           // a server limit was reached
    ENGINE_E_SERVER_INTERNAL = 13,        // no memory, or the reply file could not be made

    ENGINE_E_TRANSPORT_BAD_ARGUMENT = -101,  // more than 64 request handles, or a negative descriptor
    ENGINE_E_TRANSPORT_SEND = -102,          // the request could not be sent
    ENGINE_E_TRANSPORT_DISCONNECTED = -103,  // the server closed the connection or died
    ENGINE_E_TRANSPORT_TIMEOUT = -104,       // no reply within the deadline
    ENGINE_E_TRANSPORT_PROTOCOL = -105,      // the server broke the protocol; the connection is dropped
    ENGINE_E_TRANSPORT_NO_MEMORY = -106,     // no memory or no thread for the call
    ENGINE_E_TRANSPORT_FORKED = -107,        // a client made before fork() used in the child
};

namespace detail {

struct EngineResultEntry {
    int32_t code;
    const char* name;
    const char* text;
};

inline const EngineResultEntry& EngineResultLookUp(int32_t code) {
    static constexpr EngineResultEntry TABLE[] = {
        {ENGINE_OK, "ENGINE_OK", "success"},
        {ENGINE_E_CLIENT, "ENGINE_E_CLIENT", "the client library failed (see its log)"},
        {ENGINE_E_SERVER_BAD_MESSAGE, "ENGINE_E_SERVER_BAD_MESSAGE", "server: malformed message"},
        {ENGINE_E_SERVER_UNKNOWN_COMMAND, "ENGINE_E_SERVER_UNKNOWN_COMMAND", "server: unknown command"},
        {ENGINE_E_SERVER_BAD_HANDLES, "ENGINE_E_SERVER_BAD_HANDLES", "server: wrong number of descriptors"},
        {ENGINE_E_SERVER_BAD_REQUEST, "ENGINE_E_SERVER_BAD_REQUEST", "server: request does not decode"},
        {ENGINE_E_SERVER_UNKNOWN_SERVICE, "ENGINE_E_SERVER_UNKNOWN_SERVICE", "server: unknown service id"},
        {ENGINE_E_SERVER_PLUGIN_REFUSED, "ENGINE_E_SERVER_PLUGIN_REFUSED",
         "server: plugin refused or not found"},
        {ENGINE_E_SERVER_NO_ENGINE, "ENGINE_E_SERVER_NO_ENGINE", "server: plugin has no such service type"},
        {ENGINE_E_SERVER_NOT_INITIALISED, "ENGINE_E_SERVER_NOT_INITIALISED",
         "server: service not initialised"},
        {ENGINE_E_SERVER_ENGINE_FAILED, "ENGINE_E_SERVER_ENGINE_FAILED", "server: the engine failed"},
        {ENGINE_E_SERVER_TENSOR_REFUSED, "ENGINE_E_SERVER_TENSOR_REFUSED", "server: tensor memory refused"},
        {ENGINE_E_SERVER_LIMIT, "ENGINE_E_SERVER_LIMIT", "server: limit reached"},
        {ENGINE_E_SERVER_INTERNAL, "ENGINE_E_SERVER_INTERNAL", "server: internal failure"},
        {ENGINE_E_TRANSPORT_BAD_ARGUMENT, "ENGINE_E_TRANSPORT_BAD_ARGUMENT",
         "transport: too many or bad descriptors"},
        {ENGINE_E_TRANSPORT_SEND, "ENGINE_E_TRANSPORT_SEND", "transport: request not sent"},
        {ENGINE_E_TRANSPORT_DISCONNECTED, "ENGINE_E_TRANSPORT_DISCONNECTED",
         "transport: server disconnected"},
        {ENGINE_E_TRANSPORT_TIMEOUT, "ENGINE_E_TRANSPORT_TIMEOUT", "transport: no reply in time"},
        {ENGINE_E_TRANSPORT_PROTOCOL, "ENGINE_E_TRANSPORT_PROTOCOL", "transport: server broke the protocol"},
        {ENGINE_E_TRANSPORT_NO_MEMORY, "ENGINE_E_TRANSPORT_NO_MEMORY", "transport: no memory or thread"},
        {ENGINE_E_TRANSPORT_FORKED, "ENGINE_E_TRANSPORT_FORKED", "transport: client made before fork"},
    };
    static constexpr EngineResultEntry UNKNOWN = {0, "ENGINE_E_UNKNOWN", "unknown result"};
    for (const EngineResultEntry& entry : TABLE) {
        if (entry.code == code) {
            return entry;
        }
    }
    return UNKNOWN;
}

}  // namespace detail

// The name of `result` ("ENGINE_E_SERVER_LIMIT"), or "ENGINE_E_UNKNOWN".
inline const char* EngineResultName(int32_t result) {
    return detail::EngineResultLookUp(result).name;
}

// A short text for `result` ("server: limit reached"), or "unknown result".
inline const char* EngineResultText(int32_t result) {
    return detail::EngineResultLookUp(result).text;
}

}  // namespace vuna

#endif
