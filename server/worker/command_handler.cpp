/*
 * Turns one request message into one reply. Handle wraps Run with statistics; Run checks the
 * command code and descriptor count, copies the request file into requestBytes_, and Dispatch
 * passes those bytes to the command's method. Services live in services_ and their statistics
 * records in typeOf_, both keyed by service id, so entries are added and removed together. INIT
 * and REGISTER_LISTENER may create a service, PROCESS maps the request's tensors and runs the
 * engine, and RELEASE destroys the service. The request's tensor list is reached through tensors_,
 * which is set anew for each command.
 */
#include "command_handler.h"

#include <atomic>
#include <chrono>
#include <cstring>

#include "context_codec.h"
#include "dmabuf_access.h"
#include "item_buffer.h"
#include "reply_file.h"
#include "request_file.h"
#include "server_log.h"
#include "tensor_mapper.h"

namespace aiengine {
namespace {

using vuna::Context;
using vuna::DeserializeItem;
using vuna::ITEM_SIZE_ANY;
using vuna::SetDestFunc;

// One counter for the whole process, shared by its connections; it is atomic so that handlers on
// different threads can draw ids from it.
std::atomic<uint64_t>& LastServiceId() {
    static std::atomic<uint64_t> last{0};
    return last;
}

// fetch_add returns the value before the addition, so the 1 is added again: from a base of 0 the
// first id is 1, from a base of 1000 it is 1001. Id 0 thus stays free to mean "create a service"
// in OpenService.
uint64_t NextServiceId() {
    return LastServiceId().fetch_add(1) + 1;
}

// The returned function refers to `target` and does not own it, so the string must outlive it. The
// length comes with the bytes, so no terminating zero is needed.
SetDestFunc StringReader(std::string& target) {
    return [&target](const uint8_t* src, uint32_t length) {
        target.assign(reinterpret_cast<const char*>(src), length);
        return 0;
    };
}

bool Decode(const std::vector<DeserializeItem>& items, const std::vector<uint8_t>& bytes) {
    const vuna::ItemBufferStatus status =
        vuna::ItemBuffer::Read(items, bytes.data(), static_cast<uint32_t>(bytes.size()));
    if (!status.Ok()) {
        SERVER_LOGE("request refused: %s", vuna::ItemBuffer::Text(status, items).c_str());
        return false;
    }
    return true;
}

// Decodes "serviceId", "serviceType", "dllPath" and, when `config` is given, "cfgPara".
bool DecodeIdentity(const std::vector<uint8_t>& bytes, uint64_t& id, std::string& type, std::string& path,
                    Context* config) {
    // The item list below holds pointers to these readers, so they must be named locals that live
    // until Decode returns; a temporary would leave a dangling pointer.
    const SetDestFunc readType = StringReader(type);
    const SetDestFunc readPath = StringReader(path);
    Context unused;
    // A reader needs some Context to refer to even without `config`; `unused` fills that place and
    // stays empty, because the config item is then not added to the list.
    const SetDestFunc readConfig = vuna::ContextReader((config != nullptr ? *config : unused).Values());
    std::vector<DeserializeItem> items{{vuna::ITEM_SERVICE_ID, vuna::SERVICE_ID_SIZE, &id, nullptr},
                                       {vuna::ITEM_SERVICE_TYPE, ITEM_SIZE_ANY, nullptr, &readType},
                                       {vuna::ITEM_DLL_PATH, ITEM_SIZE_ANY, nullptr, &readPath}};
    if (config != nullptr) {
        items.push_back({vuna::ITEM_CONFIG, ITEM_SIZE_ANY, nullptr, &readConfig});
    }
    return Decode(items, bytes);
}

// Decodes "fixedSizeInfo" (its 16 bytes are copied into the record itself: no offset is typed
// here) and "inPara".
bool DecodeProcess(const std::vector<uint8_t>& bytes, vuna::FixedSizeInfo& info, Context& input) {
    const SetDestFunc readInput = vuna::ContextReader(input.Values());
    return Decode({{vuna::ITEM_FIXED_SIZE_INFO, sizeof(info), &info, nullptr},
                   {vuna::ITEM_INPUT, ITEM_SIZE_ANY, nullptr, &readInput}},
                  bytes);
}

bool DecodeServiceId(const std::vector<uint8_t>& bytes, uint64_t& id) {
    return Decode({{vuna::ITEM_SERVICE_ID, vuna::SERVICE_ID_SIZE, &id, nullptr}}, bytes);
}

// `id` is the function's own copy and the item points at it, which holds because the file is
// written before the function returns. The spare file is offered to Create, and a failure to make
// the reply becomes SERVER_E_INTERNAL.
ServerStatus ReplyWithId(uint64_t id, CommandReply& reply, vuna::UniqueFd& spare) {
    const std::vector<vuna::SerializeItem> items{
        {vuna::ITEM_SERVICE_ID, vuna::SERVICE_ID_SIZE, &id, nullptr}};
    return ReplyFile::Create(items, reply.file, reply.size, &spare) ? SERVER_OK : SERVER_E_INTERNAL;
}

ServerStatus ReplyWithContext(const Context& output, CommandReply& reply, vuna::UniqueFd& spare) {
    return ReplyFile::CreateWithContext(vuna::ITEM_OUTPUT, output.Values(), reply.file, reply.size, &spare)
               ? SERVER_OK
               : SERVER_E_INTERNAL;
}

}  // namespace

void TensorsOf(const vuna::wire::WireMessage& request, std::vector<RequestTensor>& tensors) {
    tensors.clear();
    // Handle 0 is the request file, so tensors start at 1: three handles give two tensors, and a
    // message with one handle or none gives an empty list.
    for (size_t i = 1; i < request.HandleCount(); ++i) {
        tensors.push_back(RequestTensor{request.Handle(i), RequestTensor::NOT_COUNTED});
    }
}

// A plain store: a base below ids already handed out would make the counter issue them again.
void CommandHandler::SetServiceIdBase(uint64_t base) {
    LastServiceId().store(base);
}

// Settings and plugins are kept by reference and must outlive the handler. The two mapping limits
// are handed to the mapper once, here.
CommandHandler::CommandHandler(const ServerSettings& settings, PluginRegistry& plugins,
                               std::shared_ptr<ConnectionChannel> channel, ServerStats* stats)
    : settings_(settings),
      plugins_(plugins),
      channel_(std::move(channel)),
      stats_(stats),
      mapper_(settings.maxMappedBytes, settings.maxMappedTensors) {}

CommandReply CommandHandler::Handle(const vuna::wire::WireMessage& request) {
    std::vector<RequestTensor> tensors;
    TensorsOf(request, tensors);
    return Handle(request, tensors);
}

CommandReply CommandHandler::Handle(const vuna::wire::WireMessage& request,
                                    const std::vector<RequestTensor>& tensors) {
    // Points at the caller's list, which is only sure to exist for this call; MapTensors reads it,
    // and nothing may use it between commands.
    tensors_ = &tensors;
    TypeStats* reached = nullptr;
    if (stats_ == nullptr) {
        return Run(request, reached);
    }
    const auto start = std::chrono::steady_clock::now();
    CommandReply reply = Run(request, reached);
    // A command that failed before it reached a service has no type to count under, so it goes to
    // the common record.
    TypeStats& record = reached != nullptr ? *reached : stats_->NoType();
    const StatCommand command = StatCommandOf(request.command);
    record.CountResult(command, reply.status);
    // Every PROCESS is timed, refused ones included. The time covers reading the request, mapping,
    // the engine run and writing the reply file, but not sending the reply.
    if (command == STAT_PROCESS) {
        const auto elapsed = std::chrono::steady_clock::now() - start;
        record.processLatency.Add(
            static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()));
    }
    return reply;
}

