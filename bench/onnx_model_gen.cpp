// vuna_onnx_model_gen [--face] FILE: writes the benchmark's convolution model (conv_model.h), or
// with --face its small face-detection-sized net, to FILE.
#include <cstdio>
#include <cstring>
#include <fstream>

#include "conv_model.h"

int main(int argc, char** argv) {
    const bool face = argc == 3 && std::strcmp(argv[1], "--face") == 0;
    if (argc != 2 && !face) {
        std::fprintf(stderr, "usage: vuna_onnx_model_gen [--face] FILE\n");
        return 2;
    }
    const char* file = argv[argc - 1];
    const std::string bytes = face ? vuna::bench::FaceModel::Bytes() : vuna::bench::ConvModel::Bytes();
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) {
        std::fprintf(stderr, "vuna_onnx_model_gen: cannot write %s\n", file);
        return 1;
    }
    return 0;
}
