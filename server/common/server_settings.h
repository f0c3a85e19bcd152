// What one server instance serves, where, to whom, and within which limits.
#ifndef AIENGINE_SERVER_SETTINGS_H
#define AIENGINE_SERVER_SETTINGS_H

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "wire_message.h"

namespace aiengine {

struct ServerSettings {
    std::string runtimeDir;                             // the socket is <runtimeDir>/aiengine_server.sock
    std::string pluginDir;                              // the only directory plugins are loaded from
    std::string modelDir = AIENGINE_DEFAULT_MODEL_DIR;  // the only directory models are read from
    bool modelDirGiven = false;  // named on the command line: it must then be a directory
    std::string cascadeDir = AIENGINE_DEFAULT_CASCADE_DIR;  // the only directory cascades are read from
    bool cascadeDirGiven = false;  // named on the command line: it must then be a directory
    std::vector<uid_t> allowUids;  // empty: only the server's own effective uid
    uint32_t maxConnections = 128;
    uint32_t maxBusyPerProcess = 4;  // commands of one client process running at once
    uint32_t idleTimeoutMs = 60000;  // a connection with no service, silent this long, is closed; 0: never
    uint32_t maxServicesPerConnection = 32;
    uint32_t maxHandlesPerMessage = vuna::wire::WIRE_MAX_HANDLES;
    uint32_t maxRequestBytes = 1u << 20;       // request item buffer
    uint32_t maxReplyBytes = 1u << 20;         // encoded "outPara", and each event
    uint64_t maxMappedBytes = 1ull << 30;      // tensor mappings one connection keeps between commands
    uint32_t maxMappedTensors = 256;           // ... and how many of them; 0 (either): none kept
    int sendTimeoutMs = 10000;                 // a reply the client does not take within this drops it
    uint32_t stopTimeoutMs = 5000;             // on SIGTERM, running commands get this long to finish
    uint64_t workerMemoryMax = 768ull << 20;   // data memory (heap, stacks) of one worker; 0: no limit
    uint64_t workerFileBytesMax = 1ull << 30;  // client file bytes one worker maps (kept and in flight)
    uint64_t fileBytesMax = 2ull << 30;        // ... all workers together
    uint32_t cpus = 0;                         // cores the engines of all workers share; 0: the affinity's
    std::string logTarget;                     // "stderr" or "file:PATH"; empty: the log library's choice
    std::vector<std::string> arguments;        // the command line's options, which workers are started with
};

}  // namespace aiengine

#endif
