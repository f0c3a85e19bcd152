// vuna_onnx_model_gen FILE: writes the benchmark's convolution model (conv_model.h) to FILE.
#include <cstdio>
#include <fstream>

#include "conv_model.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: vuna_onnx_model_gen FILE\n");
        return 2;
    }
    const std::string bytes = vuna::bench::ConvModel::Bytes();
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) {
        std::fprintf(stderr, "vuna_onnx_model_gen: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
