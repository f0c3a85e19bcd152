#include "engine_rpc_request_client.h"

#include <dlfcn.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cv_log.h"
#include "make_shared_nothrow.h"

namespace vuna {
namespace {

constexpr const char* RPC_REQUEST_LIB_NAME = "libai_hidl_request_client.so";
constexpr const char* CREATE_RPC_REQUEST_FUNC = "CreateRpcRequestWithServiceNameAndType";
constexpr const char* DESTROY_RPC_REQUEST_FUNC = "DestroyRpcRequest";

// The file of this library as the dynamic linker names it, or empty when it cannot be found.
std::string OwnFile() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&CreateRpcRequest), &info) == 0 || info.dli_fname == nullptr) {
        return std::string();
    }
    return std::string(info.dli_fname);
}

// The transport's absolute path, fixed when the library is loaded: the dynamic linker may name the
// library by a relative path (dlopen("./lib..."), a relative LD_LIBRARY_PATH entry), which means
// the working directory of that moment, not of the moment a client is created. A plain array, so
// that no destructor of it runs at exit and a client created then still finds it; empty when the
// directory could not be resolved (the loader then refuses the empty path).
struct TransportPath {
    char path[PATH_MAX + 64] = {};
    TransportPath() {
        const std::string resolved = TransportPathBeside(OwnFile());
        if (resolved.size() < sizeof(path)) {
            std::memcpy(path, resolved.c_str(), resolved.size() + 1);
        }
    }
};
const TransportPath TRANSPORT_PATH;

}  // namespace

std::string TransportPathBeside(const std::string& libraryFile) {
    if (libraryFile.empty()) {
        return std::string();
    }
    const size_t slash = libraryFile.rfind('/');
    // The directory with its trailing '/': "/" itself for a library in the root directory.
    std::string directory = slash == std::string::npos ? std::string() : libraryFile.substr(0, slash + 1);
    if (directory.empty() || directory[0] != '/') {
        char resolved[PATH_MAX + 1] = {};
        const std::string relative = directory.empty() ? std::string(".") : directory;
        if (realpath(relative.c_str(), resolved) == nullptr) {
            return std::string();
        }
        directory = resolved;
        if (directory.back() != '/') {
            directory += '/';
        }
    }
    return directory + RPC_REQUEST_LIB_NAME;
}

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
    dllParser_ = make_shared_nothrow<CVEngineDllParser>(std::string(TRANSPORT_PATH.path), false);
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
