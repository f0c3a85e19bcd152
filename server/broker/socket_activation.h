/*
 * The listening socket a service manager hands over (systemd's LISTEN_FDS protocol, read through
 * libsystemd's sd_listen_fds). Without LISTEN_FDS the server creates its own socket; with it,
 * exactly one descriptor must be passed, and it must be a listening SOCK_SEQPACKET Unix socket.
 * The LISTEN_* variables are removed from the environment either way, so no child inherits them.
 */
#ifndef AIENGINE_SOCKET_ACTIVATION_H
#define AIENGINE_SOCKET_ACTIVATION_H

#include <string>

#include "unique_fd.h"

namespace aiengine {

enum class ActivationResult {
    NONE,   // nothing handed over: create the socket yourself
    TAKEN,  // `listener` owns the handed-over socket (non-blocking), `path` is its address
    BAD,    // something was handed over but is unusable (logged); do not serve
};

class SocketActivation {
public:
    SocketActivation() = delete;

    static ActivationResult Take(vuna::UniqueFd& listener, std::string& path);
    // Tells a service manager that waits for it (Type=notify) that the server serves now; does
    // nothing when none waits.
    static void NotifyReady();
};

}  // namespace aiengine

#endif
