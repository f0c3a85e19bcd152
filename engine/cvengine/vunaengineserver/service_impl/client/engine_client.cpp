#include "engine_client.h"

#include <fcntl.h>

#include "cv_log.h"
#include "dedicated_serializer.h"
#include "engine_rpc_request_client.h"
#include "engine_tensor.h"
#include "make_shared_nothrow.h"
#include "serialize_util.h"

namespace vuna {
namespace {

constexpr int32_t CLIENT_CODE = 123;
// The first argument of every Execute; the transport gives it no meaning.
constexpr int32_t EXECUTE_FLAGS = 0;

// The head of every PROCESS request, native byte order, no padding. The counts are the lengths
// of the tensor lists as passed, even when fewer tensor handles could be attached.
struct FixedSizeInfo {
    uint64_t serviceId;
    uint32_t inputCount;
    uint32_t outputCount;
};
static_assert(sizeof(FixedSizeInfo) == 16, "FixedSizeInfo travels as exactly 16 bytes");

// The request and reply handles of one command. Both lists are closed, request first, when the
// command's scope ends, so no descriptor outlives a command on any path.
class CommandHandles {
public:
    CommandHandles() : request(1, rpc::RpcHandle{}) {}
    ~CommandHandles() {
        DedicatedSerializer::CloseRpcHandles(request);
        DedicatedSerializer::CloseRpcHandles(reply);
    }
    CommandHandles(const CommandHandles&) = delete;
    CommandHandles& operator=(const CommandHandles&) = delete;

    // Writes `items` into the first request handle. A failure leaves no descriptor behind, and the
    // list is emptied so that nothing is closed in its name.
    bool Serialize(const std::vector<SerializeItem>& items) {
        if (DedicatedSerializer::SerializeToHandle(items, request[0]) != 0) {
            request.clear();
            return false;
        }
        return true;
    }

