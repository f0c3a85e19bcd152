/*
 * Turns a plugin's file name into its table of functions. Load checks the name's text, resolves it
 * to a real path below the plugin directory, and then, holding the mutex, returns the table cached
 * for that path or opens the library. Open has to succeed first, since the containment test
 * compares canonical paths.
 */
#include "plugin_registry.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstring>
#include <memory>

#include "server_log.h"

namespace aiengine {
namespace {

constexpr size_t MAX_NAME = 255;

// The version is tested before the function pointers, so that a table of another ABI is turned
// down before its layout is relied on.
bool ApiComplete(const AiePluginApi* api) {
    return api != nullptr && api->abiVersion == AIENGINE_PLUGIN_ABI_VERSION && api->create != nullptr &&
           api->init != nullptr && api->process != nullptr && api->deinit != nullptr &&
           api->destroy != nullptr;
}

}  // namespace

bool PluginRegistry::Open() {
    // With a null buffer realpath allocates its result with malloc, hence free as the deleter.
    std::unique_ptr<char, decltype(&free)> real(realpath(pluginDir_.c_str(), nullptr), &free);
    struct stat st {};
    if (real == nullptr || stat(real.get(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        SERVER_LOGE("plugin directory [%s] is not a directory", pluginDir_.c_str());
        return false;
    }
    pluginDir_ = real.get();
    return true;
}

bool PluginRegistry::IsPlainName(const std::string& name) {
    return !name.empty() && name.size() <= MAX_NAME && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos && name.find("..") == std::string::npos && name != ".";
}

bool PluginRegistry::ResolveInside(const std::string& name, std::string& resolved) const {
    const std::string path = pluginDir_ + "/" + name;
    std::unique_ptr<char, decltype(&free)> real(realpath(path.c_str(), nullptr), &free);
    if (real == nullptr) {
        return false;
    }
    resolved = real.get();
    // The closing slash keeps siblings out: for /opt/plugins, the path /opt/plugins2/a.so does not
    // match. The root already ends in one.
    const std::string prefix = pluginDir_ == "/" ? "/" : pluginDir_ + "/";
    struct stat st {};
    return resolved.compare(0, prefix.size(), prefix) == 0 && resolved.size() > prefix.size() &&
           stat(resolved.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

const AiePluginApi* PluginRegistry::OpenPlugin(const std::string& path) {
    // RTLD_NOW makes an unresolved symbol fail here instead of during a later call; RTLD_LOCAL
    // keeps apart plugins that export the same entry names.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* error = dlerror();
        SERVER_LOGE("dlopen [%s] failed: %s", path.c_str(), error != nullptr ? error : "");
        return nullptr;
    }
    auto getApi = reinterpret_cast<AiePluginGetApiFunc>(dlsym(handle, AIENGINE_PLUGIN_ENTRY));
    const AiePluginApi* api = getApi != nullptr ? getApi() : nullptr;
    if (!ApiComplete(api)) {
        SERVER_LOGE("[%s] is not a plugin of ABI %u", path.c_str(), AIENGINE_PLUGIN_ABI_VERSION);
        dlclose(handle);
        return nullptr;
    }
    return api;
}

ServerStatus PluginRegistry::Load(const std::string& name, const AiePluginApi*& api) {
    std::string resolved;
    if (!IsPlainName(name) || !ResolveInside(name, resolved)) {
        SERVER_LOGE("refused plugin name [%s]", IsPlainName(name) ? name.c_str() : "(not a plain name)");
        return SERVER_E_PLUGIN_REFUSED;
    }
    // Held across OpenPlugin, so concurrent loads of one file open it once. Failures are not
    // cached.
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = loaded_.find(resolved);
    if (it != loaded_.end()) {
        api = it->second;
        return SERVER_OK;
    }
    const AiePluginApi* opened = OpenPlugin(resolved);
    if (opened == nullptr) {
        return SERVER_E_PLUGIN_REFUSED;
    }
    loaded_.emplace(resolved, opened);
    SERVER_LOGI("loaded plugin [%s]", resolved.c_str());
    api = opened;
    return SERVER_OK;
}

}  // namespace aiengine
