/*
 * Engine plugin interface of aiengine_server (plain C ABI).
 *
 * A plugin is a shared object in the server's plugin directory that exports one function,
 *
 *     const AiePluginApi* AiEnginePluginGetApi(void);
 *
 * returning a table that lives as long as the plugin is loaded. The server creates one engine per
 * service (`create` with the client's "serviceType"), initialises it with the client's "cfgPara"
 * (`init`, possibly again later with a new configuration), runs `process` for every request, and
 * finally `deinit` / `destroy`. The server never calls one engine from two threads at once.
 *
 * Contexts reach a plugin as key/value lists (AieKeyValues): byte strings with explicit lengths,
 * in ascending key order, valid only during the call. Tensors reach it as views of memory the
 * server has mapped read-write (AieTensorView): the very memory of the client's buffers, valid only
 * during the call; a plugin writes its results straight into the output views. A plugin reports
 * output parameters through AieOutput and asynchronous events through the AieEmitEvent callback
 * it was given at creation.
 *
 * Every int result is 0 for success; any other value is a failure the server reports to the client.
 *
 * A plugin that needs the server's services (its log, its model directory) also exports
 *
 *     void AiEnginePluginSetHost(const AieHostApi* host);
 *
 * which the server calls once, right after loading the plugin and before creating any of its
 * engines; the table stays valid as long as the plugin is loaded. The entry is optional: a plugin
 * without it is loaded and run exactly as before, and a plugin must work when it is never called
 * (a server without it): no log, no models, and no call is ever cancelled.
 */
#ifndef AIENGINE_PLUGIN_H
#define AIENGINE_PLUGIN_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define AIENGINE_PLUGIN_ABI_VERSION 1u
#define AIENGINE_PLUGIN_ENTRY "AiEnginePluginGetApi"

typedef struct AieKeyValue {
    const char* key;
    uint32_t keyLength;
    const char* value;
    uint32_t valueLength;
} AieKeyValue;

typedef struct AieKeyValues {
    const AieKeyValue* entries;
    uint32_t count;
} AieKeyValues;

typedef struct AieTensorView {
    void* data;    /* mapped read-write; null only when size is 0 */
    uint64_t size; /* bytes at data */
} AieTensorView;

/* Collects the output parameters ("outPara") of one process call. `set` inserts or replaces a
 * key; it returns 0, or non-zero when the server refuses the entry (for example too large). */
typedef struct AieOutput {
    void* sink;
    int (*set)(void* sink, const char* key, uint32_t keyLength, const char* value, uint32_t valueLength);
} AieOutput;

/* Sends `event` to the listener of the client that owns the engine. May be called from any thread,
 * at any time between `create` and the return of `destroy`; the server copies the event before it
 * returns. Returns 0 when the event was queued for the client, non-zero otherwise (no listener, the
 * client is gone, or the queue is full). */
typedef int (*AieEmitEvent)(void* emitContext, const AieKeyValues* event);

typedef struct AiePluginApi {
    uint32_t abiVersion; /* AIENGINE_PLUGIN_ABI_VERSION */
    const char* name;    /* for logs */
    /* A new engine for `serviceType`, or null when the plugin has no such engine. */
    void* (*create)(const char* serviceType, uint32_t serviceTypeLength, AieEmitEvent emit,
                    void* emitContext);
    int (*init)(void* engine, const AieKeyValues* config);
    int (*process)(void* engine, const AieKeyValues* input, const AieTensorView* inputs, uint32_t inputCount,
                   const AieTensorView* outputs, uint32_t outputCount, AieOutput* output);
    int (*deinit)(void* engine);
    void (*destroy)(void* engine);
} AiePluginApi;

typedef const AiePluginApi* (*AiePluginGetApiFunc)(void);

/* Version 2 added `cancelled`, version 3 `resolveCascade`, version 4 `threadGrant`. A table of a later
 * version holds every member of the earlier ones, so check abiVersion >= the version that brought the members
 * you use. */
#define AIENGINE_HOST_ABI_VERSION 4u
#define AIENGINE_PLUGIN_HOST_ENTRY "AiEnginePluginSetHost"

#define AIE_HOST_LOG_INFO 0
#define AIE_HOST_LOG_ERROR 1

typedef struct AieHostApi {
    uint32_t abiVersion; /* AIENGINE_HOST_ABI_VERSION */
    void* context;       /* passed back to every function of the table */
    /* Writes `message` as one line of the server's log, tagged with the plugin's name. Any thread. */
    void (*log)(void* context, int level, const char* message, uint32_t messageLength);
    /* Resolves the model file `name` in the server's model directory, under the rules the server
     * applies to plugin names: a bare file name (no slash, no "..", no zero byte) whose path,
     * symbolic links followed, is a regular file inside the directory. On success writes the
     * NUL-terminated absolute path into `path` (at most `pathCapacity` bytes) and returns 0; any
     * other result is a refusal the server has logged, with `path` untouched. Any thread. */
    int (*resolveModel)(void* context, const char* name, uint32_t nameLength, char* path,
                        uint32_t pathCapacity);
    /* Version 2. Non-zero once the engine's running `process` should stop early and fail: the
     * server is stopping, the client that owns the engine has closed its connection (it went
     * away, or died), or the client's call timed out (its transport then cancels the request);
     * the result then reaches nobody (a stopping server answers it with 10). Once non-zero it
     * stays so for the rest of the call. Takes the engine's emitContext (given to `create`); any
     * thread, during `process`; one system call, so checking it every few milliseconds of work
     * costs nothing. */
    int (*cancelled)(void* context, void* emitContext);
    /* Version 3. Resolves the cascade file `name` (a trained OpenCV classifier) in the server's
     * cascade directory, under the same rules and with the same results as resolveModel. Any
     * thread. */
    int (*resolveCascade)(void* context, const char* name, uint32_t nameLength, char* path,
                          uint32_t pathCapacity);
    /* Version 4. The most threads the engine's running `process` should compute on: the server's
     * share of its cores for this call (at least 1), which changes from call to call as other
     * clients become busy or idle; 0 when the server sets no bound. A plugin asks at the start of
     * each `process` and uses at most min(its own wish, the grant). Takes the engine's emitContext;
     * during `process`, from the thread that runs it. */
    int (*threadGrant)(void* context, void* emitContext);
} AieHostApi;

typedef void (*AiePluginSetHostFunc)(const AieHostApi* host);

#ifdef __cplusplus
}
#endif

#endif
