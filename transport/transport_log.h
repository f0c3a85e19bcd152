// Log lines of the transport carry their own tag and the framing of ai_infra_log_line.h, not
// the client library's "[CV]" marker.
#ifndef VUNA_TRANSPORT_LOG_H
#define VUNA_TRANSPORT_LOG_H

#include "ai_infra_log_line.h"

#define TRANSPORT_LOG_TAG "AIENGINE_TRANSPORT"
#define TRANSPORT_LOGI(msg, ...) AI_LOG_LINE(AI_LOG_LEVEL_INFO, TRANSPORT_LOG_TAG, msg, ##__VA_ARGS__)
#define TRANSPORT_LOGE(msg, ...) AI_LOG_LINE(AI_LOG_LEVEL_ERROR, TRANSPORT_LOG_TAG, msg, ##__VA_ARGS__)

#endif