CommandReply CommandHandler::Run(const vuna::wire::WireMessage& request, TypeStats*& reached) {
    CommandReply reply;
    // Past this check the code is one of the five commands, which lets Dispatch treat its default
    // case as RELEASE.
    if (request.command < vuna::ENGINE_SERVICE_INIT || request.command > vuna::ENGINE_SERVICE_RELEASE) {
        reply.status = SERVER_E_UNKNOWN_COMMAND;
        return reply;
    }
    // Each command needs its request file as the first descriptor, and only PROCESS may carry
    // more. An INIT with two descriptors is refused; a PROCESS with one passes here as a command
    // without tensors.
    if (request.fds.empty() || (request.command != vuna::ENGINE_SERVICE_PROCESS && request.fds.size() != 1)) {
        reply.status = SERVER_E_BAD_HANDLES;
        return reply;
    }
    std::vector<uint8_t>& bytes = requestBytes_;
    const vuna::wire::WireHandle file = request.Handle(0);
    if (!RequestFile::Read(file.fd.Get(), file.size, settings_.maxRequestBytes, bytes)) {
        SERVER_LOGE("request file of %u bytes refused", file.size);
        reply.status = SERVER_E_BAD_REQUEST;
        return reply;
    }
    reply.status = Dispatch(request, bytes, reply, reached);
    // A failure status goes back without a file, even if one was set before the command failed.
    if (reply.status != SERVER_OK) {
        reply.file.Reset();
    }
    return reply;
}

