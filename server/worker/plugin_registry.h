/*
 * Loads engine plugins, only from the plugin directory and only by bare file name, under the rules
 * of ConfinedDir. A plugin that exports the host entry gets its host table right after loading. A
 * loaded plugin stays loaded until the process ends. Thread-safe.
 */
#ifndef AIENGINE_PLUGIN_REGISTRY_H
#define AIENGINE_PLUGIN_REGISTRY_H

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "aiengine_plugin.h"
#include "confined_dir.h"
#include "plugin_host.h"
#include "server_status.h"

namespace aiengine {

class PluginRegistry {
public:
    // `host` (may be null: no host table is offered) must outlive the registry.
    PluginRegistry(std::string pluginDir, PluginHost* host) : pluginDir_(std::move(pluginDir)), host_(host) {}
    PluginRegistry(const PluginRegistry&) = delete;
    PluginRegistry& operator=(const PluginRegistry&) = delete;

    // Resolves the plugin directory; false (logged) when it is not a directory.
    bool Open();
    static bool IsPlainName(const std::string& name) { return ConfinedDir::IsPlainName(name); }
    // The table of plugin `name`, or SERVER_E_PLUGIN_REFUSED (logged) with `api` untouched.
    ServerStatus Load(const std::string& name, const AiePluginApi*& api);

private:
    struct Loaded {
        const AiePluginApi* api;
        std::unique_ptr<PluginHost::Table> host;
    };
    bool OpenPlugin(const std::string& path, Loaded& loaded);

    ConfinedDir pluginDir_;
    PluginHost* host_;
    std::mutex mutex_;
    std::map<std::string, Loaded> loaded_;  // by canonical path
};

}  // namespace aiengine

#endif
