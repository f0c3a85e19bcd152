// Log lines of the server carry their own tag and the framing of ai_infra_log_line.h, not
// the client library's "[CV]" marker. Every error line is also offered to FirstError, which keeps
// the first one: when the server cannot start, main prints it on standard error, so the person
// who started it learns why wherever the log goes.
#ifndef AIENGINE_SERVER_LOG_H
#define AIENGINE_SERVER_LOG_H

#include <string>

#include "ai_infra_log_line.h"

namespace aiengine {

class FirstError {
public:
    FirstError() = delete;

    // Keeps the formatted message when it is the first error of the process; thread-safe.
    static void Note(const char* format, ...) __attribute__((format(printf, 1, 2)));
    // The first error's message, or "" when none was logged.
    static std::string Text();
};

}  // namespace aiengine

#define SERVER_LOG_TAG "AIENGINE_SERVER"
#define SERVER_LOGI(msg, ...) AI_LOG_LINE(AI_LOG_LEVEL_INFO, SERVER_LOG_TAG, msg, ##__VA_ARGS__)
#define SERVER_LOGE(msg, ...)                                                \
    do {                                                                     \
        AI_LOG_LINE(AI_LOG_LEVEL_ERROR, SERVER_LOG_TAG, msg, ##__VA_ARGS__); \
        ::aiengine::FirstError::Note(msg, ##__VA_ARGS__);                    \
    } while (0)

#endif
