#include "engine_client.h"

#include <fcntl.h>

#include <functional>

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

SerializeItem ServiceIdItem(const uint64_t& serviceId) {
    static_assert(sizeof(serviceId) == SERVICE_ID_SIZE, "a service id travels as 8 bytes");
    return {ITEM_SERVICE_ID, SERVICE_ID_SIZE, &serviceId, nullptr};
}

SerializeItem StringItem(const char* name, const std::string& value) {
    return {name, static_cast<uint32_t>(value.size()), value.data(), nullptr};
}

// The items that identify a client's service: its id (0 while it has none), type and library.
std::vector<SerializeItem> IdentityItems(const uint64_t& serviceId, const std::string& serviceType,
                                         const std::string& dllPath) {
    return {ServiceIdItem(serviceId), StringItem(ITEM_SERVICE_TYPE, serviceType),
            StringItem(ITEM_DLL_PATH, dllPath)};
}

// Reads the service id from a reply of exactly one handle holding one 8-byte item. The id is
// written in place, so a reply whose item is intact but whose tail is not still sets it.
int ExtractServiceId(std::vector<rpc::RpcHandle>& reply, uint64_t& serviceId) {
    if (reply.size() != 1) {
        CV_LOGE("size not match");
        return 1;
    }
    const std::vector<DeserializeItem> items{{ITEM_SERVICE_ID, SERVICE_ID_SIZE, &serviceId, nullptr}};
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
    const std::vector<DeserializeItem> items{{ITEM_OUTPUT, ITEM_SIZE_ANY, nullptr, &readOutput}};
    if (DedicatedSerializer::DeserializeFromHandle(items, reply[0]) != 0) {
        CV_LOGE("failed: DeserializeFromHandle failed");
        return 1;
    }
    return 0;
}

// Where a command stopped: NONE when every step succeeded.
enum class CommandStep { NONE, SERIALIZE, EXECUTE, READ_REPLY };

struct CommandOutcome {
    CommandStep failed;
    int ret;  // 0 on success, the Execute result when it failed, 1 for the other steps
};

// Reads what a command needs from its reply handles; 0 on success.
using ReplyReader = std::function<int(std::vector<rpc::RpcHandle>&)>;

