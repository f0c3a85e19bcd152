/*
 * A listening SOCK_SEQPACKET Unix socket at a path, with a file mode of its own. A socket file left
 * by a process that died is replaced; one that a live process still listens on is not.
 */
#ifndef AIENGINE_LISTEN_SOCKET_H
#define AIENGINE_LISTEN_SOCKET_H

#include <sys/types.h>

#include <string>

#include "unique_fd.h"

namespace aiengine {

class ListenSocket {
public:
    ListenSocket() = delete;

    // Fills `listener` with a non-blocking, close-on-exec socket listening on `path`, whose file
    // is created with `mode`; false (logged, nothing left behind) on failure. Call it while no
    // other thread creates files (it sets the umask around bind).
    static bool Open(const std::string& path, mode_t mode, vuna::UniqueFd& listener);
};

}  // namespace aiengine

#endif
