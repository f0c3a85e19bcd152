#include "engine_rpc_request_client.h"

#include <dlfcn.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "cv_log.h"
#include "make_shared_nothrow.h"

namespace vuna {
namespace {

constexpr const char* RPC_REQUEST_LIB_NAME = "libai_hidl_request_client.so";
constexpr const char* CREATE_RPC_REQUEST_FUNC = "CreateRpcRequestWithServiceNameAndType";
constexpr const char* DESTROY_RPC_REQUEST_FUNC = "DestroyRpcRequest";

// The directory that holds this library, as an absolute path without a trailing '/', or empty when
// it cannot be found. The transport is only ever opened from there: a file of its name in the
// working directory or on the linker's search path must never be run inside the application.
std::string OwnDirectory() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&CreateRpcRequest), &info) == 0 || info.dli_fname == nullptr) {
        return std::string();
    }
    const std::string file(info.dli_fname);
    const size_t slash = file.rfind('/');
    if (slash == 0) {
        return std::string();  // the root directory
    }
    std::string directory = slash == std::string::npos ? std::string(".") : file.substr(0, slash);
    if (directory[0] == '/') {
        return directory;
    }
    char resolved[PATH_MAX + 1] = {};
    return realpath(directory.c_str(), resolved) != nullptr ? std::string(resolved) : std::string();
}

std::string TransportPath() {
    const std::string directory = OwnDirectory();
    return directory.empty() ? std::string() : directory + "/" + RPC_REQUEST_LIB_NAME;
}

}  // namespace

std::shared_ptr<rpc::IRpcRequest> CreateRpcRequest() {
    return make_shared_nothrow<EngineRpcRequestClient>();
}

EngineRpcRequestClient::EngineRpcRequestClient() {
    if (InitEnv()) {
        CV_LOGI("InitEnv succ");
    } else {
        CV_LOGE("InitEnv error");
    }
}

EngineRpcRequestClient::~EngineRpcRequestClient() {
    DeinitEnv();
    dllParser_.reset();
    rpcRequest_ = nullptr;
}

bool EngineRpcRequestClient::InitEnv() {
    dllParser_ = make_shared_nothrow<CVEngineDllParser>(TransportPath(), false);
    if (dllParser_ == nullptr) {
        CV_LOGE("%s is nullptr.", "CVEngineDllParser");
        return false;
    }
    dllParser_->Init();
    auto* create = dllParser_->GetFunction<rpc::CreateRpcRequestFunc>(CREATE_RPC_REQUEST_FUNC);
    if (create == nullptr) {
        CV_LOGE("%s is nullptr.", CREATE_RPC_REQUEST_FUNC);
        return false;
    }
    rpcRequest_ = create("aiengine_server", 1);
    if (rpcRequest_ == nullptr) {
        CV_LOGE("%s is nullptr.", "rpcRequest");
        return false;
    }
    return true;
}

void EngineRpcRequestClient::DeinitEnv() {
    if (rpcRequest_ == nullptr) {
        CV_LOGE("%s is nullptr.", "unnecessary, rpcRequest_");
        return;
    }
    if (dllParser_ == nullptr) {
        CV_LOGE("%s is nullptr.", "CVEngineDllParser");
        return;
    }
    auto* destroy = dllParser_->GetFunction<rpc::DestroyRpcRequestFunc>(DESTROY_RPC_REQUEST_FUNC);
    if (destroy == nullptr) {
        CV_LOGE("%s is nullptr.", DESTROY_RPC_REQUEST_FUNC);
        return;
    }
    destroy(rpcRequest_);
}

int EngineRpcRequestClient::Execute(int flags, int clientCode, int command,
                                    const std::vector<rpc::RpcHandle>& inputs,
                                    std::vector<rpc::RpcHandle>& outputs) {
    if (rpcRequest_ == nullptr) {
        CV_LOGE("%s is nullptr.", "failed, rpcRequest_");
        return 1;
    }
    return rpcRequest_->Execute(flags, clientCode, command, inputs, outputs);
}

int EngineRpcRequestClient::SetListener(int clientCode, const std::vector<rpc::RpcHandle>& handles,
                                        const std::shared_ptr<rpc::IRPCListener>& listener) {
    CV_LOGI("SetListener start");
    if (rpcRequest_ == nullptr) {
        CV_LOGE("%s is nullptr.", "rpcRequest_");
        return 1;
    }
    if (rpcRequest_->SetListener(clientCode, handles, listener) != 0) {
        CV_LOGE("SetListener FAILURE");
        return 1;
    }
    CV_LOGI("SetListener SUCCESS");
    return 0;
}

void EngineRpcRequestClient::UnsetListener(int /* clientCode */) {}

}  // namespace vuna
