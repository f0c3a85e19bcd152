// Log lines of the server carry their own tag.
#ifndef AIENGINE_SERVER_LOG_H
#define AIENGINE_SERVER_LOG_H

#include "cv_log.h"

#define SERVER_LOG_TAG "AIENGINE_SERVER"
#define SERVER_LOGI(msg, ...) CV_LOGI_TAG(SERVER_LOG_TAG, msg, ##__VA_ARGS__)
#define SERVER_LOGE(msg, ...) CV_LOGE_TAG(SERVER_LOG_TAG, msg, ##__VA_ARGS__)

#endif
