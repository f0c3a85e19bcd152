/*
 * The reference aiengine_server, run as a child of the suite for the Process cases: started on
 * first use with a private runtime directory beside the suite's own build (bin/aiengine_server,
 * lib/aiengine/plugins), stopped with SIGTERM by Stop() or when the suite dies. Its model
 * directory holds the generated models (conv_model.h) as CONV_MODEL_NAME and FACE_MODEL_NAME.
 */
#ifndef VUNA_BENCH_SERVER_PROCESS_H
#define VUNA_BENCH_SERVER_PROCESS_H

#include <sys/types.h>

#include <string>

#include "conv_model.h"

namespace vuna::bench {

class ServerProcess {
public:
    // The one server of the suite, started on the first call, which must come from a thread that
    // outlives every Process case (the server is stopped when that thread ends). On success
    // AIENGINE_RUNTIME_DIR
    // names its runtime directory, so every client made afterwards reaches it. Empty on success,
    // otherwise why it could not be started (the same text on every later call).
    static const std::string& Ensure();
    // Stops the server if it runs (SIGTERM, then SIGKILL after 10 s) and removes its directory.
    static void Stop();

    ServerProcess() = delete;
};

}  // namespace vuna::bench

#endif
