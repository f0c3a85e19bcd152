/*
 * The ONNX models the benchmark runs through the road and in process, generated here rather than
 * downloaded as the tests' convolution chains (tests/support/onnx_models.h, libonnx's message
 * classes): convolutions, each followed by a ReLU, over a float32 NCHW input "input" of batch 1,
 * output "output" (the last ReLU). Weights and biases are fixed pseudo-random values, so every run
 * builds the same bytes.
 *
 * ConvModel: four 3x3 convolutions over 1x3x224x224 (3 -> 16 -> 16 channels at 224x224, then
 * 16 -> 16 at stride 2, then 16 -> 8), output 1x8x112x112.
 * FaceModel: the size and shape of a small face-detection net (0.4 MB): 1x3x128x128 in, a 5x5
 * convolution at stride 2 (3 -> 24, 64x64), 3x3 convolutions 24 -> 24, 24 -> 48 at stride 2
 * (32x32), 48 -> 48, 48 -> 64 at stride 2 (16x16), 64 -> 64, and a 1x1 head 64 -> 16, output
 * 1x16x16x16 (103,624 weights).
 */
#ifndef VUNA_BENCH_CONV_MODEL_H
#define VUNA_BENCH_CONV_MODEL_H

#include <cstdint>
#include <string>
#include <vector>

namespace vuna::bench {

// The models' file names in the server's model directory.
constexpr char CONV_MODEL_NAME[] = "vuna_bench_conv.onnx";
constexpr char FACE_MODEL_NAME[] = "vuna_bench_face.onnx";

struct ConvModel {
    static constexpr int INPUT_CHANNELS = 3;
    static constexpr int INPUT_SIZE = 224;
    static constexpr int OUTPUT_CHANNELS = 8;
    static constexpr int OUTPUT_SIZE = 112;

    // The serialised ModelProto.
    static std::string Bytes();
    // A fixed input of 1x3x224x224 values in [-1, 1).
    static std::vector<float> Input();
};

struct FaceModel {
    static constexpr int INPUT_CHANNELS = 3;
    static constexpr int INPUT_SIZE = 128;
    static constexpr int OUTPUT_CHANNELS = 16;
    static constexpr int OUTPUT_SIZE = 16;

    static std::string Bytes();
    // A fixed input of 1x3x128x128 values in [-1, 1).
    static std::vector<float> Input();
};

// One of the models above as the cases that run either of them see it.
struct NetModel {
    const char* fileName;  // in the server's model directory
    int inputChannels;
    int inputSize;
    int outputChannels;
    int outputSize;
    std::string (*bytes)();
    std::vector<float> (*input)();

    size_t OutputBytes() const {
        return sizeof(float) * static_cast<size_t>(outputChannels) * outputSize * outputSize;
    }
};

const NetModel& ConvNet();
const NetModel& FaceNet();

}  // namespace vuna::bench

#endif
