// Where the transport connects and how long it waits, from the environment (read on each call).
#ifndef VUNA_TRANSPORT_CONFIG_H
#define VUNA_TRANSPORT_CONFIG_H

#include <string>

namespace vuna::rpc {

constexpr const char* DEFAULT_RUNTIME_DIR = "/run/aiengine";
constexpr int DEFAULT_TIMEOUT_MS = 60000;
constexpr int MAX_TIMEOUT_MS = 86400000;

class TransportConfig {
public:
    TransportConfig() = delete;

    // "<runtime dir>/<serviceName>.sock", or false (logged) when the service name is empty, holds
    // a slash, or the path does not fit a Unix socket address.
    static bool SocketPath(const char* serviceName, std::string& path);
    // AIENGINE_TIMEOUT_MS when it is a decimal number in range, otherwise the default (logged).
    static int TimeoutMs();
};

}  // namespace vuna::rpc

#endif
