/*
 * Neural-network engine plugin. serviceType "scale_add": float32 elementwise
 *     out[i] = in[i] * scale + bias
 * (a rounded product, then a rounded sum; never a fused multiply-add) on input 0 and output 0,
 * which must be of equal size, a non-zero multiple of 4 bytes; they may be the same memory.
 * "scale" and "bias" come from the configuration at init (defaults 1 and 0) and may be overridden
 * for one call by the same keys in the input parameters. outPara "elements" holds the element
 * count in decimal. A failed init leaves the engine exactly as it was.
 *
 * The engine works through the tensor 1 MiB of output at a time and asks the server before each
 * piece whether the call is cancelled (its caller gave up, or the server is stopping); a cancelled
 * call writes nothing more and fails with AIE_PLUGIN_ENGINE_FAILED.
 *
 * A process whose inPara holds "describe" runs nothing and reports one float32 input "in" and one
 * output "out" of the same size, any number of elements. Every refusal is logged with its reason.
 */
#include <stdlib.h>
#include <string.h>

#include "aiengine_plugin.h"
#include "plugin_util.h"

#define SCALE_ADD "scale_add"
/* Elements between two questions whether the call is cancelled: 1 MiB of output, a fraction of a
 * millisecond of work. */
#define CHUNK_ELEMENTS ((uint64_t)1 << 18)

typedef struct NnEngine {
    int initialised;
    float scale;
    float bias;
    void* emitContext;
} NnEngine;

static void* NnCreate(const char* serviceType, uint32_t serviceTypeLength, AieEmitEvent emit,
                      void* emitContext) {
    (void)emit;
    if (serviceType == NULL || serviceTypeLength != strlen(SCALE_ADD) ||
        memcmp(serviceType, SCALE_ADD, serviceTypeLength) != 0) {
        return NULL;
    }
    NnEngine* nn = (NnEngine*)calloc(1, sizeof(NnEngine));
    if (nn != NULL) {
        nn->emitContext = emitContext;
    }
    return nn;
}

/* Reads "scale" and "bias" from `list` over the values already in `*scale` and `*bias`; on
 * failure neither is changed. */
static int ReadScaleBias(const AieKeyValues* list, float* scale, float* bias) {
    float newScale = *scale;
    float newBias = *bias;
    int rc = AiePluginReadFloat(list, "scale", &newScale);
    if (rc == AIE_PLUGIN_OK) {
        rc = AiePluginReadFloat(list, "bias", &newBias);
    }
    if (rc == AIE_PLUGIN_OK) {
        *scale = newScale;
        *bias = newBias;
    }
    return rc;
}

static int NnInit(void* engine, const AieKeyValues* config) {
    NnEngine* nn = (NnEngine*)engine;
    float scale = 1.0f;
    float bias = 0.0f;
    int rc = ReadScaleBias(config, &scale, &bias);
    if (rc != AIE_PLUGIN_OK) {
        AiePluginLog(AIE_HOST_LOG_ERROR, "init refused: parameter: \"scale\" or \"bias\" is not a number");
        return rc;
    }
    nn->scale = scale;
    nn->bias = bias;
    nn->initialised = 1;
    return AIE_PLUGIN_OK;
}

static int CheckViews(const AieTensorView* inputs, uint32_t inputCount, const AieTensorView* outputs,
                      uint32_t outputCount) {
    if (inputCount != 1 || outputCount != 1 || inputs == NULL || outputs == NULL) {
        AiePluginLog(AIE_HOST_LOG_ERROR,
                     "process refused: count: scale_add takes 1 input and 1 output, given %u and %u",
                     inputCount, outputCount);
        return AIE_PLUGIN_BAD_TENSOR_COUNT;
    }
    uint64_t size = inputs[0].size;
    if (size == 0 || size % sizeof(float) != 0 || inputs[0].data == NULL) {
        AiePluginLog(AIE_HOST_LOG_ERROR,
                     "process refused: size: input 0 expects a non-zero multiple of 4 bytes (float32), "
                     "given %llu bytes",
                     (unsigned long long)size);
        return AIE_PLUGIN_BAD_TENSOR_SIZE;
    }
    if (outputs[0].size != size || outputs[0].data == NULL) {
        AiePluginLog(
            AIE_HOST_LOG_ERROR,
            "process refused: size: output 0 expects %llu bytes (the input's size), given %llu bytes",
            (unsigned long long)size, (unsigned long long)outputs[0].size);
        return AIE_PLUGIN_BAD_TENSOR_SIZE;
    }
    return AIE_PLUGIN_OK;
}

