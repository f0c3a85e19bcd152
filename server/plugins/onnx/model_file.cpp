/*
 * Maps a model file into memory and unmaps it. Open sets the members only after every check and
 * the mapping succeed, so a failed call leaves them unchanged; the destructor releases through
 * Close.
 */
#include "model_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace aiengine::onnx {
namespace {

// The descriptor of one Open, closed on every path out of it (close is never repeated).
struct OpenedFile {
    explicit OpenedFile(const char* path) : fd(open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW)) {}
    ~OpenedFile() {
        if (fd >= 0) {
            // close may overwrite errno, so the value left by an earlier failure is restored.
            const int saved = errno;
            close(fd);
            errno = saved;
        }
    }
    OpenedFile(const OpenedFile&) = delete;
    OpenedFile& operator=(const OpenedFile&) = delete;
    const int fd;
};

}  // namespace

ModelFile::~ModelFile() {
    Close();
}

void ModelFile::Close() {
    // The reset below makes a second Close skip munmap.
    if (data_ != nullptr) {
        munmap(data_, size_);
    }
    data_ = nullptr;
    size_ = 0;
}

bool ModelFile::Open(const char* path, uint64_t maxBytes, std::string& why) {
    const OpenedFile file(path);
    if (file.fd < 0) {
        why = "cannot be opened, errno " + std::to_string(errno);
        return false;
    }
    struct stat st {};
    // Checking the descriptor rather than the path ties the result to the very file mapped below,
    // even if another is renamed into place meanwhile.
    if (fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > maxBytes) {
        why = "is not a readable file of at most 2 GiB";
        return false;
    }
    const size_t size = static_cast<size_t>(st.st_size);
    // mmap fails with EINVAL for length 0.
    if (size == 0) {
        return true;  // nothing to map: an empty model, which the reader refuses
    }
    // The mapping outlives the descriptor, which closes on return.
    void* data = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, file.fd, 0);
    if (data == MAP_FAILED) {
        why = "cannot be read, errno " + std::to_string(errno);
        return false;
    }
    data_ = data;
    size_ = size;
    return true;
}

}  // namespace aiengine::onnx
