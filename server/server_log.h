// Log lines of the server carry their own tag and the framing of ai_infra_log_line.h, not
// the client library's "[CV]" marker.
#ifndef AIENGINE_SERVER_LOG_H
#define AIENGINE_SERVER_LOG_H

#include "ai_infra_log_line.h"

#define SERVER_LOG_TAG "AIENGINE_SERVER"
#define SERVER_LOGI(msg, ...) AI_LOG_LINE(AI_LOG_LEVEL_INFO, SERVER_LOG_TAG, msg, ##__VA_ARGS__)
#define SERVER_LOGE(msg, ...) AI_LOG_LINE(AI_LOG_LEVEL_ERROR, SERVER_LOG_TAG, msg, ##__VA_ARGS__)

#endif
