/*
 * Commands of one service become calls into a plugin's function table, and what the plugin returns
 * or throws becomes a ServerStatus. Strings reach the engine as views and come back as copies, so
 * neither side keeps the other's memory. Process needs a successful Init first, and a flag tracks
 * whether a deinit is still owed. Events run the opposite way: the engine calls Emit with the
 * instance pointer it received at creation, and the event leaves through the channel the instance
 * shares with its connection.
 */
#include "engine_instance.h"

#include <new>

#include "cpu_budget.h"
#include "plugin_call.h"
#include "server_log.h"

namespace aiengine {
namespace {

// A Context as the plugin sees it: views into the Context's own strings.
std::vector<AieKeyValue> ViewsOf(const vuna::Context& context) {
    // The result is valid only while the Context lives unchanged. Lengths travel with the pointers
    // and count no terminator: "lang" = "en" gives 4 and 2.
    std::vector<AieKeyValue> entries;
    entries.reserve(context.Size());
    for (const auto& entry : context) {
        entries.push_back(AieKeyValue{entry.first.data(), static_cast<uint32_t>(entry.first.size()),
                                      entry.second.data(), static_cast<uint32_t>(entry.second.size())});
    }
    return entries;
}

// A plugin's key/value list copied into a Context; false when it holds a null pointer with bytes.
bool CopyOf(const AieKeyValues* list, vuna::Context& context) {
    // A null entries pointer with count 0 passes, as an empty list.
    if (list == nullptr || (list->count > 0 && list->entries == nullptr)) {
        return false;
    }
    for (uint32_t i = 0; i < list->count; ++i) {
        const AieKeyValue& kv = list->entries[i];
        if ((kv.keyLength > 0 && kv.key == nullptr) || (kv.valueLength > 0 && kv.value == nullptr)) {
            return false;
        }
        // A null pointer gets this far only with length 0 and becomes an empty string. Entries
        // copied before a bad one stay in the Context, so a caller that gets false must discard
        // it.
        context.Set(std::string(kv.key == nullptr ? "" : kv.key, kv.keyLength),
                    std::string(kv.value == nullptr ? "" : kv.value, kv.valueLength));
    }
    return true;
}

// The AieOutput sink of one process call: entries go into a Context, up to a byte budget.
struct OutputSink {
    vuna::Context* context;
    uint64_t bytes;
    uint64_t limit;

