/*
 * ModelFile: a model file mapped read-only, owned by the plugin (which sees no owner types of the
 * server's). The mapping is shared with the page cache, so a model is not copied into the heap
 * however large it is; the descriptor is closed as soon as the file is mapped. A model file is
 * replaced by renaming a new one into place, never rewritten: a file shortened while it is mapped
 * would fault the reader.
 */
#ifndef AIENGINE_ONNX_MODEL_FILE_H
#define AIENGINE_ONNX_MODEL_FILE_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace aiengine::onnx {

class ModelFile {
public:
    ModelFile() = default;
    ~ModelFile();
    ModelFile(const ModelFile&) = delete;
    ModelFile& operator=(const ModelFile&) = delete;

    // Maps the regular file at `path` (a symbolic link put in its place is not followed) of at
    // most `maxBytes` bytes; false with `why` set, and nothing held, when it cannot be.
    bool Open(const char* path, uint64_t maxBytes, std::string& why);

    // Unmaps the file; nothing is held afterwards.
    void Close();

    const uint8_t* Data() const { return static_cast<const uint8_t*>(data_); }
    size_t Size() const { return size_; }

private:
    void* data_ = nullptr;  // null for no mapping, and for an empty file
    size_t size_ = 0;
};

}  // namespace aiengine::onnx

#endif
