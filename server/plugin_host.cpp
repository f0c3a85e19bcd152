/*
 * Gives each plugin a table of C callbacks for logging, finding model files and asking whether a
 * running call is cancelled. Open tries the model directory first; MakeTable then builds one table
 * per plugin, whose context pointer leads the static callbacks back to the plugin's name and this
 * host. Model lookups go from Resolve through ResolveModel to the one directory object all tables
 * share.
 */
#include "plugin_host.h"

#include <cstring>
#include <new>

#include "engine_instance.h"
#include "server_log.h"

namespace aiengine {

bool PluginHost::Open(bool required) {
    if (models_.Open()) {
        return true;
    }
    if (required) {
        SERVER_LOGE("model directory [%s] is not a directory", models_.Path().c_str());
        return false;
    }
    // Still a success: the directory stays unopened, and ResolveModel checks for that on each
    // call.
    SERVER_LOGI("model directory [%s] is absent: every model is refused", models_.Path().c_str());
    return true;
}

std::unique_ptr<PluginHost::Table> PluginHost::MakeTable(const std::string& pluginName) {
    std::unique_ptr<Table> table(new (std::nothrow) Table());
    if (table == nullptr) {
        return nullptr;
    }
    table->host_ = this;
    table->pluginName_ = pluginName;
    table->api_ = AieHostApi{AIENGINE_HOST_ABI_VERSION, table.get(), &PluginHost::Log, &PluginHost::Resolve,
                             &PluginHost::Cancelled};
    return table;
}

bool PluginHost::ResolveModel(const std::string& name, std::string& resolved) const {
    if (!ConfinedDir::IsPlainName(name)) {
        // The raw name is kept out of the log here; the later refusals print it because it has
        // passed this check.
        SERVER_LOGE("refused model name [(not a plain name)]");
        return false;
    }
    if (!models_.IsOpen()) {
        SERVER_LOGE("refused model name [%s]: no model directory", name.c_str());
        return false;
    }
    if (!models_.Resolve(name, resolved)) {
        SERVER_LOGE("refused model name [%s]", name.c_str());
        return false;
    }
    return true;
}

void PluginHost::Log(void* context, int level, const char* message, uint32_t messageLength) {
    const auto* table = static_cast<const Table*>(context);
    if (table == nullptr || (message == nullptr && messageLength > 0)) {
        return;
    }
    // The precision bounds the read, so the message needs no terminating zero; 5000 bytes are cut
    // to 4096.
    const int length = static_cast<int>(messageLength > 4096 ? 4096 : messageLength);
    const char* text = message == nullptr ? "" : message;
    if (level == AIE_HOST_LOG_ERROR) {
        SERVER_LOGE("plugin %s: %.*s", table->pluginName_.c_str(), length, text);
    } else {
        SERVER_LOGI("plugin %s: %.*s", table->pluginName_.c_str(), length, text);
    }
}

int PluginHost::Resolve(void* context, const char* name, uint32_t nameLength, char* path, uint32_t pathCapacity) {
    const auto* table = static_cast<const Table*>(context);
    if (table == nullptr || (name == nullptr && nameLength > 0) || path == nullptr) {
        return 1;
    }
    std::string resolved;
    if (!table->host_->ResolveModel(std::string(name == nullptr ? "" : name, nameLength), resolved)) {
        return 1;
    }
    // The terminating zero counts too: a 10-byte path needs a capacity of 11. Checked before the
    // copy, so a refusal leaves the caller's buffer untouched.
    if (static_cast<uint64_t>(resolved.size()) + 1 > pathCapacity) {
        SERVER_LOGE("model path [%s] is longer than the plugin's buffer", resolved.c_str());
        return 1;
    }
    std::memcpy(path, resolved.c_str(), resolved.size() + 1);
    return 0;
}

int PluginHost::Cancelled(void* context, void* emitContext) {
    static_cast<void>(context);
    return EngineInstance::Cancelled(emitContext);
}

}  // namespace aiengine