ServerStatus CommandHandler::Dispatch(const vuna::wire::WireMessage& request,
                                      const std::vector<uint8_t>& bytes, CommandReply& reply,
                                      TypeStats*& reached) {
    switch (request.command) {
        case vuna::ENGINE_SERVICE_INIT:
            return Init(bytes, reply, reached);
        case vuna::ENGINE_SERVICE_PROCESS:
            return Process(request, bytes, reply, reached);
        case vuna::ENGINE_SERVICE_DEINIT:
            return Deinit(bytes, reached);
        case vuna::ENGINE_SERVICE_REGISTER_LISTENER:
            return RegisterListener(bytes, reply, reached);
        default:
            return Release(bytes, reached);
    }
}

// Erasing the map entry destroys the engine instance, so pointers from Find or CreateService to it
// are dead afterwards. The statistics record is only unlinked here, so a `reached` pointer taken
// earlier still serves Handle.
bool CommandHandler::Forget(uint64_t id) {
    typeOf_.erase(id);
    return services_.erase(id) != 0;
}

// Looks only in this connection's map, so an id that belongs to another connection is unknown
// here. The returned pointer does not own the service.
CommandHandler::Found CommandHandler::Find(uint64_t id) {
    auto it = services_.find(id);
    if (it == services_.end()) {
        SERVER_LOGE("service %llu is not one of this connection", static_cast<unsigned long long>(id));
        return Found{};
    }
    auto type = typeOf_.find(id);
    return Found{it->second.get(), type != typeOf_.end() ? type->second : nullptr};
}

// Nothing is entered in the maps until the limit, the plugin and the instance have all succeeded,
// so a failure leaves them as they were. An id drawn for an instance that could not be created is
// simply skipped.
ServerStatus CommandHandler::CreateService(const Identity& identity, Found& created) {
    if (services_.size() >= settings_.maxServicesPerConnection) {
        SERVER_LOGE("connection already holds %zu services", services_.size());
        return SERVER_E_LIMIT;
    }
    const AiePluginApi* api = nullptr;
    const ServerStatus loaded = plugins_.Load(identity.dllPath, api);
    if (loaded != SERVER_OK) {
        return loaded;
    }
    const uint64_t id = NextServiceId();
    std::unique_ptr<EngineInstance> instance =
        EngineInstance::Create(id, api, identity.serviceType, channel_);
    if (instance == nullptr) {
        return SERVER_E_NO_ENGINE;
    }
    // Taken before the move below empties `instance`; the object itself stays where it is on the
    // heap, so the pointer remains valid in the map.
    created.service = instance.get();
    services_.emplace(id, std::move(instance));
    if (stats_ != nullptr) {
        created.stats = &stats_->ForType(identity.serviceType);
        typeOf_.emplace(id, created.stats);
    }
    SERVER_LOGI("service %llu created", static_cast<unsigned long long>(id));
    return SERVER_OK;
}

ServerStatus CommandHandler::OpenService(const Identity& identity, Found& found) {
    if (identity.serviceId == 0) {
        return CreateService(identity, found);
    }
    found = Find(identity.serviceId);
    return found.service != nullptr ? SERVER_OK : SERVER_E_UNKNOWN_SERVICE;
}

ServerStatus CommandHandler::OpenRequested(const std::vector<uint8_t>& bytes, Context* config,
                                           Identity& identity, Found& found) {
    if (!DecodeIdentity(bytes, identity.serviceId, identity.serviceType, identity.dllPath, config)) {
        return SERVER_E_BAD_REQUEST;
    }
    return OpenService(identity, found);
}

