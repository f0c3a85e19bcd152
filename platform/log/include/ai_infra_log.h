/*
 * Line logger.
 *
 * AI_Log_Print formats one line printf-style (once, with vsnprintf) and delivers it whole to the
 * current destination: by default syslog (identity "vuna", priority from the level; where no
 * syslog socket exists at the first line, default lines are dropped), or a file
 * chosen with AI_Log_SetFile, or a sink installed with AI_Log_SetSink. A sink takes precedence over
 * the file, the file over syslog. Nothing is ever written to stdout or stderr.
 *
 * Syslog and file lines read "<level letter> <tag> <line>", the letter being I (1), W (2), E (3) or
 * D for anything else.
 *
 * All three functions are thread-safe. A sink is called with the logger's lock held, so lines reach
 * it one at a time and AI_Log_SetSink does not return while a sink call is running; a sink may
 * itself log (the lock is recursive) but must not block for long.
 */
#ifndef VUNA_PLATFORM_AI_INFRA_LOG_H
#define VUNA_PLATFORM_AI_INFRA_LOG_H

#ifdef __cplusplus
extern "C" {
#endif

#define AI_LOG_LEVEL_INFO 1
#define AI_LOG_LEVEL_WARN 2
#define AI_LOG_LEVEL_ERROR 3

#define AI_LOG_API __attribute__((visibility("default")))

/* Returns the number of characters of the formatted line, or -1 when the format is invalid. */
AI_LOG_API int AI_Log_Print(int level, const char* tag, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

typedef void (*AI_Log_Sink)(int level, const char* tag, const char* line, void* context);

/* Installs `sink` (with its `context`) for every later line; null restores the default. */
AI_LOG_API void AI_Log_SetSink(AI_Log_Sink sink, void* context);

/* Appends later lines to `path` (created with mode 0600 if missing); null or "" returns to syslog.
 * Returns 0, or -1 (destination unchanged) when the file cannot be opened. */
AI_LOG_API int AI_Log_SetFile(const char* path);

#ifdef __cplusplus
}
#endif

#endif
