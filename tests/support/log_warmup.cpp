// Linked into every test binary: logs one line before any test runs, so that a log destination
// opened on first use (the syslog connection) exists before the first descriptor count is taken
// and is never mistaken for a descriptor a test leaked.
#include "ai_infra_log.h"

namespace {

const int g_logWarmup = AI_Log_Print(AI_LOG_LEVEL_INFO, "TEST", "test binary started");

}  // namespace
