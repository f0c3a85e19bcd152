// The onnx engine's reader of model files and tensor headers (server/plugins/onnx/onnx_model_info.h).
//
// The input, in a heap block of exactly its length, is read as a model and as a tensor header. A
// model that reads must hold what the bytes can hold: names within the input, no more dimensions
// than bytes; a failed read must say why and leave the result as it was. The same bytes must read
// the same way twice.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_fail.h"
#include "onnx_model_info.h"

namespace {

using aiengine::onnx::ModelInfo;
using aiengine::onnx::TensorDecl;
using vuna::fuzz::Fail;

void CheckDecls(const std::vector<TensorDecl>& decls, size_t size) {
    for (const TensorDecl& d : decls) {
        if (d.name.size() > size || d.dims.size() > size || (!d.hasShape && !d.dims.empty())) {
            Fail("a declaration holds more than its bytes");
        }
        for (int64_t dim : d.dims) {
            if (dim < -1) {
                Fail("a dimension below -1");
            }
        }
    }
}

bool Same(const ModelInfo& a, const ModelInfo& b) {
    auto same = [](const std::vector<TensorDecl>& x, const std::vector<TensorDecl>& y) {
        if (x.size() != y.size()) {
            return false;
        }
        for (size_t i = 0; i < x.size(); ++i) {
            if (x[i].name != y[i].name || x[i].elementType != y[i].elementType ||
                x[i].hasShape != y[i].hasShape || x[i].dims != y[i].dims) {
                return false;
            }
        }
        return true;
    };
    return same(a.inputs, b.inputs) && same(a.outputs, b.outputs);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::unique_ptr<uint8_t[]> block(new uint8_t[size == 0 ? 1 : size]);
    if (size > 0) {
        std::memcpy(block.get(), data, size);
    }
    ModelInfo info;
    info.inputs.push_back(TensorDecl{"sentinel", 1, true, {7}});
    std::string why;
    const bool read = aiengine::onnx::ReadModelInfo(block.get(), size, info, why);
    if (read) {
        CheckDecls(info.inputs, size);
        CheckDecls(info.outputs, size);
        ModelInfo again;
        std::string whyAgain;
        if (!aiengine::onnx::ReadModelInfo(block.get(), size, again, whyAgain) || !Same(info, again)) {
            Fail("the same model bytes read differently");
        }
    } else if (why.empty() || info.inputs.size() != 1 || info.inputs[0].name != "sentinel" ||
               !info.outputs.empty()) {
        Fail("a failed model read changed the result or gave no reason");
    }

    std::vector<int64_t> dims = {5};
    int32_t type = 9;
    if (aiengine::onnx::ReadTensorHeader(block.get(), size, dims, type)) {
        if (dims.size() > size) {
            Fail("more dimensions than bytes");
        }
    } else if (dims != std::vector<int64_t>{5} || type != 9) {
        Fail("a failed tensor header read changed the result");
    }
    return 0;
}
