/*
 * Command line of aiengine_server:
 *   --runtime-dir DIR --plugin-dir DIR [--model-dir DIR] [--allow-uid UID]... [--max-connections N]
 *   [--max-services N] [--max-request-bytes N] [--stop-timeout-ms N]
 * The model directory defaults to share/aiengine/models under the install prefix; a default one that
 * does not exist only means that every model is refused.
 */
#ifndef AIENGINE_SERVER_OPTIONS_H
#define AIENGINE_SERVER_OPTIONS_H

#include "server_settings.h"

namespace aiengine {

class ServerOptions {
public:
    ServerOptions() = delete;

    // Fills `settings`; false (logged) on an unknown option, a missing value or a bad number.
    static bool Parse(int argc, char** argv, ServerSettings& settings);
};

}  // namespace aiengine

#endif
