// What an engine says it exchanges (its reply to a Process whose inPara holds "describe",
// aiengine_describe.h), the outputs made from it, and the check of a run's tensors against it.
#ifndef AIENGINE_RUN_DESCRIPTION_H
#define AIENGINE_RUN_DESCRIPTION_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine_service.h"
#include "run_failure.h"
#include "run_tensors.h"

namespace aiengine_run {

// One input or output as the engine describes it.
struct Port {
    std::string name;
    std::string shapeText;        // as the engine gave it, '?' for a dimension it does not fix
    bool shapeFixed = false;      // every dimension fixed
    std::vector<uint64_t> shape;  // when fixed; empty for a scalar
    int32_t dataType = -1;        // -1 when not given
    bool bytesFixed = false;
    uint64_t bytes = 0;
    int32_t format = -1;  // the ImageFormat of a vision engine's tensor, -1 when none or not fixed

    // "float32", "uint8 image rgb888", or "DataType 12".
    std::string TypeText() const;
    // "[x] 3x4x5 float32, 240 bytes".
    std::string Text() const;
};

struct Description {
    bool available = false;
    std::string runtime;  // the onnx engine's "runtime", empty when the reply names none
    std::vector<Port> inputs, outputs;
};

// Asks the engine of `client` what it exchanges, with the tensor utility's descriptions of
// `inputs` and `outputs` (which the vision engines read). The engine's result; `description` is
// available when the reply describes.
int32_t AskDescription(vuna::IEngineService& client, const std::vector<Tensor>& inputs,
                       const std::vector<Tensor>& outputs, Description& description);

// The buffer the engine describes for output `port`, zeroed: an NN buffer of its type and shape,
// or an image of its format (shape batch x height x width).
bool OutputFromPort(const Port& port, size_t index, Tensor& t, Failure& failure);

// What the engine expects against what the run brings: the count, then each tensor's byte size and
// element type where the engine fixes them. Empty when they agree.
std::string Mismatch(const std::vector<Port>& ports, const std::vector<Tensor>& tensors,
                     const std::string& kind);

}  // namespace aiengine_run

#endif
