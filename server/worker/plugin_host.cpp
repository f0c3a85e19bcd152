/*
 * Backs the C function table through which a plugin calls the server. Each callback gets back the
 * Table it was made with as its opaque context, and reaches the plugin's name and the host's
 * directories through it. Model and cascade look-ups, whether from a plugin or from the server,
 * meet in ResolveIn; those from a plugin pass through CopyResolved, which fits the C++ result into
 * the plugin's buffer. Open has to run before names can be resolved, since a directory that is not
 * open refuses every name.
 */
#include "plugin_host.h"

#include <cstring>
#include <new>

#include "cpu_budget.h"
#include "engine_instance.h"
#include "served_dirs.h"
#include "server_log.h"

namespace aiengine {

// The cascade directory is not even looked at when opening the model directory fails, so after
// false `cascades_` may still be unopened.
bool PluginHost::Open(bool modelsRequired, bool cascadesRequired) {
    return OpenServedDir(models_, "model", modelsRequired) &&
           OpenServedDir(cascades_, "cascade", cascadesRequired);
}

// Null when there is no memory for the Table itself, which the caller has to check.
std::unique_ptr<PluginHost::Table> PluginHost::MakeTable(const std::string& pluginName) {
    std::unique_ptr<Table> table(new (std::nothrow) Table());
    if (table == nullptr) {
        return nullptr;
    }
    table->host_ = this;
    table->pluginName_ = pluginName;
    // The initialisers are positional, so they must follow the field order of AieHostApi. The
    // context is the table's own address: the Table must stay where it is for as long as the
    // plugin may call back.
    table->api_ = AieHostApi{AIENGINE_HOST_ABI_VERSION, table.get(),
                             &PluginHost::Log,          &PluginHost::Resolve,
                             &PluginHost::Cancelled,    &PluginHost::ResolveCascadeEntry,
                             &PluginHost::ThreadGrant};
    return table;
}

bool PluginHost::ResolveIn(const ConfinedDir& dir, const char* kind, const std::string& name,
                           std::string& resolved) {
    // A name that is not plain is kept out of the log line; the two refusals below print it.
    if (!ConfinedDir::IsPlainName(name)) {
        SERVER_LOGE("refused %s name [(not a plain name)]", kind);
        return false;
    }
    if (!dir.IsOpen()) {
        SERVER_LOGE("refused %s name [%s]: no %s directory", kind, name.c_str(), kind);
        return false;
    }
    if (!dir.Resolve(name, resolved)) {
        SERVER_LOGE("refused %s name [%s]", kind, name.c_str());
        return false;
    }
    return true;
}

bool PluginHost::ResolveModel(const std::string& name, std::string& resolved) const {
    return ResolveIn(models_, "model", name, resolved);
}

bool PluginHost::ResolveCascade(const std::string& name, std::string& resolved) const {
    return ResolveIn(cascades_, "cascade", name, resolved);
}

void PluginHost::Log(void* context, int level, const char* message, uint32_t messageLength) {
    const auto* table = static_cast<const Table*>(context);
    if (table == nullptr || (message == nullptr && messageLength > 0)) {
        return;
    }
    // The cap comes before the cast, so a huge length cannot turn into a negative precision: 5000
    // logs the first 4096 bytes. The precision also lets `message` come without a terminating
    // zero.
    const int length = static_cast<int>(messageLength > 4096 ? 4096 : messageLength);
    const char* text = message == nullptr ? "" : message;
    if (level == AIE_HOST_LOG_ERROR) {
        SERVER_LOGE("plugin %s: %.*s", table->pluginName_.c_str(), length, text);
    } else {
        SERVER_LOGI("plugin %s: %.*s", table->pluginName_.c_str(), length, text);
    }
}

// `resolve` picks the directory, so both entries share one set of checks. A null `name` of length
// 0 counts as the empty name; on every refusal `path` is left unwritten.
int PluginHost::CopyResolved(bool (PluginHost::*resolve)(const std::string&, std::string&) const,
                             void* context, const char* name, uint32_t nameLength, char* path,
                             uint32_t pathCapacity) {
    const auto* table = static_cast<const Table*>(context);
    if (table == nullptr || (name == nullptr && nameLength > 0) || path == nullptr) {
        return 1;
    }
    std::string resolved;
    if (!(table->host_->*resolve)(std::string(name == nullptr ? "" : name, nameLength), resolved)) {
        return 1;
    }
    // The sum is made in 64 bits and counts the terminating zero: a path of 255 characters needs a
    // capacity of 256. A path that does not fit is refused, not cut, as a cut one would name
    // another file.
    if (static_cast<uint64_t>(resolved.size()) + 1 > pathCapacity) {
        SERVER_LOGE("path [%s] is longer than the plugin's buffer", resolved.c_str());
        return 1;
    }
    std::memcpy(path, resolved.c_str(), resolved.size() + 1);
    return 0;
}

int PluginHost::Resolve(void* context, const char* name, uint32_t nameLength, char* path,
                        uint32_t pathCapacity) {
    return CopyResolved(&PluginHost::ResolveModel, context, name, nameLength, path, pathCapacity);
}

int PluginHost::ResolveCascadeEntry(void* context, const char* name, uint32_t nameLength, char* path,
                                    uint32_t pathCapacity) {
    return CopyResolved(&PluginHost::ResolveCascade, context, name, nameLength, path, pathCapacity);
}

int PluginHost::Cancelled(void* context, void* emitContext) {
    static_cast<void>(context);
    return EngineInstance::Cancelled(emitContext);
}

// Both contexts are ignored: the grant comes from the budget installed for the process, and 0
// tells the plugin that there is none.
int PluginHost::ThreadGrant(void* context, void* emitContext) {
    static_cast<void>(context);
    static_cast<void>(emitContext);
    CpuBudget* budget = CpuBudget::Installed();
    return budget == nullptr ? 0 : static_cast<int>(budget->Grant());
}

}  // namespace aiengine