// The one sequence of every command: a request file written from `items` into one request handle
// (which starts at descriptor -1), the descriptors of `inputTensors` and then `outputTensors`
// appended, Execute with an empty reply list, the reply read by `readReply` when there is one, and
// every descriptor of both lists closed before it returns, whatever the outcome. Nothing is logged
// here: each operation logs the step that failed under its own name.
CommandOutcome RunCommand(rpc::IRpcRequest& request, int32_t clientCode, int32_t command,
                          const std::vector<SerializeItem>& items, const ReplyReader* readReply,
                          const std::vector<std::shared_ptr<ITensor>>* inputTensors = nullptr,
                          const std::vector<std::shared_ptr<ITensor>>* outputTensors = nullptr) {
    std::vector<rpc::RpcHandle> requestHandles(1, rpc::RpcHandle{-1, 0});
    std::vector<rpc::RpcHandle> replyHandles;
    // A failed write leaves no descriptor behind, and the list holds nothing to close then.
    if (DedicatedSerializer::SerializeToHandle(items, requestHandles[0]) != 0) {
        return {CommandStep::SERIALIZE, 1};
    }
    if (inputTensors != nullptr) {
        AddTensorHandlesToRpcHandles(*inputTensors, requestHandles);
    }
    if (outputTensors != nullptr) {
        AddTensorHandlesToRpcHandles(*outputTensors, requestHandles);
    }
    CommandOutcome outcome{CommandStep::NONE, 0};
    const int ret = request.Execute(EXECUTE_FLAGS, clientCode, command, requestHandles, replyHandles);
    if (ret != 0) {
        outcome = {CommandStep::EXECUTE, ret};
    } else if (readReply != nullptr && (*readReply)(replyHandles) != 0) {
        outcome = {CommandStep::READ_REPLY, 1};
    }
    DedicatedSerializer::CloseRpcHandles(requestHandles);
    DedicatedSerializer::CloseRpcHandles(replyHandles);
    return outcome;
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
        const CommandOutcome outcome =
            RunCommand(*request_, clientCode_, ENGINE_SERVICE_RELEASE, {ServiceIdItem(serviceId_)}, nullptr);
        if (outcome.failed == CommandStep::SERIALIZE) {
            CV_LOGE("SerializeToHandle failed");
        } else if (outcome.failed == CommandStep::EXECUTE) {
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
        {ITEM_CONFIG, DedicatedSerializer::GetContextItemSize(configuration), nullptr, &writeConfiguration});
    // The id comes from the first reply only; a client that has one keeps it.
    const ReplyReader readServiceId = [this](std::vector<rpc::RpcHandle>& reply) {
        return ExtractServiceId(reply, serviceId_);
    };
    const CommandOutcome outcome = RunCommand(*request_, clientCode_, ENGINE_SERVICE_INIT, items,
                                              serviceId_ == 0 ? &readServiceId : nullptr);
    if (outcome.failed == CommandStep::SERIALIZE) {
        CV_LOGE("SerializeToHandle failed");
        return 1;
    }
    if (outcome.failed == CommandStep::EXECUTE) {
        CV_LOGE("INIT command execute failed");
        return outcome.ret;
    }
    if (outcome.failed == CommandStep::READ_REPLY) {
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
    const ReplyReader readOutput = [&output](std::vector<rpc::RpcHandle>& reply) {
        return ExtractContextValue(reply, output);
    };
    const CommandOutcome outcome =
        RunCommand(*request_, clientCode_, ENGINE_SERVICE_PROCESS,
                   {{ITEM_FIXED_SIZE_INFO, sizeof(info), &info, nullptr},
                    {ITEM_INPUT, DedicatedSerializer::GetContextItemSize(input), nullptr, &writeInput}},
                   &readOutput, &inputTensors, &outputTensors);
    if (outcome.failed == CommandStep::SERIALIZE) {
        CV_LOGE("SerializeToHandle failed");
        return 1;
    }
    if (outcome.failed == CommandStep::EXECUTE) {
        CV_LOGE("PROCESS command execute failed");
        return outcome.ret;
    }
    if (outcome.failed == CommandStep::READ_REPLY) {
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
    const CommandOutcome outcome =
        RunCommand(*request_, clientCode_, ENGINE_SERVICE_DEINIT, {ServiceIdItem(serviceId_)}, nullptr);
    if (outcome.failed == CommandStep::SERIALIZE) {
        CV_LOGE("SerializeToHandle failed");
        return 1;
    }
    if (outcome.failed == CommandStep::EXECUTE) {
        CV_LOGE("DEINIT command execute failed");
        return outcome.ret;
    }
    CV_LOGI("Deinit success");
    return 0;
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
    const ReplyReader readServiceId = [this](std::vector<rpc::RpcHandle>& reply) {
        return ExtractServiceId(reply, serviceId_);
    };
    const CommandOutcome outcome = RunCommand(*request_, clientCode_, ENGINE_SERVICE_REGISTER_LISTENER,
                                              IdentityItems(serviceId_, serviceType_, dllPath_),
                                              serviceId_ == 0 ? &readServiceId : nullptr);
    if (outcome.failed == CommandStep::SERIALIZE) {
        CV_LOGE("engine_client SerializeToHandle FAILURE");
        return 1;
    }
    if (outcome.failed == CommandStep::EXECUTE) {
        CV_LOGE("engine_client Execute ENGINE_SERVICE_REGISTER_LISTENER FAILURE");
        return outcome.ret;
    }
    if (outcome.failed == CommandStep::READ_REPLY) {
        CV_LOGE("ExtractServiceId failed");
        return 1;
    }
    CV_LOGI("engine_client RegisterListener Execute ENGINE_SERVICE_REGISTER_LISTENER SUCCESS");
    return 0;
}

}  // namespace vuna
