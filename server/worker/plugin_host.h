/*
 * What the server offers its plugins through AieHostApi: log lines in the server's log, model
 * and cascade files resolved in their directories under the same confinement as plugin names, and
 * whether an engine's running call is cancelled. One table per
 * loaded plugin, so that its log lines carry the plugin's name. Thread-safe once opened.
 */
#ifndef AIENGINE_PLUGIN_HOST_H
#define AIENGINE_PLUGIN_HOST_H

#include <memory>
#include <string>

#include "aiengine_plugin.h"
#include "confined_dir.h"

namespace aiengine {

class PluginHost {
public:
    // An empty `cascadeDir` refuses every cascade.
    explicit PluginHost(std::string modelDir, std::string cascadeDir = {})
        : models_(std::move(modelDir)), cascades_(std::move(cascadeDir)) {}
    PluginHost(const PluginHost&) = delete;
    PluginHost& operator=(const PluginHost&) = delete;

    // Resolves the model and the cascade directory. When one is not a directory every file of it is
    // refused (logged); false only when it is required (the directory was named explicitly).
    bool Open(bool modelsRequired, bool cascadesRequired = false);

    // A host table for the plugin `pluginName`; it refers to this host, which must outlive it.
    class Table {
    public:
        const AieHostApi* Api() const { return &api_; }

    private:
        friend class PluginHost;
        Table() = default;
        PluginHost* host_ = nullptr;
        std::string pluginName_;
        AieHostApi api_{};
    };
    std::unique_ptr<Table> MakeTable(const std::string& pluginName);

    // The model file `name`, as resolveModel resolves it; false (logged) when refused.
    bool ResolveModel(const std::string& name, std::string& resolved) const;
    // The cascade file `name`, as resolveCascade resolves it; false (logged) when refused.
    bool ResolveCascade(const std::string& name, std::string& resolved) const;

private:
    static void Log(void* context, int level, const char* message, uint32_t messageLength);
    static int Resolve(void* context, const char* name, uint32_t nameLength, char* path,
                       uint32_t pathCapacity);
    static int ResolveCascadeEntry(void* context, const char* name, uint32_t nameLength, char* path,
                                   uint32_t pathCapacity);
    static int Cancelled(void* context, void* emitContext);
    static int ThreadGrant(void* context, void* emitContext);
    static bool ResolveIn(const ConfinedDir& dir, const char* kind, const std::string& name,
                          std::string& resolved);
    // Copies what `resolve` finds for `name` into the plugin's `path`; 0, or 1 when refused.
    static int CopyResolved(bool (PluginHost::*resolve)(const std::string&, std::string&) const,
                            void* context, const char* name, uint32_t nameLength, char* path,
                            uint32_t pathCapacity);

    ConfinedDir models_;
    ConfinedDir cascades_;
};

}  // namespace aiengine

#endif
