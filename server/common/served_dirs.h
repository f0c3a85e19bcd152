// The directories a server serves files from: plugins, models and cascades. The broker checks them
// at its start, before it starts a worker; each worker opens them again for its own use, with the
// same rules and the same log lines.
#ifndef AIENGINE_SERVED_DIRS_H
#define AIENGINE_SERVED_DIRS_H

#include "confined_dir.h"
#include "server_settings.h"

namespace aiengine {

// Opens `dir`, of files of `kind` ("plugin", "model", "cascade"). When it is not a directory: false
// (logged) when it is `required`, else true, logged as absent, with every file of it refused.
bool OpenServedDir(ConfinedDir& dir, const char* kind, bool required);

// The plugin directory must be a directory; the model and the cascade directory too when they were
// named on the command line. False (logged) otherwise.
bool CheckServedDirs(const ServerSettings& settings);

}  // namespace aiengine

#endif
