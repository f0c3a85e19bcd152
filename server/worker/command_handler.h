/*
 * The commands of one connection, 1000 (INIT) to 1004 (RELEASE), and the services it owns.
 *
 * Every request is decoded from a private copy of its item file with the same item-buffer and
 * Context code the client writes it with; anything that does not decode, names a service this
 * connection does not own, or carries the wrong descriptors is answered with a failure status and
 * changes nothing. Service ids are process-wide, 64-bit, never 0 and never reused.
 */
#ifndef AIENGINE_COMMAND_HANDLER_H
#define AIENGINE_COMMAND_HANDLER_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "borrowed_fd.h"
#include "connection_channel.h"
#include "engine_contract.h"
#include "engine_instance.h"
#include "plugin_registry.h"
#include "server_settings.h"
#include "server_stats.h"
#include "server_status.h"
#include "tensor_mapper.h"
#include "unique_fd.h"
#include "wire_message.h"

namespace aiengine {

// What goes back: a status and, on success of INIT, PROCESS and REGISTER_LISTENER, one file.
struct CommandReply {
    ServerStatus status = SERVER_OK;
    vuna::UniqueFd file;
    uint32_t size = 0;
};

// One tensor a request carries (each descriptor after its request file): the message's handle (its
// descriptor, which the message owns, and the size its client claims), and the bytes its file was
// counted with against the file budget (NOT_COUNTED: the file budget is not kept).
struct RequestTensor : vuna::wire::WireHandle {
    static constexpr uint64_t NOT_COUNTED = UINT64_MAX;
    uint64_t counted = NOT_COUNTED;
};

// The tensors of `request`, taken once from its descriptors and their sizes, into `tensors`.
void TensorsOf(const vuna::wire::WireMessage& request, std::vector<RequestTensor>& tensors);

// The row of a command code: INIT ... RELEASE in their order, anything else STAT_OTHER.
inline StatCommand StatCommandOf(int32_t command) {
    return command >= vuna::ENGINE_SERVICE_INIT && command <= vuna::ENGINE_SERVICE_RELEASE
               ? static_cast<StatCommand>(command - vuna::ENGINE_SERVICE_INIT)
               : STAT_OTHER;
}

class CommandHandler {
public:
    // `stats`, when given, counts every command (by the service type it reaches) and must outlive
    // the handler.
    CommandHandler(const ServerSettings& settings, PluginRegistry& plugins,
                   std::shared_ptr<ConnectionChannel> channel, ServerStats* stats = nullptr);
    CommandHandler(const CommandHandler&) = delete;
    CommandHandler& operator=(const CommandHandler&) = delete;

    // `tensors` are those of `request` (TensorsOf), each with the bytes its file was counted with
    // against the file budget; a tensor whose claim is larger is refused.
    CommandReply Handle(const vuna::wire::WireMessage& request, const std::vector<RequestTensor>& tensors);
    // The same, with tensors not counted against a file budget.
    CommandReply Handle(const vuna::wire::WireMessage& request);
    // Service ids of this process follow `base` (one worker process per connection takes its own
    // range, so ids stay unique across the server's connections). Before the first service.
    static void SetServiceIdBase(uint64_t base);
    // Destroys every service of the connection and drops the tensor mappings it kept.
    void ReleaseAll() {
        services_.clear();
        typeOf_.clear();
        mapper_.Clear();
        spareReply_.Reset();
    }
    // Makes the file the next reply is written into, so that a command does not wait for
    // its creation; called between commands, when the client has its reply.
    void PrepareReplyFile();
    const TensorMapper& Mapper() const { return mapper_; }
    bool HoldsServices() const { return !services_.empty(); }
    size_t ServiceCount() const { return services_.size(); }
    // Unmaps every tensor mapping kept from earlier commands (later ones map afresh).
    void DropKeptMappings() { mapper_.Clear(); }

private:
    struct Identity {
        uint64_t serviceId = 0;
        std::string serviceType;
        std::string dllPath;
    };
    // A service of this connection and its statistics record (null when not counted).
    struct Found {
        EngineInstance* service = nullptr;
        TypeStats* stats = nullptr;
    };
    // One tensor of a PROCESS command, from the request's descriptor to the engine's view.
    struct Tensor {
        vuna::BorrowedFd fd = -1;  // the request's, which owns it
        uint32_t size = 0;
        bool output = false;
        AieTensorView view{};
        TensorFile file;   // what the checks found it to be (a DMA-BUF or a memfd)
        bool hit = false;  // a kept mapping served it
    };