    static int Set(void* sink, const char* key, uint32_t keyLength, const char* value, uint32_t valueLength) {
        auto* self = static_cast<OutputSink*>(sink);
        // Each entry costs 8 bytes plus its key and value. The sum is 64-bit, so two lengths near
        // the 32-bit maximum cannot wrap past the limit. A key set twice is charged twice.
        const uint64_t grown = self->bytes + 8 + static_cast<uint64_t>(keyLength) + valueLength;
        if ((keyLength > 0 && key == nullptr) || (valueLength > 0 && value == nullptr) ||
            grown > self->limit) {
            return 1;
        }
        // Reached only by an accepted entry: a refused one leaves the total and the Context as
        // they were, so a smaller entry may still fit afterwards.
        self->bytes = grown;
        self->context->Set(std::string(key == nullptr ? "" : key, keyLength),
                           std::string(value == nullptr ? "" : value, valueLength));
        return 0;
    }
};

}  // namespace

EngineInstance::EngineInstance(uint64_t id, const AiePluginApi* api,
                               std::shared_ptr<ConnectionChannel> channel)
    : id_(id), api_(api), channel_(std::move(channel)) {}

std::unique_ptr<EngineInstance> EngineInstance::Create(uint64_t id, const AiePluginApi* api,
                                                       const std::string& serviceType,
                                                       std::shared_ptr<ConnectionChannel> channel) {
    // The constructor is private, which rules out make_unique; the nothrow form turns a failed
    // allocation into the null result.
    std::unique_ptr<EngineInstance> instance(new (std::nothrow) EngineInstance(id, api, std::move(channel)));
    if (instance == nullptr) {
        return nullptr;
    }
    // The emit context is the instance itself, alive until after destroy returns.
    instance->serviceType_ = serviceType;
    PluginThrew threw;
    if (!CallPlugin(
            [&] {
                // Events emitted from inside create are refused, since listening_ is still false
                // and nobody can call SetListening before Create returns.
                instance->engine_ = api->create(serviceType.data(), static_cast<uint32_t>(serviceType.size()),
                                                &EngineInstance::Emit, instance.get());
            },
            threw)) {
        SERVER_LOGE("plugin %s threw out of create: %s", api->name != nullptr ? api->name : "", threw.what);
        return nullptr;
    }
    if (instance->engine_ == nullptr) {
        SERVER_LOGE("plugin %s has no engine for the requested service type",
                    api->name != nullptr ? api->name : "");
        return nullptr;
    }
    return instance;
}

EngineInstance::~EngineInstance() {
    // Create gave up before it had an engine, so the plugin is owed neither deinit nor destroy.
    if (engine_ == nullptr) {
        return;
    }
    // The status is ignored on purpose of order: destroy follows even when deinit fails or throws.
    if (initialised_) {
        Call("DEINIT", [this] { return api_->deinit(engine_); });
    }
    PluginThrew threw;
    // Guarded like the other entries, because an exception leaving a destructor would terminate
    // the process.
    if (!CallPlugin([this] { api_->destroy(engine_); }, threw)) {
        LogThrew("DESTROY", threw);
    }
}

void EngineInstance::LogThrew(const char* command, const PluginThrew& threw) const {
    SERVER_LOGE("service %llu: engine \"%s\" of plugin %s threw out of %s: %s",
                static_cast<unsigned long long>(id_), serviceType_.c_str(),
                api_->name != nullptr ? api_->name : "", command, threw.what);
}

template <typename Entry>
ServerStatus EngineInstance::Call(const char* command, Entry entry) const {
    int result = 0;
    PluginThrew threw;
    // A throw and a nonzero result end in the same status and differ only in the log; `result` is
    // looked at only when the entry returned normally.
    if (!CallPlugin([&] { result = entry(); }, threw)) {
        LogThrew(command, threw);
        return SERVER_E_ENGINE_FAILED;
    }
    return Outcome(command, result);
}

ServerStatus EngineInstance::Init(const vuna::Context& config) {
    const std::vector<AieKeyValue> entries = ViewsOf(config);
    const AieKeyValues list{entries.data(), static_cast<uint32_t>(entries.size())};
    const ServerStatus status = Call("INIT", [&] { return api_->init(engine_, &list); });
    // Assigned from the outcome, not merely set: after a failed Init, Process refuses the engine
    // and neither Deinit nor the destructor calls the plugin's deinit.
    initialised_ = status == SERVER_OK;
    return status;
}

ServerStatus EngineInstance::Process(const vuna::Context& input, const std::vector<AieTensorView>& inputs,
                                     const std::vector<AieTensorView>& outputs, uint32_t maxOutputBytes,
                                     vuna::Context& output) {
    if (!initialised_) {
        return SERVER_E_NOT_INITIALISED;
    }
    const std::vector<AieKeyValue> entries = ViewsOf(input);
    const AieKeyValues list{entries.data(), static_cast<uint32_t>(entries.size())};
    // The budget starts with 4 bytes already used. With maxOutputBytes 40, a 4-byte key with a
    // 10-byte value brings the total to 4 + 8 + 14 = 26 and fits; a second such entry would make
    // 48 and is refused.
    OutputSink sink{&output, 4, maxOutputBytes};
    AieOutput out{&sink, &OutputSink::Set};
    const CpuBusy busy;  // counted among the busy workers while its engine runs
    return Call("PROCESS", [&] {
        return api_->process(engine_, &list, inputs.data(), static_cast<uint32_t>(inputs.size()),
                             outputs.data(), static_cast<uint32_t>(outputs.size()), &out);
    });
}

ServerStatus EngineInstance::Deinit() {
    // Repeating Deinit, or calling it before Init, succeeds without reaching the plugin.
    if (!initialised_) {
        return SERVER_OK;
    }
    // Cleared before the call, so a deinit that fails or throws is not tried again by the
    // destructor.
    initialised_ = false;
    return Call("DEINIT", [this] { return api_->deinit(engine_); });
}

int EngineInstance::Cancelled(void* emitContext) {
    auto* instance = static_cast<EngineInstance*>(emitContext);
    // The conditional applies to the whole "or", so a null context also reads as cancelled.
    return instance == nullptr || instance->channel_->CallerGone() ? 1 : 0;
}

// The client sees only result 10; the engine's own result goes to the log.
ServerStatus EngineInstance::Outcome(const char* command, int result) const {
    if (result == 0) {
        return SERVER_OK;
    }
    SERVER_LOGE("service %llu: engine \"%s\" of plugin %s failed %s with %d",
                static_cast<unsigned long long>(id_), serviceType_.c_str(),
                api_->name != nullptr ? api_->name : "", command, result);
    return SERVER_E_ENGINE_FAILED;
}

int EngineInstance::Emit(void* self, const AieKeyValues* event) {
    auto* instance = static_cast<EngineInstance*>(self);
    vuna::Context context;
    // The cheap checks come first, so an event nobody listens for is never copied. listening_ is
    // atomic because plugin threads read it here while the connection's thread may set it.
    if (instance == nullptr || !instance->listening_.load() || !CopyOf(event, context)) {
        return 1;
    }
    // The engine gets the same 1 for a refused event and for a failed send, which can hold its
    // thread for up to the event send timeout.
    return instance->channel_->SendEvent(instance->id_, context) ? 0 : 1;
}

}  // namespace aiengine
