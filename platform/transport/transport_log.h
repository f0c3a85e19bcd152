// Log lines of the transport carry their own tag.
#ifndef VUNA_TRANSPORT_LOG_H
#define VUNA_TRANSPORT_LOG_H

#include "cv_log.h"

#define TRANSPORT_LOG_TAG "AIENGINE_TRANSPORT"
#define TRANSPORT_LOGI(msg, ...) CV_LOGI_TAG(TRANSPORT_LOG_TAG, msg, ##__VA_ARGS__)
#define TRANSPORT_LOGE(msg, ...) CV_LOGE_TAG(TRANSPORT_LOG_TAG, msg, ##__VA_ARGS__)

#endif
