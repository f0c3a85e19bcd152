/*
 * Line logger.
 *
 * AI_Log_Print formats one line printf-style (once, with vsnprintf) and delivers it whole to the
 * current destination, chosen in this order:
 *   1. a sink installed with AI_Log_SetSink (it receives every line, whatever the threshold);
 *   2. a target chosen by the program with AI_Log_SetFile or AI_Log_SetTarget;
 *   3. the environment variable AI_LOG, read once at the first use of any function here:
 *        syslog     the system log (identity "vuna", priority from the level)
 *        stderr     standard error
 *        file:PATH  appended to PATH (created with mode 0600 if missing)
 *        none       nothing at all
 *   4. by default: syslog where /dev/log accepts a connection, otherwise standard error.
 * A target that cannot be used (no syslog socket, a file that cannot be opened, an unknown value)
 * is replaced by standard error, and one line on standard error says why; lines never vanish
 * unless "none" was asked for.
 *
 * AI_LOG_LEVEL (debug | info | warn | error, read once with AI_LOG) sets the lowest level written
 * to syslog, standard error or a file. Without it the threshold is info, except where the default
 * destination fell back to standard error: then only warnings and errors are written, so a
 * program without syslog shows its problems and not its progress. Levels other than 1, 2 and 3
 * count as debug.
 *
 * Syslog, stderr and file lines read "<level letter> <tag> <line>", the letter being I (1), W (2),
 * E (3) or D for anything else. The text of a line is exactly what the caller formatted.
 *
 * All functions are thread-safe. A sink is called with the logger's lock held, so lines reach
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

/* Returns the number of characters of the formatted line, -1 when the format is invalid, and 0
 * for a line below every destination's threshold, which is dropped without being formatted. */
AI_LOG_API int AI_Log_Print(int level, const char* tag, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

typedef void (*AI_Log_Sink)(int level, const char* tag, const char* line, void* context);

/* Installs `sink` (with its `context`) for every later line; null removes it again. */
AI_LOG_API void AI_Log_SetSink(AI_Log_Sink sink, void* context);

/* Appends later lines to `path` (created with mode 0600 if missing); null or "" drops the
 * program's choice, so lines go where AI_LOG or the default sends them.
 * Returns 0, or -1 (destination unchanged) when the file cannot be opened. */
AI_LOG_API int AI_Log_SetFile(const char* path);

/* Chooses the target with the syntax of AI_LOG ("syslog", "stderr", "file:PATH", "none"); null or
 * "" drops the program's choice. Returns 0, or -1 (destination unchanged) for an unknown value, a
 * file that cannot be opened or a syslog socket that accepts no connection. */
AI_LOG_API int AI_Log_SetTarget(const char* target);

/* Delivers `line` under `tag` at `level` as AI_Log_Print would, but through nothing a signal handler
 * may not call: no lock, no allocation, no formatting. A file or standard error gets the line in one
 * write, the system log one datagram of its own (the process's identity and pid, no time stamp); a
 * sink, "none" or a level below the threshold gets nothing; a record is cut at 512 bytes. The logger
 * must have been touched before (a null `line` only does that, and is not itself signal-safe), and
 * its destination must not change while a handler may call this. Returns 1 when the line was
 * delivered, 0 otherwise. */
AI_LOG_API int AI_Log_WriteFromSignal(int level, const char* tag, const char* line);

#ifdef __cplusplus
}
#endif

#endif