static int Describe(AieOutput* output) {
    const uint64_t any = AIE_PLUGIN_UNFIXED;
    int rc = AiePluginDescribeCounts(output, 1, 1);
    if (rc == AIE_PLUGIN_OK) {
        rc = AiePluginDescribePort(output, AIE_DESCRIBE_INPUT, 0, "in", &any, 1, AIE_DATA_TYPE_FLOAT32,
                                   AIE_PLUGIN_UNFIXED);
    }
    if (rc == AIE_PLUGIN_OK) {
        rc = AiePluginDescribePort(output, AIE_DESCRIBE_OUTPUT, 0, "out", &any, 1, AIE_DATA_TYPE_FLOAT32,
                                   AIE_PLUGIN_UNFIXED);
    }
    return rc;
}

/* memcpy per element: the views carry no alignment promise, and in and out may be one buffer. */
static void ScaleAdd(const unsigned char* in, unsigned char* out, uint64_t elements, float scale,
                     float bias) {
    for (uint64_t i = 0; i < elements; ++i) {
        float value;
        memcpy(&value, in + i * sizeof(float), sizeof(float));
        float product = value * scale;
        float result = product + bias;
        memcpy(out + i * sizeof(float), &result, sizeof(float));
    }
}

static int NnProcess(void* engine, const AieKeyValues* input, const AieTensorView* inputs,
                     uint32_t inputCount, const AieTensorView* outputs, uint32_t outputCount,
                     AieOutput* output) {
    NnEngine* nn = (NnEngine*)engine;
    if (!nn->initialised) {
        AiePluginLog(AIE_HOST_LOG_ERROR, "process refused: not initialised (Init failed, or after Deinit)");
        return AIE_PLUGIN_NOT_INITIALISED;
    }
    if (AiePluginDescribing(input)) {
        return Describe(output);
    }
    int rc = CheckViews(inputs, inputCount, outputs, outputCount);
    float scale = nn->scale;
    float bias = nn->bias;
    if (rc == AIE_PLUGIN_OK) {
        rc = ReadScaleBias(input, &scale, &bias);
        if (rc != AIE_PLUGIN_OK) {
            AiePluginLog(AIE_HOST_LOG_ERROR,
                         "process refused: parameter: \"scale\" or \"bias\" is not a number");
        }
    }
    if (rc != AIE_PLUGIN_OK) {
        return rc;
    }
    uint64_t elements = inputs[0].size / sizeof(float);
    const unsigned char* in = (const unsigned char*)inputs[0].data;
    unsigned char* out = (unsigned char*)outputs[0].data;
    for (uint64_t done = 0; done < elements; done += CHUNK_ELEMENTS) {
        if (AiePluginCancelled(nn->emitContext)) {
            AiePluginLog(AIE_HOST_LOG_ERROR, "process cancelled after %llu of %llu elements",
                         (unsigned long long)done, (unsigned long long)elements);
            return AIE_PLUGIN_ENGINE_FAILED;
        }
        uint64_t count = elements - done < CHUNK_ELEMENTS ? elements - done : CHUNK_ELEMENTS;
        ScaleAdd(in + done * sizeof(float), out + done * sizeof(float), count, scale, bias);
    }
    return AiePluginSetUnsigned(output, "elements", elements);
}

static int NnDeinit(void* engine) {
    ((NnEngine*)engine)->initialised = 0;
    return AIE_PLUGIN_OK;
}

static void NnDestroy(void* engine) {
    free(engine);
}

static const AiePluginApi NN_PLUGIN_API = {
    AIENGINE_PLUGIN_ABI_VERSION, "nn", NnCreate, NnInit, NnProcess, NnDeinit, NnDestroy,
};

__attribute__((visibility("default"))) const AiePluginApi* AiEnginePluginGetApi(void) {
    return &NN_PLUGIN_API;
}

__attribute__((visibility("default"))) void AiEnginePluginSetHost(const AieHostApi* host) {
    AiePluginKeepHost(host);
}
