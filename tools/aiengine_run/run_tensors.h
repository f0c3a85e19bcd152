// The tensors of a run: inputs read from files (.npy, raw bytes of a stated type and shape, or
// images OpenCV reads), outputs made from a description on the command line or the engine's own,
// each in a buffer of the client library, and outputs saved as .npy files.
#ifndef AIENGINE_RUN_TENSORS_H
#define AIENGINE_RUN_TENSORS_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine_service.h"
#include "engine_tensor.h"
#include "run_failure.h"
#include "tensor_types.h"

namespace aiengine_run {

// A tensor of the run: what it is (an NN buffer of an element type and shape, or an image of a
// pixel format), where it came from, and the client library's buffer that carries it.
struct Tensor {
    std::string origin;  // the file, or "output <i>"
    bool image = false;
    const ElementType* type = nullptr;    // NN buffers
    const PixelFormat* format = nullptr;  // images
    std::vector<uint64_t> shape;          // NN: as given; image: batch, height, width[, channels]
    uint32_t width = 0, height = 0;
    std::shared_ptr<vuna::INeuralNetworkBuffer> nn;
    std::shared_ptr<vuna::IImageBuffer> picture;

    std::shared_ptr<vuna::ITensor> Buffer() const {
        return image ? std::shared_ptr<vuna::ITensor>(picture) : std::shared_ptr<vuna::ITensor>(nn);
    }
    vuna::DataType Elements() const { return image ? vuna::DATA_TYPE_UINT8 : type->type; }
    std::string TypeName() const { return image ? std::string(format->name) : std::string(type->name); }
    uint64_t Count() const { return image ? Buffer()->Size() : Buffer()->Size() / type->size; }
};

// The NN buffer of `t`'s type and shape (t.nn); false with `failure` set.
bool MakeNn(Tensor& t, Failure& failure);

// The image buffer of `batch` images of `t`'s format, width and height (t.picture), and its shape;
// false with `failure` set.
bool MakeImage(Tensor& t, uint32_t batch, Failure& failure);

// An input: FILE.npy, FILE:TYPE:SHAPE (raw bytes), or an image OpenCV reads, as FILE or
// FILE:FORMAT (rgb888 by default).
bool LoadInput(const std::string& arg, Tensor& t, Failure& failure);

// Output `index`, zeroed: TYPE:SHAPE for an NN buffer, FORMAT:WIDTHxHEIGHT[xBATCH] for an image.
bool MakeOutput(const std::string& arg, size_t index, Tensor& t, Failure& failure);

// Sets inPara `key` to the tensor utility's description of `tensors` when they are all images or
// all NN buffers, which the vision engines need and the onnx engine checks against its model; a
// key the caller gave is kept, and an empty or mixed list adds nothing.
void AddTensorDescriptions(const std::vector<Tensor>& tensors, const std::string& key, vuna::Context& inPara);

// Writes each output as DIR/output_<i>.npy, the paths into `files`.
bool SaveOutputs(const std::vector<Tensor>& outputs, const std::string& dir, std::vector<std::string>& files,
                 Failure& failure);

}  // namespace aiengine_run

#endif
