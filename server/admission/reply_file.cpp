/*
 * Builds a reply as an item buffer in memory, copies it into a memfd and seals the file's size
 * before handing it over. CreateWithContext wraps an encoded context as a single item and goes
 * through Create, which does the encoding, writing and sealing. The caller's outputs are set only
 * after the last step that can fail.
 */
#include "reply_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#include "borrowed_fd.h"
#include "eintr.h"
#include "server_log.h"

namespace aiengine {
namespace {

// Writes all of `bytes` from offset 0; a memfd grows as it is written, so no sizing call is needed.
bool WriteAll(vuna::BorrowedFd fd, const std::vector<uint8_t>& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = vuna::RetryOnEintr([&] {
            // A short write resumes where it stopped: if 4096 of 10000 bytes went out, the next
            // call writes 5904 bytes at offset 4096.
            return pwrite(fd.Get(), bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        });
        // Zero counts as failure too, since a write without progress would repeat this loop
        // forever.
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

vuna::UniqueFd ReplyFile::NewFile() {
    return vuna::UniqueFd(memfd_create("aiengine_reply", MFD_CLOEXEC | MFD_ALLOW_SEALING));
}

bool ReplyFile::Create(const std::vector<vuna::SerializeItem>& items, vuna::UniqueFd& fd, uint32_t& size,
                       vuna::UniqueFd* spare) {
    const uint32_t length = vuna::SaturatedSize(vuna::ItemBuffer::Size(items));
    std::vector<uint8_t> bytes(length);
    // The spare is taken before encoding, so a failure further down uses it up as well.
    vuna::UniqueFd file = spare != nullptr && spare->Valid() ? std::move(*spare) : NewFile();
    const vuna::ItemBufferStatus encoded = vuna::ItemBuffer::Write(items, bytes.data(), length);
    if (!encoded.Ok()) {
        SERVER_LOGE("reply file not written: %s", vuna::ItemBuffer::Text(encoded, items, length).c_str());
        return false;
    }
    if (!file.Valid() || !WriteAll(file.Get(), bytes)) {
        SERVER_LOGE("reply file not written");
        return false;
    }
    // Sealing must follow the writing: F_SEAL_GROW would refuse the writes that extend the empty
    // file.
    if (fcntl(file.Get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
        SERVER_LOGE("reply file not sealed");
        return false;
    }
    fd = std::move(file);
    size = length;
    return true;
}

bool ReplyFile::CreateWithContext(const char* name, const vuna::ContextMap& context, vuna::UniqueFd& fd,
                                  uint32_t& size, vuna::UniqueFd* spare) {
    // The item holds only a pointer to this function, which itself refers to the caller's context;
    // both outlive the Create call below.
    const vuna::GetSrcFunc write = [&context](uint8_t* dest, uint32_t length) {
        const vuna::ContextCodecStatus status = vuna::ContextCodec::Write(context, dest, length);
        if (status.error == vuna::ContextCodecError::COPY_REFUSED) {
            SERVER_LOGE("Context not encoded: bounded copy refused with %d", status.copyResult);
        }
        return status.Ok() ? 0 : -1;
    };
    const std::vector<vuna::SerializeItem> items{
        {name, vuna::SaturatedSize(vuna::ContextCodec::Size(context)), nullptr, &write}};
    return Create(items, fd, size, spare);
}

}  // namespace aiengine
