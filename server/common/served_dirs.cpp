/*
 * Opens the served directories by ConfinedDir's rules and decides whether a missing one is an
 * error or only worth a log line.
 */
#include "served_dirs.h"

#include "server_log.h"

namespace aiengine {

bool OpenServedDir(ConfinedDir& dir, const char* kind, bool required) {
    if (dir.Open()) {
        return true;
    }
    if (required) {
        SERVER_LOGE("%s directory [%s] is not a directory", kind, dir.Path().c_str());
        return false;
    }
    SERVER_LOGI("%s directory [%s] is absent: every %s is refused", kind, dir.Path().c_str(), kind);
    return true;
}

// Only the verdict outlives the three local objects. The && stops at the first failure, so later
// directories are neither opened nor logged.
bool CheckServedDirs(const ServerSettings& settings) {
    ConfinedDir plugins(settings.pluginDir);
    ConfinedDir models(settings.modelDir);
    ConfinedDir cascades(settings.cascadeDir);
    return OpenServedDir(plugins, "plugin", true) && OpenServedDir(models, "model", settings.modelDirGiven) &&
           OpenServedDir(cascades, "cascade", settings.cascadeDirGiven);
}

}  // namespace aiengine
