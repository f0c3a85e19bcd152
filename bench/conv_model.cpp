/*
 * Describes two convolution chains as data and hands them to the test support code, which turns
 * them into model bytes. ConvNet and FaceNet wrap each chain in one common record, so a case can
 * take either network without knowing which. Shapes come from the constants in the header, and the
 * layer lists here have to agree with them.
 */
#include "conv_model.h"

#include "support/onnx_models.h"

namespace vuna::bench {
namespace {

using test::ConvChain;
using test::ConvChainBytes;

constexpr float BIAS_SCALE = 0.1f;

// The generator is made anew with the same seed on each call, so equal counts give equal inputs.
std::vector<float> FixedInput(size_t count) {
    test::FixedValues values(7u);
    std::vector<float> input(count);
    for (float& v : input) {
        v = values.Next(1.0f);
    }
    return input;
}

}  // namespace

std::string ConvModel::Bytes() {
    return ConvChainBytes(
        ConvChain{"vuna_bench_conv",
                  "vuna_bench",
                  INPUT_CHANNELS,
                  INPUT_SIZE,
                  {{3, 16, 3, 1}, {16, 16, 3, 1}, {16, 16, 3, 2}, {16, OUTPUT_CHANNELS, 3, 1}},
                  OUTPUT_SIZE,
                  BIAS_SCALE});
}

std::vector<float> ConvModel::Input() {
    return FixedInput(static_cast<size_t>(INPUT_CHANNELS) * INPUT_SIZE * INPUT_SIZE);
}

std::string FaceModel::Bytes() {
    // The three layers of stride 2 halve the side from 128 to 64, 32 and 16, which must equal
    // OUTPUT_SIZE; the last layer's channels must equal OUTPUT_CHANNELS.
    return ConvChainBytes(ConvChain{"vuna_bench_face",
                                    "vuna_bench",
                                    INPUT_CHANNELS,
                                    INPUT_SIZE,
                                    {{3, 24, 5, 2},
                                     {24, 24, 3, 1},
                                     {24, 48, 3, 2},
                                     {48, 48, 3, 1},
                                     {48, 64, 3, 2},
                                     {64, 64, 3, 1},
                                     {64, OUTPUT_CHANNELS, 1, 1}},
                                    OUTPUT_SIZE,
                                    BIAS_SCALE});
}

std::vector<float> FaceModel::Input() {
    return FixedInput(static_cast<size_t>(INPUT_CHANNELS) * INPUT_SIZE * INPUT_SIZE);
}

const NetModel& ConvNet() {
    // Built once, on first use, and valid until the program ends. It stores function pointers, so
    // no model is generated until a case calls one.
    static const NetModel model{
        CONV_MODEL_NAME,        ConvModel::INPUT_CHANNELS, ConvModel::INPUT_SIZE, ConvModel::OUTPUT_CHANNELS,
        ConvModel::OUTPUT_SIZE, ConvModel::Bytes,          ConvModel::Input};
    return model;
}

const NetModel& FaceNet() {
    static const NetModel model{
        FACE_MODEL_NAME,        FaceModel::INPUT_CHANNELS, FaceModel::INPUT_SIZE, FaceModel::OUTPUT_CHANNELS,
        FaceModel::OUTPUT_SIZE, FaceModel::Bytes,          FaceModel::Input};
    return model;
}

}  // namespace vuna::bench
