/*
 * The ONNX model the benchmark runs through the road and in process, generated here rather than
 * downloaded: four 3x3 convolutions with ReLU over a 1x3x224x224 float32 input "input"
 * (3 -> 16 -> 16 channels at 224x224, then 16 -> 16 at stride 2, then 16 -> 8), output "output" of
 * 1x8x112x112 float32, built with libonnx's message classes. Weights and biases are fixed
 * pseudo-random values, so every run builds the same bytes.
 */
#ifndef VUNA_BENCH_CONV_MODEL_H
#define VUNA_BENCH_CONV_MODEL_H

#include <cstdint>
#include <string>
#include <vector>

namespace vuna::bench {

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

}  // namespace vuna::bench

#endif
