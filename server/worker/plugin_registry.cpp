/*
 * Turns a plugin's file name into its function table, loading the library on first use and
 * answering from a map afterwards. Load resolves the name inside the plugin directory and holds
 * the lock; OpenPlugin does the loading, checks the table and hands over the host table. Calls
 * into the library go through CallPlugin, so an exception becomes a refusal. Open must have
 * succeeded first.
 */
#include "plugin_registry.h"

#include <dlfcn.h>

#include <cstring>
#include <memory>

#include "plugin_call.h"
#include "served_dirs.h"
#include "server_log.h"

namespace aiengine {
namespace {

// The version is compared before the entry points are read, as a table of another ABI may lay them
// out differently.
bool ApiComplete(const AiePluginApi* api) {
    return api != nullptr && api->abiVersion == AIENGINE_PLUGIN_ABI_VERSION && api->create != nullptr &&
           api->init != nullptr && api->process != nullptr && api->deinit != nullptr &&
           api->destroy != nullptr;
}

}  // namespace

bool PluginRegistry::Open() {
    return OpenServedDir(pluginDir_, "plugin", true);
}

bool PluginRegistry::OpenPlugin(const std::string& path, Loaded& loaded) {
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* error = dlerror();
        SERVER_LOGE("dlopen [%s] failed: %s", path.c_str(), error != nullptr ? error : "");
        return false;
    }
    // With no such symbol `getApi` is null and the call is skipped; `api` then stays null and
    // ApiComplete refuses the library below.
    auto getApi = reinterpret_cast<AiePluginGetApiFunc>(dlsym(handle, AIENGINE_PLUGIN_ENTRY));
    const AiePluginApi* api = nullptr;
    PluginThrew threw;
    if (getApi != nullptr && !CallPlugin([&] { api = getApi(); }, threw)) {
        SERVER_LOGE("[%s] threw out of %s: %s", path.c_str(), AIENGINE_PLUGIN_ENTRY, threw.what);
        dlclose(handle);
        return false;
    }
    if (!ApiComplete(api)) {
        SERVER_LOGE("[%s] is not a plugin of ABI %u", path.c_str(), AIENGINE_PLUGIN_ABI_VERSION);
        dlclose(handle);
        return false;
    }
    // The host entry is optional: a plugin without it loads and just gets no host table.
    auto setHost = reinterpret_cast<AiePluginSetHostFunc>(dlsym(handle, AIENGINE_PLUGIN_HOST_ENTRY));
    if (setHost != nullptr && host_ != nullptr) {
        // The table is stored in `loaded` before the plugin sees its address. It lives on the
        // heap, so that address still holds after `loaded` is moved into the map.
        loaded.host = host_->MakeTable(api->name != nullptr ? api->name : path);
        if (loaded.host == nullptr) {
            SERVER_LOGE("no memory for the host table of [%s]", path.c_str());
            dlclose(handle);
            return false;
        }
        if (!CallPlugin([&] { setHost(loaded.host->Api()); }, threw)) {
            SERVER_LOGE("[%s] threw out of %s: %s", path.c_str(), AIENGINE_PLUGIN_HOST_ENTRY, threw.what);
            dlclose(handle);
            return false;
        }
    }
    loaded.api = api;
    return true;
}

ServerStatus PluginRegistry::Load(const std::string& name, const AiePluginApi*& api) {
    std::string resolved;
    if (!pluginDir_.Resolve(name, resolved)) {
        SERVER_LOGE("refused plugin name [%s]", IsPlainName(name) ? name.c_str() : "(not a plain name)");
        return SERVER_E_PLUGIN_REFUSED;
    }
    // Held across the whole load, so two threads asking for the same plugin cannot both open it;
    // the second finds the entry. It also makes a slow load hold up look-ups of other plugins.
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = loaded_.find(resolved);
    if (it != loaded_.end()) {
        api = it->second.api;
        return SERVER_OK;
    }
    Loaded opened{nullptr, nullptr};
    // A failed load leaves no entry, so the next request for the name tries again.
    if (!OpenPlugin(resolved, opened)) {
        return SERVER_E_PLUGIN_REFUSED;
    }
    api = opened.api;
    loaded_.emplace(resolved, std::move(opened));
    SERVER_LOGI("loaded plugin [%s]", resolved.c_str());
    return SERVER_OK;
}

}  // namespace aiengine
