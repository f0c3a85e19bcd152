#include "engine_client_tensor_util.h"

#include <cstring>
#include <new>
#include <type_traits>

#include "byte_coding.h"
#include "cv_log.h"
#include "engine_client_image_buffer_impl.h"
#include "engine_client_neural_network_buffer_impl.h"
#include "serialize_util.h"

namespace vuna {
namespace {

constexpr uint32_t IMAGE_RECORD_SIZE = 24;
constexpr uint32_t NN_RECORD_SIZE = 20;
constexpr size_t NN_RECORD_DIMS = 4;
// Two length words and the tail of the description, beside "tensorNum" and "tensorInfo".
constexpr uint64_t DESCRIPTION_OVERHEAD = 4 + 4 + 4 + 4;

// The entries as this library's own class; false, with `impls` empty, at the first null or foreign
// one. The callers log, so that their lines name the operation the caller called.
template <typename Impl, typename Interface>
bool CheckedImpls(const std::vector<std::shared_ptr<Interface>>& buffers,
                  std::vector<std::shared_ptr<Impl>>& impls) {
    impls.reserve(buffers.size());
    for (const auto& buffer : buffers) {
        auto impl = std::dynamic_pointer_cast<Impl>(buffer);
        if (impl == nullptr) {
            impls.clear();
            return false;
        }
        impls.push_back(impl);
    }
    return true;
}

// Writes the description of `tensors` records of `recordSize` bytes, the records coming from
// `writer`. The error text, empty on success; on failure the description is partly written.
std::string WriteDescription(size_t tensors, uint32_t recordSize, const GetSrcFunc& writer,
                             std::string& description) {
    if (tensors > (UINT32_MAX - DESCRIPTION_OVERHEAD) / recordSize) {
        return "tensorInfo:too many tensors";
    }
    uint32_t count = static_cast<uint32_t>(tensors);
    std::vector<SerializeItem> items = {
        {"tensorNum", sizeof(count), &count, nullptr},
        {"tensorInfo", count * recordSize, nullptr, &writer},
    };
    uint32_t total = SerializeUtil::CalcSerializeDataSize(items);
    description.resize(total);
    return SerializeUtil::SerializeToBuffer(items, reinterpret_cast<uint8_t*>(&description[0]), total);
}

template <typename Impl>
std::vector<std::shared_ptr<ITensor>> AsTensors(const std::vector<std::shared_ptr<Impl>>& impls) {
    return std::vector<std::shared_ptr<ITensor>>(impls.begin(), impls.end());
}

}  // namespace

std::vector<std::shared_ptr<ITensor>> EngineClientTensorUtil::ConvertImageBuffers(
    const std::vector<std::shared_ptr<IImageBuffer>>& buffers, std::string& description) {
    std::vector<std::shared_ptr<EngineClientImageBufferImpl>> impls;
    if (!CheckedImpls(buffers, impls)) {
        CV_LOGE("%s is nullptr.", "unkown IImageBuffer, must be EngineClientImageBufferImpl, impl");
        return {};
    }
    GetSrcFunc writer = [&impls](uint8_t* dest, uint32_t /* size */) -> int32_t {
        for (const auto& impl : impls) {
            const int32_t record[] = {impl->Batch(),  impl->Height(),     impl->Width(),
                                      impl->Format(), impl->ColorSpace(), impl->Rotation()};
            std::memcpy(dest, record, sizeof(record));
            dest += sizeof(record);
        }
        return 0;
    };
    const std::string error = WriteDescription(impls.size(), IMAGE_RECORD_SIZE, writer, description);
    if (!error.empty()) {
        CV_LOGE("serialize to buffer failed, %s", error.c_str());
        return {};
    }
    return AsTensors(impls);
}

std::vector<std::shared_ptr<ITensor>> EngineClientTensorUtil::ConvertNeuralNetworkBuffers(
    const std::vector<std::shared_ptr<INeuralNetworkBuffer>>& buffers, std::string& description) {
    std::vector<std::shared_ptr<EngineClientNeuralNetworkBufferImpl>> impls;
    if (!CheckedImpls(buffers, impls)) {
        CV_LOGE("%s is nullptr.",
                "unkown INeuralNetworkBuffer, must be EngineClientNeuralNetworkBufferImpl, impl");
        return {};
    }
    GetSrcFunc writer = [&impls](uint8_t* dest, uint32_t /* size */) -> int32_t {
        for (const auto& impl : impls) {
            Dimension dimension = impl->GetDimension();
            if (dimension.dims.size() != NN_RECORD_DIMS) {
                CV_LOGE("illegal tensor dimension size");
                return -1;
            }
            StoreU32(dest, static_cast<uint32_t>(dimension.dataType));
            for (size_t i = 0; i < NN_RECORD_DIMS; ++i) {
                StoreU32(dest + 4 * (i + 1), dimension.dims[i]);
            }
            dest += NN_RECORD_SIZE;
        }
        return 0;
    };
    const std::string error = WriteDescription(impls.size(), NN_RECORD_SIZE, writer, description);
    if (!error.empty()) {
        CV_LOGE("serialize to buffer failed, %s", error.c_str());
        return {};
    }
    return AsTensors(impls);
}

std::vector<std::shared_ptr<ITensor>> EngineClientTensorUtil::RecoverImageBuffers(
    const std::string& /* description */,
    const std::vector<std::shared_ptr<SharedMemoryTensor>>& /* tensors */) {
    CV_LOGE("RecoverImageBuffers failed, not supported in client side");
    return {};
}

std::vector<std::shared_ptr<ITensor>> EngineClientTensorUtil::RecoverNeuralNetworkBuffers(
    const std::string& /* description */,
    const std::vector<std::shared_ptr<SharedMemoryTensor>>& /* tensors */) {
    CV_LOGE("RecoverImageBuffers failed, not supported in client side");
    return {};
}

extern "C" ITensorUtil* GetTensorUtilForClient() {
    // Built in static storage and never destroyed, so that it cannot fail to exist and stays usable
    // from callers' own exit-time code.
    static std::aligned_storage_t<sizeof(EngineClientTensorUtil), alignof(EngineClientTensorUtil)> storage;
    static EngineClientTensorUtil* const instance = new (&storage) EngineClientTensorUtil();
    return instance;
}

}  // namespace vuna
