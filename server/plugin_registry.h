/*
 * Loads engine plugins, only from the plugin directory and only by bare file name. A name is
 * refused when it is empty, longer than a file name may be, holds a slash, a zero byte or "..", or
 * when the file it names resolves (symbolic links followed) to anything but a regular file inside
 * the plugin directory. A loaded plugin stays loaded until the process ends. Thread-safe.
 */
#ifndef AIENGINE_PLUGIN_REGISTRY_H
#define AIENGINE_PLUGIN_REGISTRY_H

#include <map>
#include <mutex>
#include <string>

#include "aiengine_plugin.h"
#include "server_status.h"

namespace aiengine {

class PluginRegistry {
public:
    explicit PluginRegistry(std::string pluginDir) : pluginDir_(std::move(pluginDir)) {}
    PluginRegistry(const PluginRegistry&) = delete;
    PluginRegistry& operator=(const PluginRegistry&) = delete;

    // Resolves the plugin directory; false (logged) when it is not a directory.
    bool Open();
    static bool IsPlainName(const std::string& name);
    // The table of plugin `name`, or SERVER_E_PLUGIN_REFUSED (logged) with `api` untouched.
    ServerStatus Load(const std::string& name, const AiePluginApi*& api);

private:
    bool ResolveInside(const std::string& name, std::string& resolved) const;
    static const AiePluginApi* OpenPlugin(const std::string& path);

    std::string pluginDir_;  // canonical after Open
    std::mutex mutex_;
    std::map<std::string, const AiePluginApi*> loaded_;  // by canonical path
};

}  // namespace aiengine

#endif
