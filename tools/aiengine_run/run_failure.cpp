/*
 * Turns an engine result and the captured log into the single line printed for a failed step.
 * LogCapture::Sink receives log lines while a call runs and keeps the first error in g_log.
 * EngineFailure then joins the step, the result's name and text, that error for client failures,
 * and a usual fix. Because g_log is shared and nothing here empties it, firstError has to be
 * cleared before a step whose failure is to be explained.
 */
#include "run_failure.h"

#include <cstdio>

#include "ai_infra_log.h"
#include "engine_result.h"

namespace aiengine_run {

LogCapture g_log;

// Static so that it can serve as a plain callback. `context` must point to a LogCapture that lives
// as long as the sink is in use.
void LogCapture::Sink(int level, const char* tag, const char* line, void* context) {
    auto* self = static_cast<LogCapture*>(context);
    if (self->verbose) {
        std::fprintf(stderr, "%c %s %s\n",
                     level == AI_LOG_LEVEL_ERROR ? 'E'
                     : level == 2                ? 'W'
                                                 : 'I',
                     tag, line);
    }
    // Later errors do not replace the first one until firstError is emptied again.
    if (level == AI_LOG_LEVEL_ERROR && self->firstError.empty()) {
        self->firstError = Text(line);
    }
}

// Knows two frames and tries the quoted one first. A line that has neither comes back whole.
std::string LogCapture::Text(const std::string& line) {
    const std::string cv = "\"[CV]::\" \"";
    const size_t mark = line.find(cv);
    if (mark != std::string::npos) {
        std::string text = line.substr(mark + cv.size());
        // The opening quote is part of the mark, so only the closing one is left to remove, if the
        // line has it.
        if (!text.empty() && text.back() == '"') {
            text.pop_back();
        }
        return text;
    }
    // "a.cpp Load(12): no file" gives "no file". The cut is at the first "): ", so a later one in
    // the message stays.
    const size_t colon = line.find("): ");
    return colon == std::string::npos ? line : line.substr(colon + 3);
}

std::string ResultText(int32_t result) {
    return std::to_string(result) + " " + vuna::EngineResultName(result) + " (" +
           vuna::EngineResultText(result) + ")";
}

namespace {

// What usually mends a failure of `step` ("Init" or "Process") with `result`; empty when nothing
// general is known.
std::string UsualFixOfFailure(int32_t result, const std::string& step, const Options& o) {
    // Some results mean different things by step, and a step other than "Init" gets the Process
    // wording. An empty text makes EngineFailure leave the fix out.
    switch (result) {
        case vuna::ENGINE_E_CLIENT:
            return step == "Init" ? "is aiengine_server running? give its socket directory with --runtime-dir"
                                  : "";
        case vuna::ENGINE_E_SERVER_PLUGIN_REFUSED:
            return "'" + o.plugin + "' is not a plugin of the server's plugin directory (--plugin-dir)";
        case vuna::ENGINE_E_SERVER_NO_ENGINE:
            return "plugin '" + o.plugin + "' has no engine for service type '" + o.service + "'";
        case vuna::ENGINE_E_SERVER_ENGINE_FAILED:
            return step == "Init" ? "the engine refused its configuration; the server's log says why"
                                  : "the engine refused the tensors or failed; the server's log says why, "
                                    "--describe shows what it expects";
        case vuna::ENGINE_E_SERVER_BAD_HANDLES:
            return "the engine takes another number of tensors; --describe shows them";
        case vuna::ENGINE_E_SERVER_TENSOR_REFUSED:
            return "the server refused the tensor memory; its log says why";
        case vuna::ENGINE_E_SERVER_LIMIT:
            return "a limit of the server was reached; aiengine_stat shows them";
        case vuna::ENGINE_E_TRANSPORT_DISCONNECTED:
            return "the server closed the connection; its log says why (did it stop or crash?)";
        case vuna::ENGINE_E_TRANSPORT_TIMEOUT:
            return "no reply in time; a longer deadline: AIENGINE_TIMEOUT_MS";
        default:
            return "";
    }
}

}  // namespace

Failure EngineFailure(const std::string& step, int32_t result, const Options& o) {
    std::string text = step + " failed with " + ResultText(result);
    // Only a client failure arises in this process, where its cause can be in the captured log.
    // For server failures the fix text points to the server's log instead.
    if (result == vuna::ENGINE_E_CLIENT && !g_log.firstError.empty()) {
        text += ": " + g_log.firstError;
    }
    const std::string fix = UsualFixOfFailure(result, step, o);
    if (!fix.empty()) {
        text += "; " + fix;
    }
    return Failure{text, result};
}

}  // namespace aiengine_run
