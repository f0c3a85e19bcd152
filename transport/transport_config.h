// Where the transport connects, how long it waits and how much it accepts, from the environment
// (read on each call).
#ifndef VUNA_TRANSPORT_CONFIG_H
#define VUNA_TRANSPORT_CONFIG_H

#include <cstdint>
#include <string>

namespace vuna::rpc {

constexpr const char* DEFAULT_RUNTIME_DIR = "/run/aiengine";
constexpr int DEFAULT_TIMEOUT_MS = 60000;
constexpr int MAX_TIMEOUT_MS = 86400000;
// The largest reply or event file the transport hands on (the reference server's own bound on an
// encoded "outPara" and on an event is 1 MiB). Whoever reads a file pays for its size in time and,
// once it is decoded, in memory, so a server cannot make a call arbitrarily slow or large.
constexpr uint32_t DEFAULT_MAX_REPLY_BYTES = 4u << 20;
constexpr uint32_t MIN_MAX_REPLY_BYTES = 4;  // the smallest item buffer

class TransportConfig {
public:
    TransportConfig() = delete;

    // "<runtime dir>/<serviceName>.sock", or false (logged) when the service name is empty, holds
    // a slash, or the path does not fit a Unix socket address.
    static bool SocketPath(const char* serviceName, std::string& path);
    // AIENGINE_TIMEOUT_MS when it is a decimal number in range, otherwise the default (logged).
    static int TimeoutMs();
    // AIENGINE_MAX_REPLY_BYTES when it is a decimal number of at least 4 that fits 32 bits,
    // otherwise the default (logged).
    static uint32_t MaxReplyBytes();
};

}  // namespace vuna::rpc

#endif