    std::vector<rpc::RpcHandle> request;
    std::vector<rpc::RpcHandle> reply;
};

SerializeItem ServiceIdItem(const uint64_t& serviceId) {
    return {"serviceId", sizeof(serviceId), &serviceId, nullptr};
}

SerializeItem StringItem(const char* name, const std::string& value) {
    return {name, static_cast<uint32_t>(value.size()), value.data(), nullptr};
}

// The items that identify a client's service: its id (0 while it has none), type and library.
std::vector<SerializeItem> IdentityItems(const uint64_t& serviceId, const std::string& serviceType,
                                         const std::string& dllPath) {
    return {ServiceIdItem(serviceId), StringItem("serviceType", serviceType), StringItem("dllPath", dllPath)};
}

// Reads the service id from a reply of exactly one handle holding one 8-byte item. The id is
// written in place, so a reply whose item is intact but whose tail is not still sets it.
int ExtractServiceId(std::vector<rpc::RpcHandle>& reply, uint64_t& serviceId) {
    if (reply.size() != 1) {
        CV_LOGE("size not match");
        return 1;
    }
    const std::vector<DeserializeItem> items{{"serviceId", sizeof(serviceId), &serviceId, nullptr}};
    if (DedicatedSerializer::DeserializeFromHandle(items, reply[0]) != 0) {
        CV_LOGE("DeserializeFromHandle failed");
        return 1;
    }
    return 0;
}

// Appends a close-on-exec duplicate of each tensor's descriptor, in list order, stopping at the
// first entry that holds no tensor or reports no handle. A failed duplication appends -1.
void AddTensorHandlesToRpcHandles(const std::vector<std::shared_ptr<ITensor>>& tensors,
                                  std::vector<rpc::RpcHandle>& handles) {
    for (const std::shared_ptr<ITensor>& tensor : tensors) {
        NativeHandle native{0, 0, 0};
        if (tensor == nullptr || tensor->GetHandle(native) != 0) {
            return;
        }
        handles.push_back({fcntl(native.fd, F_DUPFD_CLOEXEC, 0), native.size});
    }
}

// Merges the "outPara" Context of a one-handle reply into `output`; entries decoded before a
// failure stay merged.
int ExtractContextValue(std::vector<rpc::RpcHandle>& reply, Context& output) {
    if (reply.size() != 1) {
        CV_LOGE("ExtractContextValue failed");
        return 1;
    }
    const SetDestFunc readOutput = [&output](const uint8_t* src, uint32_t length) {
        return DedicatedSerializer::ReadContextFromBuffer(src, length, output);
    };
    const std::vector<DeserializeItem> items{{"outPara", ITEM_SIZE_ANY, nullptr, &readOutput}};
    if (DedicatedSerializer::DeserializeFromHandle(items, reply[0]) != 0) {
        CV_LOGE("failed: DeserializeFromHandle failed");
        return 1;
    }
    return 0;
}

}  // namespace

void CreateEngineClient(const std::string& serviceType, const std::string& dllPath,
                        std::shared_ptr<IEngineService>& client) {
    client = make_shared_nothrow<EngineClient>(CLIENT_CODE, serviceType, dllPath);
    if (client == nullptr) {
        CV_LOGE("%s is nullptr.", "client");
    }
}

EngineClient::EngineClient(int clientCode, const std::string& serviceType, const std::string& dllPath)
    : serviceType_(serviceType),
      dllPath_(dllPath),
      serviceId_(0),
      clientCode_(clientCode),
      request_(CreateRpcRequest()) {}

EngineClient::~EngineClient() {
    if (serviceId_ != 0 && request_ == nullptr) {
        CV_LOGE("%s is nullptr.", "request_");
    } else if (serviceId_ != 0) {
        CommandHandles handles;
        if (!handles.Serialize({ServiceIdItem(serviceId_)})) {
            CV_LOGE("SerializeToHandle failed");
        } else if (request_->Execute(EXECUTE_FLAGS, clientCode_, ENGINE_SERVICE_RELEASE, handles.request,
                                     handles.reply) != 0) {
            CV_LOGE("command execute failed");
        }
    }
    request_.reset();
}

int EngineClient::Init(const Context& configuration) {
    if (request_ == nullptr) {
        CV_LOGE("%s is nullptr.", "request_");
        return 1;
    }
    const GetSrcFunc writeConfiguration = [&configuration](uint8_t* dest, uint32_t size) {
        return DedicatedSerializer::WriteContextToBuffer(configuration, dest, size);
    };
    std::vector<SerializeItem> items = IdentityItems(serviceId_, serviceType_, dllPath_);
    items.push_back(
        {"cfgPara", DedicatedSerializer::GetContextItemSize(configuration), nullptr, &writeConfiguration});
    CommandHandles handles;
    if (!handles.Serialize(items)) {
        CV_LOGE("SerializeToHandle failed");
        return 1;
    }
    const int ret =
        request_->Execute(EXECUTE_FLAGS, clientCode_, ENGINE_SERVICE_INIT, handles.request, handles.reply);
    if (ret != 0) {
        CV_LOGE("INIT command execute failed");
        return ret;
    }
    if (serviceId_ == 0 && ExtractServiceId(handles.reply, serviceId_) != 0) {
        CV_LOGE("ExtractServiceId failed");
        return 1;
    }
    CV_LOGI("Init success");
    return 0;
}

int EngineClient::Process(const Context& input, const std::vector<std::shared_ptr<ITensor>>& inputTensors,
                          const std::vector<std::shared_ptr<ITensor>>& outputTensors, Context& output) {
    if (serviceId_ == 0) {
        CV_LOGE("Process failed, illegal serviceId[%lu]", serviceId_);
        return 1;
    }
    if (request_ == nullptr) {
        CV_LOGE("%s is nullptr.", "request_");
        return 1;
    }
    const FixedSizeInfo info{serviceId_, static_cast<uint32_t>(inputTensors.size()),
                             static_cast<uint32_t>(outputTensors.size())};
    const GetSrcFunc writeInput = [&input](uint8_t* dest, uint32_t size) {
        return DedicatedSerializer::WriteContextToBuffer(input, dest, size);
    };
    CommandHandles handles;
    if (!handles.Serialize(
            {{"fixedSizeInfo", sizeof(info), &info, nullptr},
             {"inPara", DedicatedSerializer::GetContextItemSize(input), nullptr, &writeInput}})) {
        CV_LOGE("SerializeToHandle failed");
        return 1;
    }
    AddTensorHandlesToRpcHandles(inputTensors, handles.request);
    AddTensorHandlesToRpcHandles(outputTensors, handles.request);
    const int ret =
        request_->Execute(EXECUTE_FLAGS, clientCode_, ENGINE_SERVICE_PROCESS, handles.request, handles.reply);
    if (ret != 0) {
        CV_LOGE("PROCESS command execute failed");
        return ret;
    }
    if (ExtractContextValue(handles.reply, output) != 0) {
        CV_LOGE("ExtractContextValue failed");
        return 1;
    }
    CV_LOGI("Process success");
    return 0;
}

int EngineClient::Deinit() {
    if (serviceId_ == 0) {
        return 0;
    }
    if (request_ == nullptr) {
        CV_LOGE("%s is nullptr.", "request_");
        return 1;
    }
    CommandHandles handles;
    if (!handles.Serialize({ServiceIdItem(serviceId_)})) {
        CV_LOGE("SerializeToHandle failed");
        return 1;
    }
    const int ret =
        request_->Execute(EXECUTE_FLAGS, clientCode_, ENGINE_SERVICE_DEINIT, handles.request, handles.reply);
    if (ret != 0) {
        CV_LOGE("DEINIT command execute failed");
    } else {
        CV_LOGI("Deinit success");
    }
    return ret;
}

int EngineClient::RegisterListener(const std::shared_ptr<rpc::IRPCListener>& listener) {
    CV_LOGI("engine_client RegisterListener start");
    if (request_ == nullptr) {
        CV_LOGE("%s is nullptr.", "request_");
        return 1;
    }
    if (request_->SetListener(clientCode_, std::vector<rpc::RpcHandle>(), listener) != 0) {
        CV_LOGE("engine_client SetListener FAILURE");
        return 1;
    }
    CV_LOGI("engine_client SetListener SUCCESS");
    CV_LOGI("engine_client RegisterListener Execute ENGINE_SERVICE_REGISTER_LISTENER start");
    CommandHandles handles;
    if (!handles.Serialize(IdentityItems(serviceId_, serviceType_, dllPath_))) {
        CV_LOGE("engine_client SerializeToHandle FAILURE");
        return 1;
    }
    const int ret = request_->Execute(EXECUTE_FLAGS, clientCode_, ENGINE_SERVICE_REGISTER_LISTENER,
                                      handles.request, handles.reply);
    if (ret != 0) {
        CV_LOGE("engine_client Execute ENGINE_SERVICE_REGISTER_LISTENER FAILURE");
        return ret;
    }
    if (serviceId_ == 0 && ExtractServiceId(handles.reply, serviceId_) != 0) {
        CV_LOGE("ExtractServiceId failed");
        return 1;
    }
    CV_LOGI("engine_client RegisterListener Execute ENGINE_SERVICE_REGISTER_LISTENER SUCCESS");
    return 0;
}

}  // namespace vuna
