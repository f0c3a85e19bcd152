// Logs one line at each level (0 to 3, tag "PROBE", text "line <level>") after doing what its
// arguments ask, for the tests of the log library's switches:
//   sink          install a sink that prints "sink <level> <tag> <line>" on standard output
//   file PATH     AI_Log_SetFile(PATH)
//   target T      AI_Log_SetTarget(T)
//   again         change AI_LOG and AI_LOG_LEVEL after the first round and log a second round
// Exits 0, or 3 when an API call refused.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ai_infra_log.h"

namespace {

void PrintingSink(int level, const char* tag, const char* line, void*) {
    std::printf("sink %d %s %s\n", level, tag, line);
}

void LogEachLevel() {
    for (int level = 0; level <= 3; ++level) {
        AI_Log_Print(level, "PROBE", "line %d", level);
    }
}

}  // namespace

int main(int argc, char** argv) {
    bool again = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "sink") == 0) {
            AI_Log_SetSink(&PrintingSink, nullptr);
        } else if (std::strcmp(argv[i], "file") == 0 && i + 1 < argc) {
            if (AI_Log_SetFile(argv[++i]) != 0) {
                return 3;
            }
        } else if (std::strcmp(argv[i], "target") == 0 && i + 1 < argc) {
            if (AI_Log_SetTarget(argv[++i]) != 0) {
                return 3;
            }
        } else if (std::strcmp(argv[i], "again") == 0) {
            again = true;
        } else {
            return 2;
        }
    }
    LogEachLevel();
    if (again) {
        setenv("AI_LOG", "none", 1);
        setenv("AI_LOG_LEVEL", "error", 1);
        LogEachLevel();
    }
    std::fflush(stdout);
    return 0;
}
