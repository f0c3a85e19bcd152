/*
 * Framed lines for the programs beside the client library (the transport, the server, their
 * tools): AI_LOG_LINE(level, tag, msg, ...) is the single call
 *
 *   AI_Log_Print(level, tag, "%s %s(%d): " msg, file, function, line, args...)
 *
 * where file is the base name of the source file, function the enclosing function (__func__) and
 * line the line of the call; `msg` must be a string literal and the result is discarded. These
 * lines carry no "[CV]" marker: that framing belongs to the client library's own lines.
 */
#ifndef VUNA_PLATFORM_AI_INFRA_LOG_LINE_H
#define VUNA_PLATFORM_AI_INFRA_LOG_LINE_H

#include "ai_infra_log.h"

/* The base name of the source file that holds the call. */
#ifdef __FILE_NAME__
#define AI_LOG_FILE_NAME __FILE_NAME__
#else
#define AI_LOG_FILE_NAME \
    (__builtin_strrchr(__FILE__, '/') != 0 ? __builtin_strrchr(__FILE__, '/') + 1 : __FILE__)
#endif

#define AI_LOG_LINE(level, tag, msg, ...)                                                        \
    ((void)AI_Log_Print((level), (tag), "%s %s(%d): " msg, AI_LOG_FILE_NAME, __func__, __LINE__, \
                        ##__VA_ARGS__))

#endif