    // Every command answers with a status; `reached` is set to the statistics record of the
    // service it reached, if any.
    CommandReply Run(const vuna::wire::WireMessage& request, TypeStats*& reached);
    // Destroys one service; false when the connection has none of that id.
    bool Forget(uint64_t id);

    // A service that OpenService may just have created for the running command: destroyed again
    // when the guard goes, unless the command committed it (the client learns only of services
    // whose command succeeded). Guards nothing for a service that existed before.
    class FreshService {
    public:
        FreshService(CommandHandler& handler, const EngineInstance& service, bool fresh)
            : handler_(handler), id_(service.Id()), pending_(fresh) {}
        ~FreshService() {
            if (pending_) {
                handler_.Forget(id_);
            }
        }
        FreshService(const FreshService&) = delete;
        FreshService& operator=(const FreshService&) = delete;
        void Commit() { pending_ = false; }

    private:
        CommandHandler& handler_;
        const uint64_t id_;
        bool pending_;
    };
    ServerStatus Dispatch(const vuna::wire::WireMessage& request, const std::vector<uint8_t>& bytes,
                          CommandReply& reply, TypeStats*& reached);
    ServerStatus Init(const std::vector<uint8_t>& bytes, CommandReply& reply, TypeStats*& reached);
    ServerStatus RegisterListener(const std::vector<uint8_t>& bytes, CommandReply& reply,
                                  TypeStats*& reached);
    ServerStatus Process(const vuna::wire::WireMessage& request, const std::vector<uint8_t>& bytes,
                         CommandReply& reply, TypeStats*& reached);
    ServerStatus Deinit(const std::vector<uint8_t>& bytes, TypeStats*& reached);
    ServerStatus Release(const std::vector<uint8_t>& bytes, TypeStats*& reached);
    ServerStatus CreateService(const Identity& identity, Found& created);
    // The service `id` of this connection, or none (logged).
    Found Find(uint64_t id);
    // Id 0 creates a service; any other id must name one of this connection's services.
    ServerStatus OpenService(const Identity& identity, Found& found);
    // Decodes the identity of an INIT (its "cfgPara" into `config`) or REGISTER_LISTENER request
    // (no config) and opens its service.
    ServerStatus OpenRequested(const std::vector<uint8_t>& bytes, vuna::Context* config, Identity& identity,
                               Found& found);
    // Whether the PROCESS `request` announced by `info` may run on `service`: it carries the tensors
    // it announces, the service is initialised and the client has not cancelled it (logged).
    ServerStatus Runnable(const vuna::wire::WireMessage& request, const vuna::FixedSizeInfo& info,
                          const EngineInstance& service);
    // Maps the tensors of the command (tensors_), the first `inputCount` inputs, and counts them in
    // `stats`; false (logged) when one is refused.
    bool MapTensors(uint32_t inputCount, TensorMapper::Command& command, TypeStats* stats,
                    std::vector<Tensor>& tensors);
    // Runs the engine on the mapped tensors, the CPU access to DMA-BUFs bracketed around it.
    ServerStatus RunEngine(EngineInstance& service, const vuna::Context& input,
                           const std::vector<Tensor>& tensors, vuna::Context& output);

    const ServerSettings& settings_;
    PluginRegistry& plugins_;
    std::shared_ptr<ConnectionChannel> channel_;
    std::map<uint64_t, std::unique_ptr<EngineInstance>> services_;
    // The copy of the request being served; its memory is kept for the connection's next request.
    std::vector<uint8_t> requestBytes_;
    ServerStats* stats_;
    std::map<uint64_t, TypeStats*> typeOf_;  // the statistics record of each service, when counted
    TensorMapper mapper_;                    // this connection's tensor mappings, kept between commands
    vuna::UniqueFd spareReply_;              // a new file for the next reply, or none
    const std::vector<RequestTensor>* tensors_ = nullptr;  // of the command being handled
};

}  // namespace aiengine

#endif