// Opens the service, initialises it, then writes the reply with its id. A failure at either of the
// last two steps destroys a service created by this command, while one that existed before stays
// in the map.
ServerStatus CommandHandler::Init(const std::vector<uint8_t>& bytes, CommandReply& reply,
                                  TypeStats*& reached) {
    Identity identity;
    Context config;
    Found found;
    ServerStatus status = OpenRequested(bytes, &config, identity, found);
    // Set before the status is checked, so that a later failure is still counted under the
    // service's type.
    reached = found.stats;
    if (status != SERVER_OK) {
        return status;
    }
    EngineInstance& service = *found.service;
    // OpenRequested leaves the requested id in `identity` and does not store the new one there, so
    // 0 still marks a service created by this command.
    FreshService fresh(*this, service, identity.serviceId == 0);
    status = service.Init(config);
    if (status == SERVER_OK) {
        status = ReplyWithId(service.Id(), reply, spareReply_);
    }
    if (status == SERVER_OK) {
        fresh.Commit();
    }
    return status;
}

ServerStatus CommandHandler::RegisterListener(const std::vector<uint8_t>& bytes, CommandReply& reply,
                                              TypeStats*& reached) {
    Identity identity;
    Found found;
    ServerStatus status = OpenRequested(bytes, nullptr, identity, found);
    reached = found.stats;
    if (status != SERVER_OK) {
        return status;
    }
    EngineInstance& service = *found.service;
    FreshService fresh(*this, service, identity.serviceId == 0);
    status = ReplyWithId(service.Id(), reply, spareReply_);
    if (status != SERVER_OK) {
        return status;
    }
    // Done only once the reply exists, so a failed reply does not leave an already existing
    // service listening.
    service.SetListening();
    fresh.Commit();
    return status;
}

// Checks run from cheap to costly: decode, find the service, Runnable, and only then map the
// tensors and run the engine.
ServerStatus CommandHandler::Process(const vuna::wire::WireMessage& request,
                                     const std::vector<uint8_t>& bytes, CommandReply& reply,
                                     TypeStats*& reached) {
    vuna::FixedSizeInfo info{};
    Context input;
    if (!DecodeProcess(bytes, info, input)) {
        return SERVER_E_BAD_REQUEST;
    }
    const Found found = Find(info.serviceId);
    reached = found.stats;
    if (found.service == nullptr) {
        return SERVER_E_UNKNOWN_SERVICE;
    }
    const ServerStatus runnable = Runnable(request, info, *found.service);
    if (runnable != SERVER_OK) {
        return runnable;
    }
    // Stays in scope until the function returns, so it spans the mapping, the engine's use of the
    // views and the writing of the reply.
    TensorMapper::Command command(mapper_);
    std::vector<Tensor> tensors;
    if (!MapTensors(info.inputCount, command, found.stats, tensors)) {
        return SERVER_E_TENSOR_REFUSED;
    }
    Context output;
    const ServerStatus status = RunEngine(*found.service, input, tensors, output);
    return status == SERVER_OK ? ReplyWithContext(output, reply, spareReply_) : status;
}

ServerStatus CommandHandler::Runnable(const vuna::wire::WireMessage& request, const vuna::FixedSizeInfo& info,
                                      const EngineInstance& service) {
    // One request file plus the announced tensors must equal the descriptors carried: 2 inputs and
    // 1 output need 4. The sum is taken in 64 bits because in 32 it could wrap: 1 + 4294967295 + 1
    // would give 1 and match a request with no tensors.
    if (1 + static_cast<uint64_t>(info.inputCount) + info.outputCount != request.fds.size()) {
        SERVER_LOGE("PROCESS announces %u + %u tensors but carries %zu", info.inputCount, info.outputCount,
                    request.fds.size() - 1);
        return SERVER_E_BAD_HANDLES;
    }
    if (!service.Initialised()) {
        SERVER_LOGE(
            "PROCESS of service %llu refused: not initialised (its Init failed, or Deinit came first)",
            static_cast<unsigned long long>(info.serviceId));
        return SERVER_E_NOT_INITIALISED;
    }
    if (channel_->Reader().CancelRequested()) {
        // Its caller gave up while it waited behind an earlier command: nobody reads the result.
        SERVER_LOGE("PROCESS of service %llu cancelled by its client before it ran",
                    static_cast<unsigned long long>(info.serviceId));
        return SERVER_E_ENGINE_FAILED;
    }
    return SERVER_OK;
}

