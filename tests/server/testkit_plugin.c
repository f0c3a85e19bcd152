/*
 * Engine plugin for the server tests, serviceType "testkit".
 *  init:    fails when the configuration holds the key "fail"; remembers the value of "tag"; with
 *           "blockAtExit", registers an exit handler that never returns (as a library whose pool
 *           waits at exit for threads that never end).
 *  process: aborts the process when inPara holds "abort"; stops the whole process (SIGSTOP) with
 *           "stopSelf", so that nothing of it runs until it is killed; touches "allocMb" MiB of fresh memory
 *           (left allocated); sleeps "sleepMs" milliseconds when asked (no matter what); for "writeMs"
 * milliseconds keeps writing a rising counter into the first 8 bytes of every output tensor, and returns 20
 * as soon as the server's host says the call is cancelled; emits {"event": <value>} when inPara holds "emit";
 * fills every output tensor with the byte "fill" (default 90); reports "live" (engines alive in the process),
 * "tag", "inits" (init calls of this engine), "inputSum" (sum of all input bytes) and, after an emit,
 * "emitResult".
 */
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "aiengine_plugin.h"

typedef struct TestEngine {
    AieEmitEvent emit;
    void* emitContext;
    char tag[64];
    unsigned inits;
} TestEngine;

static atomic_int g_live;
static const AieHostApi* g_host;

static const AieKeyValue* Find(const AieKeyValues* list, const char* key) {
    for (uint32_t i = 0; i < list->count; ++i) {
        if (list->entries[i].keyLength == strlen(key) &&
            memcmp(list->entries[i].key, key, strlen(key)) == 0) {
            return &list->entries[i];
        }
    }
    return NULL;
}

static unsigned long ValueNumber(const AieKeyValue* kv, unsigned long fallback) {
    char text[32];
    if (kv == NULL || kv->valueLength == 0 || kv->valueLength >= sizeof(text)) {
        return fallback;
    }
    memcpy(text, kv->value, kv->valueLength);
    text[kv->valueLength] = '\0';
    return strtoul(text, NULL, 10);
}

static void SetNumber(AieOutput* out, const char* key, unsigned long value) {
    char text[32];
    int n = snprintf(text, sizeof(text), "%lu", value);
    out->set(out->sink, key, (uint32_t)strlen(key), text, (uint32_t)n);
}

static void* Create(const char* type, uint32_t length, AieEmitEvent emit, void* emitContext) {
    if (length != 7 || memcmp(type, "testkit", 7) != 0) {
        return NULL;
    }
    TestEngine* engine = calloc(1, sizeof(TestEngine));
    if (engine != NULL) {
        engine->emit = emit;
        engine->emitContext = emitContext;
        atomic_fetch_add(&g_live, 1);
    }
    return engine;
}

static void BlockForever(void) {
    for (;;) {
        pause();
    }
}

static int Init(void* handle, const AieKeyValues* config) {
    TestEngine* engine = handle;
    engine->inits++;
    if (Find(config, "fail") != NULL) {
        return 1;
    }
    const AieKeyValue* tag = Find(config, "tag");
    size_t n = tag == NULL ? 0
                           : (tag->valueLength < sizeof(engine->tag) - 1 ? tag->valueLength
                                                                         : sizeof(engine->tag) - 1);
    if (n > 0) {
        memcpy(engine->tag, tag->value, n);
    }
    engine->tag[n] = '\0';
    if (Find(config, "blockAtExit") != NULL && atexit(BlockForever) != 0) {
        return 1;
    }
    return 0;
}

static void Emit(TestEngine* engine, const AieKeyValue* what, AieOutput* out) {
    AieKeyValue entry = {"event", 5, what->value, what->valueLength};
    AieKeyValues event = {&entry, 1};
    SetNumber(out, "emitResult", (unsigned long)engine->emit(engine->emitContext, &event));
}

static int Process(void* handle, const AieKeyValues* input, const AieTensorView* inputs, uint32_t inputCount,
                   const AieTensorView* outputs, uint32_t outputCount, AieOutput* out) {
    TestEngine* engine = handle;
    if (Find(input, "abort") != NULL) {
        abort();
    }
    if (Find(input, "stopSelf") != NULL) {
        raise(SIGSTOP);
    }
    const unsigned long allocMb = ValueNumber(Find(input, "allocMb"), 0);
    for (unsigned long i = 0; i < allocMb; ++i) {
        char* block = malloc(1u << 20);
        if (block == NULL) {
            return 21;
        }
        memset(block, 1, 1u << 20);
    }
    unsigned long sleepMs = ValueNumber(Find(input, "sleepMs"), 0);
    if (sleepMs > 0) {
        struct timespec ts = {(time_t)(sleepMs / 1000), (long)(sleepMs % 1000) * 1000000L};
        nanosleep(&ts, NULL);
    }
    const unsigned long writeMs = ValueNumber(Find(input, "writeMs"), 0);
    if (writeMs > 0) {
        struct timespec start;
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &start);
        for (uint64_t counter = 1;; ++counter) {
            for (uint32_t i = 0; i < outputCount; ++i) {
                if (outputs[i].size >= sizeof(counter)) {
                    memcpy(outputs[i].data, &counter, sizeof(counter));
                }
            }
            if (g_host != NULL && g_host->cancelled(g_host->context, engine->emitContext)) {
                return 20;
            }
            clock_gettime(CLOCK_MONOTONIC, &now);
            if ((unsigned long)((now.tv_sec - start.tv_sec) * 1000 +
                                (now.tv_nsec - start.tv_nsec) / 1000000) >= writeMs) {
                break;
            }
            struct timespec pause = {0, 1000000L};
            nanosleep(&pause, NULL);
        }
    }
    const AieKeyValue* emit = Find(input, "emit");
    if (emit != NULL) {
        Emit(engine, emit, out);
    }
    unsigned long sum = 0;
    for (uint32_t i = 0; i < inputCount; ++i) {
        const unsigned char* bytes = inputs[i].data;
        for (uint64_t j = 0; j < inputs[i].size; ++j) {
            sum += bytes[j];
        }
    }
    int fill = (int)ValueNumber(Find(input, "fill"), 90);
    for (uint32_t i = 0; i < outputCount; ++i) {
        if (outputs[i].size > 0) {
            memset(outputs[i].data, fill, (size_t)outputs[i].size);
        }
    }
    SetNumber(out, "live", (unsigned long)atomic_load(&g_live));
    SetNumber(out, "inits", engine->inits);
    SetNumber(out, "inputSum", sum);
    out->set(out->sink, "tag", 3, engine->tag, (uint32_t)strlen(engine->tag));
    return 0;
}

static int Deinit(void* handle) {
    (void)handle;
    return 0;
}

static void Destroy(void* handle) {
    free(handle);
    atomic_fetch_sub(&g_live, 1);
}

static const AiePluginApi g_api = {
    AIENGINE_PLUGIN_ABI_VERSION, "testkit", Create, Init, Process, Deinit, Destroy};

__attribute__((visibility("default"))) const AiePluginApi* AiEnginePluginGetApi(void) {
    return &g_api;
}

__attribute__((visibility("default"))) void AiEnginePluginSetHost(const AieHostApi* host) {
    if (host != NULL && host->abiVersion >= 2u) { /* the version that brought `cancelled` */
        g_host = host;
    }
}
