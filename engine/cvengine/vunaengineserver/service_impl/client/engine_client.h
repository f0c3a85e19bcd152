/*
 * EngineClient: one engine service instance in the server, driven through numbered commands.
 *
 * Each operation writes its named items into a new shared-memory file, sends the file's descriptor
 * (followed, for Process, by duplicates of the tensors' descriptors) through the request object,
 * reads the reply where the command has one, and closes every descriptor of the request and the
 * reply before it returns, whatever the outcome. The service id comes from the first INIT or
 * REGISTER_LISTENER reply and is never reset; destroying a client that has one releases the service.
 * Not synchronised: one client, one thread at a time.
 */
#ifndef VUNA_ENGINE_CLIENT_H
#define VUNA_ENGINE_CLIENT_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine_contract.h"
#include "engine_service.h"
#include "rpc_request.h"

namespace vuna {

class EngineClient : public IEngineService {
public:
    EngineClient(int clientCode, const std::string& serviceType, const std::string& dllPath);
    // Sends RELEASE when the client holds a service id; failures are only logged.
    ~EngineClient() override;
    EngineClient(const EngineClient&) = delete;
    EngineClient& operator=(const EngineClient&) = delete;

    int Init(const Context& configuration) override;
    int Process(const Context& input, const std::vector<std::shared_ptr<ITensor>>& inputTensors,
                const std::vector<std::shared_ptr<ITensor>>& outputTensors, Context& output) override;
    // Returns 0 without sending anything while the client has no service id.
    int Deinit() override;
    int RegisterListener(const std::shared_ptr<rpc::IRPCListener>& listener) override;

private:
    std::string serviceType_;
    std::string dllPath_;
    uint64_t serviceId_ = 0;
    int32_t clientCode_;
    std::shared_ptr<rpc::IRpcRequest> request_;
};

}  // namespace vuna

#endif
