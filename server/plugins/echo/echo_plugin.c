/*
 * Echo engine plugin. serviceType "echo": every entry of the input parameters comes back as an
 * output parameter; no tensor is touched, whatever tensors the call carries. When the input holds
 * the key "emitEvent", the engine also sends one event {"event": <that value>} to the client's
 * listener before it returns; a call whose event the server cannot queue (for example because the
 * client registered no listener) fails with AIE_PLUGIN_EVENT_REFUSED. Each failure is logged.
 */
#include <stdlib.h>
#include <string.h>

#include "aiengine_plugin.h"
#include "plugin_util.h"

#define ECHO "echo"
#define EVENT_KEY "event"

typedef struct EchoEngine {
    int initialised;
    AieEmitEvent emit;
    void* emitContext;
} EchoEngine;

static void* EchoCreate(const char* serviceType, uint32_t serviceTypeLength, AieEmitEvent emit,
                        void* emitContext) {
    if (serviceType == NULL || serviceTypeLength != strlen(ECHO) ||
        memcmp(serviceType, ECHO, serviceTypeLength) != 0) {
        return NULL;
    }
    EchoEngine* echo = (EchoEngine*)calloc(1, sizeof(EchoEngine));
    if (echo != NULL) {
        echo->emit = emit;
        echo->emitContext = emitContext;
    }
    return echo;
}

static int EchoInit(void* engine, const AieKeyValues* config) {
    (void)config;
    ((EchoEngine*)engine)->initialised = 1;
    return AIE_PLUGIN_OK;
}

static int CopyEntries(const AieKeyValues* input, AieOutput* output) {
    if (input == NULL || input->count == 0) {
        return AIE_PLUGIN_OK;
    }
    if (output == NULL || output->set == NULL) {
        return AIE_PLUGIN_OUTPUT_REFUSED;
    }
    for (uint32_t i = 0; i < input->count; ++i) {
        const AieKeyValue* e = &input->entries[i];
        if (output->set(output->sink, e->key, e->keyLength, e->value, e->valueLength) != 0) {
            AiePluginLog(
                AIE_HOST_LOG_ERROR,
                "process failed: output: the server refused entry %u of %u (the reply would pass its "
                "limit)",
                i, input->count);
            return AIE_PLUGIN_OUTPUT_REFUSED;
        }
    }
    return AIE_PLUGIN_OK;
}

static int EmitRequested(const EchoEngine* echo, const AieKeyValues* input) {
    const AieKeyValue* request = AiePluginFindKey(input, "emitEvent");
    if (request == NULL) {
        return AIE_PLUGIN_OK;
    }
    AieKeyValue entry = {EVENT_KEY, (uint32_t)strlen(EVENT_KEY), request->value, request->valueLength};
    AieKeyValues event = {&entry, 1};
    if (echo->emit == NULL || echo->emit(echo->emitContext, &event) != 0) {
        AiePluginLog(AIE_HOST_LOG_ERROR,
                     "process failed: event: the server did not queue it (no listener registered, or its "
                     "queue is full)");
        return AIE_PLUGIN_EVENT_REFUSED;
    }
    return AIE_PLUGIN_OK;
}

static int EchoProcess(void* engine, const AieKeyValues* input, const AieTensorView* inputs,
                       uint32_t inputCount, const AieTensorView* outputs, uint32_t outputCount,
                       AieOutput* output) {
    (void)inputs;
    (void)inputCount;
    (void)outputs;
    (void)outputCount;
    const EchoEngine* echo = (const EchoEngine*)engine;
    if (!echo->initialised) {
        AiePluginLog(AIE_HOST_LOG_ERROR, "process refused: not initialised (after Deinit)");
        return AIE_PLUGIN_NOT_INITIALISED;
    }
    int rc = CopyEntries(input, output);
    if (rc == AIE_PLUGIN_OK) {
        rc = EmitRequested(echo, input);
    }
    return rc;
}

static int EchoDeinit(void* engine) {
    ((EchoEngine*)engine)->initialised = 0;
    return AIE_PLUGIN_OK;
}

static void EchoDestroy(void* engine) {
    free(engine);
}

static const AiePluginApi ECHO_PLUGIN_API = {
    AIENGINE_PLUGIN_ABI_VERSION, "echo", EchoCreate, EchoInit, EchoProcess, EchoDeinit, EchoDestroy,
};

__attribute__((visibility("default"))) const AiePluginApi* AiEnginePluginGetApi(void) {
    return &ECHO_PLUGIN_API;
}

__attribute__((visibility("default"))) void AiEnginePluginSetHost(const AieHostApi* host) {
    AiePluginKeepHost(host);
}
