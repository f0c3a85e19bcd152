// A failure of a run, as the one line aiengine_run prints for it: what failed, the engine result
// that caused it with its name and text, the cause the client library logged, and the usual fix.
#ifndef AIENGINE_RUN_FAILURE_H
#define AIENGINE_RUN_FAILURE_H

#include <cstdint>
#include <string>

#include "run_options.h"

namespace aiengine_run {

// A failure of the run: one line, with the fix where one is known.
struct Failure {
    std::string text;
    int32_t result = 0;  // the engine result that caused it, if any
};

// The client library's and the transport's log lines: the first error of the current step is kept
// so a failure found by the library can say why in the same line. With --verbose every line also
// goes to standard error.
struct LogCapture {
    bool verbose = false;
    std::string firstError;

    // The client library's log sink; `context` is the LogCapture.
    static void Sink(int level, const char* tag, const char* line, void* context);
    // The message of a line without its "file function(line): " frame (and the library's quotes).
    static std::string Text(const std::string& line);
};

// The log of the run.
extern LogCapture g_log;

// "10 ENGINE_E_SERVER_ENGINE_FAILED (server: the engine failed)".
std::string ResultText(int32_t result);

// The failure of `step` ("Init", "Process", ...) with `result`: its line names the result, the
// library's own cause of a client failure, and what usually mends it.
Failure EngineFailure(const std::string& step, int32_t result, const Options& o);

}  // namespace aiengine_run

#endif
