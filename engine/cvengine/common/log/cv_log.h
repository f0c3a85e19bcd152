/*
 * The library's one log call.
 *
 * CV_LOGI / CV_LOGE log an information / error line under the tag "ENGINE"; CV_LOGI_TAG /
 * CV_LOGE_TAG under another tag. `msg` must be a string literal. Every line is the single call
 *
 *   AI_Log_Print(level, tag, "%s %s(%d)::\"[CV]::\" \"" msg "\"", file, function, line, args...)
 *
 * where file is the base name of the source file, function the bare name of the enclosing function
 * (`__func__`: a constructor gives its class name, a destructor "~" and its class name, a lambda
 * "operator()") and line the line of the call. The result of AI_Log_Print is discarded. A helper
 * never logs on behalf of the operation that called it: the operation logs, so that the function
 * field names it.
 *
 * The message texts passed to these macros are compatibility texts: tools and peers that read the
 * log match them byte for byte. Keep every text exactly as it is, misspellings included ("faield",
 * "unkown", "truncat"); never correct, reword or re-punctuate one.
 */
#ifndef VUNA_CV_LOG_H
#define VUNA_CV_LOG_H

#include "ai_infra_log_line.h"

#define CV_LOG_LEVEL_INFO 1
#define CV_LOG_LEVEL_ERROR 3
#define CV_LOG_TAG "ENGINE"

#define CV_LOG_FILE_NAME AI_LOG_FILE_NAME

#define CV_LOG_PRINT(level, tag, msg, ...)                                                                \
    static_cast<void>(AI_Log_Print((level), (tag), "%s %s(%d)::\"[CV]::\" \"" msg "\"", CV_LOG_FILE_NAME, \
                                   __func__, __LINE__, ##__VA_ARGS__))

#define CV_LOGI_TAG(tag, msg, ...) CV_LOG_PRINT(CV_LOG_LEVEL_INFO, tag, msg, ##__VA_ARGS__)
#define CV_LOGE_TAG(tag, msg, ...) CV_LOG_PRINT(CV_LOG_LEVEL_ERROR, tag, msg, ##__VA_ARGS__)
#define CV_LOGI(msg, ...) CV_LOGI_TAG(CV_LOG_TAG, msg, ##__VA_ARGS__)
#define CV_LOGE(msg, ...) CV_LOGE_TAG(CV_LOG_TAG, msg, ##__VA_ARGS__)

#endif
