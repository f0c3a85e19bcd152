/*
 * Reply and event files: an item buffer in a new memfd, sealed against shrinking, growing and
 * further sealing, so that the client can map it without a peer being able to cut it short.
 */
#ifndef AIENGINE_REPLY_FILE_H
#define AIENGINE_REPLY_FILE_H

#include <cstdint>
#include <vector>

#include "context_codec.h"
#include "item_buffer.h"
#include "unique_fd.h"

namespace aiengine {

class ReplyFile {
public:
    ReplyFile() = delete;

    // On success `fd` owns the sealed file and `size` is its length; otherwise both are untouched.
    // `spare`, when it holds a file of NewFile's, is written instead of a new one and is then
    // given up: every reply is a file no one has seen before.
    static bool Create(const std::vector<vuna::SerializeItem>& items, vuna::UniqueFd& fd, uint32_t& size,
                       vuna::UniqueFd* spare = nullptr);
    // Create with the one item `name` holding `context` encoded.
    static bool CreateWithContext(const char* name, const vuna::ContextMap& context, vuna::UniqueFd& fd,
                                  uint32_t& size, vuna::UniqueFd* spare = nullptr);
    // A new, empty, unsealed reply file, to be made while no command waits for it.
    static vuna::UniqueFd NewFile();
};

}  // namespace aiengine

#endif
