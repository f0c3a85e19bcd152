/*
 * The request and reply files of a connection's last answered command. The client closes its
 * copies of both before it sends its next request; were ours closed first, the client's close would
 * be the last one and would free the files on its time, between our reply and its caller. Kept
 * here, they are freed by us after the next reply has gone out, while the client reads it. Files
 * over 64 KiB are not kept: their freeing costs whoever closes them last, and they are not held.
 */
#ifndef AIENGINE_LATE_CLOSED_FILES_H
#define AIENGINE_LATE_CLOSED_FILES_H

#include <cstdint>

#include "unique_fd.h"
#include "wire_message.h"

namespace aiengine {

class LateClosedFiles {
public:
    static constexpr uint32_t MAX_KEPT_FILE_BYTES = 64 * 1024;

    // Before the reply goes out: the request file of a command that `succeeded` is taken from
    // `request` (it is a memfd the handler has read), and every other descriptor of it is closed.
    void TakeRequest(bool succeeded, vuna::wire::WireMessage& request) {
        if (succeeded && request.HandleCount() > 0 && request.Handle(0).size <= MAX_KEPT_FILE_BYTES) {
            next_.request = std::move(request.fds[0]);
        }
        request.fds.clear();
    }
    // After the reply was sent (or not): its file is taken when it went out, and the files of the
    // command answered before go, the client being done with them.
    void ReplySent(bool sent, vuna::UniqueFd& reply, uint32_t size) {
        if (sent && size <= MAX_KEPT_FILE_BYTES) {
            next_.reply = std::move(reply);
        }
        reply.Reset();
        kept_ = std::move(next_);
        next_ = Files{};
    }
    void Clear() {
        kept_ = Files{};
        next_ = Files{};
    }

private:
    struct Files {
        vuna::UniqueFd request;
        vuna::UniqueFd reply;
    };
    Files kept_;
    Files next_;
};

}  // namespace aiengine

#endif
