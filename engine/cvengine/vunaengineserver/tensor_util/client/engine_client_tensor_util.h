/*
 * The process-wide tensor utility (GetTensorUtilForClient).
 *
 * A description is an item buffer of two items: "tensorNum" (the tensor count n, 32 bits) and
 * "tensorInfo" (n records back to back, in list order). An image record is six native-endian 32-bit
 * words: batch, height, width, format, colour space, rotation (24 bytes). A neural-network record is
 * five: data type and the four dimension values (20 bytes). Descriptors and sizes are not in the
 * records; they travel with the tensors.
 *
 * Only buffers of this library's own classes are accepted. A null entry or a foreign class fails the
 * call before the description is touched; any later failure leaves the description resized and
 * partly written. Every failure returns an empty list, as does an empty input. The utility has no
 * state and may be used from several threads at once.
 */
#ifndef VUNA_ENGINE_CLIENT_TENSOR_UTIL_H
#define VUNA_ENGINE_CLIENT_TENSOR_UTIL_H

#include "engine_tensor.h"

namespace vuna {

class EngineClientTensorUtil final : public ITensorUtil {
public:
    EngineClientTensorUtil() = default;
    ~EngineClientTensorUtil() override = default;

    std::vector<std::shared_ptr<ITensor>> ConvertImageBuffers(
        const std::vector<std::shared_ptr<IImageBuffer>>& buffers, std::string& description) override;
    // Not supported on the client side: logs and returns an empty list.
    std::vector<std::shared_ptr<ITensor>> RecoverImageBuffers(
        const std::string& description,
        const std::vector<std::shared_ptr<SharedMemoryTensor>>& tensors) override;
    // Fails (logged) for a buffer whose Dimension does not hold exactly four values.
    std::vector<std::shared_ptr<ITensor>> ConvertNeuralNetworkBuffers(
        const std::vector<std::shared_ptr<INeuralNetworkBuffer>>& buffers, std::string& description) override;
    // Not supported on the client side: logs and returns an empty list.
    std::vector<std::shared_ptr<ITensor>> RecoverNeuralNetworkBuffers(
        const std::string& description,
        const std::vector<std::shared_ptr<SharedMemoryTensor>>& tensors) override;
};

}  // namespace vuna

#endif