// Stops at the first refused tensor. Cache hits are counted as they occur, whereas new mappings
// are added up and counted only when the whole list has passed.
bool CommandHandler::MapTensors(uint32_t inputCount, TensorMapper::Command& command, TypeStats* stats,
                                std::vector<Tensor>& tensors) {
    tensors.resize(tensors_->size());
    uint64_t mapped = 0;
    uint64_t mappedBytes = 0;
    for (size_t i = 0; i < tensors.size(); ++i) {
        const RequestTensor& carried = (*tensors_)[i];
        Tensor& tensor = tensors[i];
        tensor.fd = carried.fd;
        tensor.size = carried.size;
        // Inputs come first in the request: with an `inputCount` of 2 and three tensors, indexes 0
        // and 1 are inputs and 2 is an output.
        tensor.output = i >= inputCount;
        if (!command.Map(tensor.fd, tensor.size, tensor.view, tensor.hit, tensor.file)) {
            return false;
        }
        // `file` is filled in by Map, so this test must follow it. A memfd counted with 4096 bytes
        // and claimed at 8192 is refused; with NOT_COUNTED, the largest 64-bit value, no claim can
        // exceed the count.
        if (!tensor.file.dmaBuf && tensor.size > carried.counted) {
            // The memfd was smaller when its bytes were counted and has grown since: the engine
            // would fault in pages nobody counted. Refused before anything touches them.
            SERVER_LOGE("tensor refused: it claims %u bytes of a file counted with %llu", tensor.size,
                        static_cast<unsigned long long>(carried.counted));
            return false;
        }
        if (tensor.hit && stats != nullptr) {
            stats->CountMappingCacheHit(tensor.size);
        } else if (!tensor.hit) {
            ++mapped;
            mappedBytes += tensor.size;
        }
    }
    if (stats != nullptr) {
        stats->CountTensors(mapped, mappedBytes);
    }
    return true;
}

ServerStatus CommandHandler::RunEngine(EngineInstance& service, const Context& input,
                                       const std::vector<Tensor>& tensors, Context& output) {
    std::vector<AieTensorView> inputs;
    std::vector<AieTensorView> outputs;
    // A local of this function, so it is destroyed only after service.Process below has returned.
    DmaBufAccess access;
    for (const Tensor& tensor : tensors) {
        (tensor.output ? outputs : inputs).push_back(tensor.view);
        // Access must begin for each non-empty DMA-BUF before the engine runs; one failure refuses
        // the command without running it. An empty tensor still gets its place in the views, so
        // the engine sees the announced number of them.
        if (tensor.file.dmaBuf && tensor.size > 0 && !access.Begin(tensor.fd, tensor.output)) {
            return SERVER_E_TENSOR_REFUSED;
        }
    }
    return service.Process(input, inputs, outputs, settings_.maxReplyBytes, output);
}

// A spare that is still held is kept, so commands that write no reply file do not cause a new one
// to be made.
void CommandHandler::PrepareReplyFile() {
    if (!spareReply_.Valid()) {
        spareReply_ = ReplyFile::NewFile();  // a failure here leaves it to the reply itself
    }
}

// The service stays in the map: a later INIT can name its id again, and only RELEASE or the end of
// the connection removes it.
ServerStatus CommandHandler::Deinit(const std::vector<uint8_t>& bytes, TypeStats*& reached) {
    uint64_t id = 0;
    if (!DecodeServiceId(bytes, id)) {
        return SERVER_E_BAD_REQUEST;
    }
    const Found found = Find(id);
    reached = found.stats;
    return found.service == nullptr ? SERVER_E_UNKNOWN_SERVICE : found.service->Deinit();
}

ServerStatus CommandHandler::Release(const std::vector<uint8_t>& bytes, TypeStats*& reached) {
    uint64_t id = 0;
    if (!DecodeServiceId(bytes, id)) {
        return SERVER_E_BAD_REQUEST;
    }
    // The record must be looked up before Forget erases its entry, or the release would be counted
    // without its type.
    auto type = typeOf_.find(id);
    reached = type != typeOf_.end() ? type->second : nullptr;
    if (!Forget(id)) {
        SERVER_LOGE("RELEASE of service %llu, not one of this connection",
                    static_cast<unsigned long long>(id));
        return SERVER_E_UNKNOWN_SERVICE;
    }
    SERVER_LOGI("service %llu released", static_cast<unsigned long long>(id));
    return SERVER_OK;
}

}  // namespace aiengine
