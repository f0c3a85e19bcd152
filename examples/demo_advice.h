// What a failed call's result usually means to the person who runs an example, in one line.
#ifndef VUNA_DEMO_ADVICE_H
#define VUNA_DEMO_ADVICE_H

#include <cstdint>
#include <ostream>

#include "engine_result.h"

namespace demo {

// Null for a result without advice.
inline const char* Advice(int32_t result) {
    switch (result) {
        case vuna::ENGINE_E_CLIENT:
            return "the library did not send the call, or could not reach the server: its first error line "
                   "says why (a Process after a failed Init has no service yet: check Init's result)";
        case vuna::ENGINE_E_SERVER_PLUGIN_REFUSED:
            return "no such plugin in the server's --plugin-dir (the server's log names the file)";
        case vuna::ENGINE_E_SERVER_NO_ENGINE:
            return "the plugin has no engine of that serviceType";
        case vuna::ENGINE_E_SERVER_NOT_INITIALISED:
            return "the service is not initialised: its Init failed, or Deinit came first";
        case vuna::ENGINE_E_SERVER_ENGINE_FAILED:
            return "the engine refused or failed the call: the server's log names the tensor, what the "
                   "engine "
                   "expects and what came (docs/guide.md, \"Why an engine refused a call\"); "
                   "inPara {\"describe\", \"\"} lists what it expects";
        case vuna::ENGINE_E_SERVER_LIMIT:
            return "a server limit was reached: the server's log names it";
        case vuna::ENGINE_E_TRANSPORT_DISCONNECTED:
            return "the server closed the connection: this uid is not on its --allow-uid list, or it stopped";
        case vuna::ENGINE_E_TRANSPORT_TIMEOUT:
            return "no reply in time (AIENGINE_TIMEOUT_MS): the engine is slow or the server is stuck";
        default:
            return nullptr;
    }
}

// Writes "`prefix`: <advice>" as a line of its own to `out` when `result` has advice.
inline void PrintAdvice(std::ostream& out, const char* prefix, int32_t result) {
    if (const char* advice = Advice(result)) {
        out << prefix << ": " << advice << "\n";
    }
}

}  // namespace demo

#endif
