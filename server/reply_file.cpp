/*
 * Serializes reply items into a file and fixes its length before handing it over; fd and size are
 * written only on success.
 */
#include "reply_file.h"

#include <fcntl.h>

#include "dedicated_serializer.h"
#include "server_log.h"

namespace aiengine {

bool ReplyFile::Create(const std::vector<vuna::SerializeItem>& items, vuna::UniqueFd& fd, uint32_t& size) {
    vuna::rpc::RpcHandle handle{};
    if (vuna::DedicatedSerializer::SerializeToHandle(items, handle) != 0) {
        SERVER_LOGE("reply file not written");
        return false;
    }
    vuna::UniqueFd file(handle.fd);
    // With shrinking and growing sealed, size stays true for the receiver; F_SEAL_SEAL bars any
    // later seal.
    if (fcntl(file.Get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
        SERVER_LOGE("reply file not sealed");
        return false;
    }
    fd = std::move(file);
    size = handle.size;
    return true;
}

}  // namespace aiengine
