/*
 * Turns environment variables into the transport's socket path, timeout and reply limit; a bad
 * number falls back to its default, while a bad path fails the call.
 */
#include "transport_config.h"

#include <sys/un.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "decimal.h"
#include "transport_log.h"

namespace vuna::rpc {

bool TransportConfig::SocketPath(const char* serviceName, std::string& path) {
    // Without a slash the name cannot leave the runtime directory, so "../x" is refused; path is
    // still untouched here.
    if (serviceName == nullptr || serviceName[0] == '\0' || std::strchr(serviceName, '/') != nullptr) {
        TRANSPORT_LOGE("refused service name [%s]", serviceName == nullptr ? "(null)" : serviceName);
        return false;
    }
    const char* dir = std::getenv("AIENGINE_RUNTIME_DIR");
    if (dir == nullptr || dir[0] == '\0') {
        dir = DEFAULT_RUNTIME_DIR;
    }
    path = std::string(dir) + "/" + serviceName + ".sock";
    // sun_path must also hold the terminating null, hence >=: with 108 bytes on Linux, 107
    // characters fit. On failure path keeps the overlong text.
    if (path.size() >= sizeof(sockaddr_un{}.sun_path)) {
        TRANSPORT_LOGE("socket path too long [%s]", path.c_str());
        return false;
    }
    return true;
}

int TransportConfig::TimeoutMs() {
    const char* text = std::getenv("AIENGINE_TIMEOUT_MS");
    if (text == nullptr || text[0] == '\0') {
        return DEFAULT_TIMEOUT_MS;
    }
    // Out-of-range values are not clamped: "0" gives 60000, not 1.
    int value = 0;
    if (!vuna::ParseDecimal(text, value, 1, MAX_TIMEOUT_MS)) {
        TRANSPORT_LOGE("ignored AIENGINE_TIMEOUT_MS [%s], using %d", text, DEFAULT_TIMEOUT_MS);
        return DEFAULT_TIMEOUT_MS;
    }
    return value;
}

uint32_t TransportConfig::MaxReplyBytes() {
    const char* text = std::getenv("AIENGINE_MAX_REPLY_BYTES");
    if (text == nullptr || text[0] == '\0') {
        return DEFAULT_MAX_REPLY_BYTES;
    }
    // Likewise "3" gives 4194304, not 4.
    uint32_t value = 0;
    if (!vuna::ParseDecimal(text, value, MIN_MAX_REPLY_BYTES, UINT32_MAX)) {
        TRANSPORT_LOGE("ignored AIENGINE_MAX_REPLY_BYTES [%s], using %u", text, DEFAULT_MAX_REPLY_BYTES);
        return DEFAULT_MAX_REPLY_BYTES;
    }
    return value;
}

}  // namespace vuna::rpc
