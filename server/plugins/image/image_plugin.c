/*
 * Image engine plugin. serviceType "rgb_to_gray": input 0 is an RGB888 image (3 bytes per pixel,
 * R, G, B), output 0 a GRAY8 image of the same pixels, written in place as
 *     gray = (77 R + 150 G + 29 B) >> 8
 * The pixel count is the output size; the input must be exactly three times as large. outPara
 * "pixels" holds the pixel count in decimal. The configuration is not used.
 *
 * The engine converts 1 MiB of output at a time and asks the server before each piece whether the
 * call is cancelled (its caller gave up, or the server is stopping); a cancelled call writes
 * nothing more and fails with AIE_PLUGIN_ENGINE_FAILED.
 *
 * A process whose inPara holds "describe" runs nothing and reports one uint8 input "rgb" of any
 * pixel count (shape "?x3") and one uint8 output "gray" (shape "?"). Every refusal is logged.
 */
#include <stdlib.h>
#include <string.h>

#include "aiengine_plugin.h"
#include "plugin_util.h"

#define RGB_TO_GRAY "rgb_to_gray"
/* Pixels between two questions whether the call is cancelled: 1 MiB of output. */
#define CHUNK_PIXELS ((uint64_t)1 << 20)

typedef struct ImageEngine {
    int initialised;
    void* emitContext;
} ImageEngine;

static void* ImageCreate(const char* serviceType, uint32_t serviceTypeLength, AieEmitEvent emit,
                         void* emitContext) {
    (void)emit;
    if (serviceType == NULL || serviceTypeLength != strlen(RGB_TO_GRAY) ||
        memcmp(serviceType, RGB_TO_GRAY, serviceTypeLength) != 0) {
        return NULL;
    }
    ImageEngine* image = (ImageEngine*)calloc(1, sizeof(ImageEngine));
    if (image != NULL) {
        image->emitContext = emitContext;
    }
    return image;
}

static int ImageInit(void* engine, const AieKeyValues* config) {
    (void)config;
    ((ImageEngine*)engine)->initialised = 1;
    return AIE_PLUGIN_OK;
}

/* Checks the views; on success `*pixels` is the number of pixels to convert. */
static int CheckViews(const AieTensorView* inputs, uint32_t inputCount, const AieTensorView* outputs,
                      uint32_t outputCount, uint64_t* pixels) {
    if (inputCount != 1 || outputCount != 1 || inputs == NULL || outputs == NULL) {
        AiePluginLog(AIE_HOST_LOG_ERROR,
                     "process refused: count: rgb_to_gray takes 1 input and 1 output, given %u and %u",
                     inputCount, outputCount);
        return AIE_PLUGIN_BAD_TENSOR_COUNT;
    }
    uint64_t outSize = outputs[0].size;
    uint64_t inSize = inputs[0].size;
    if (outSize == 0 || outputs[0].data == NULL) {
        AiePluginLog(
            AIE_HOST_LOG_ERROR,
            "process refused: size: output 0 expects one byte per pixel, at least 1, given %llu bytes",
            (unsigned long long)outSize);
        return AIE_PLUGIN_BAD_TENSOR_SIZE;
    }
    /* Division instead of 3 * outSize, which could wrap. */
    if (inSize % 3u != 0 || inSize / 3u != outSize || inputs[0].data == NULL) {
        AiePluginLog(AIE_HOST_LOG_ERROR,
                     "process refused: size: input 0 expects 3 bytes per output pixel, 3 x %llu bytes, given "
                     "%llu bytes",
                     (unsigned long long)outSize, (unsigned long long)inSize);
        return AIE_PLUGIN_BAD_TENSOR_SIZE;
    }
    *pixels = outSize;
    return AIE_PLUGIN_OK;
}

static int Describe(AieOutput* output) {
    const uint64_t rgb[2] = {AIE_PLUGIN_UNFIXED, 3};
    int rc = AiePluginDescribeCounts(output, 1, 1);
    if (rc == AIE_PLUGIN_OK) {
        rc = AiePluginDescribePort(output, AIE_DESCRIBE_INPUT, 0, "rgb", rgb, 2, AIE_DATA_TYPE_UINT8,
                                   AIE_PLUGIN_UNFIXED);
    }
    if (rc == AIE_PLUGIN_OK) {
        rc = AiePluginDescribePort(output, AIE_DESCRIBE_OUTPUT, 0, "gray", rgb, 1, AIE_DATA_TYPE_UINT8,
                                   AIE_PLUGIN_UNFIXED);
    }
    return rc;
}

static void ConvertRgbToGray(const uint8_t* rgb, uint8_t* gray, uint64_t pixels) {
    for (uint64_t i = 0; i < pixels; ++i) {
        const uint8_t* p = rgb + 3u * i;
        gray[i] = (uint8_t)((77u * p[0] + 150u * p[1] + 29u * p[2]) >> 8);
    }
}

static int ImageProcess(void* engine, const AieKeyValues* input, const AieTensorView* inputs,
                        uint32_t inputCount, const AieTensorView* outputs, uint32_t outputCount,
                        AieOutput* output) {
    const ImageEngine* image = (const ImageEngine*)engine;
    if (!image->initialised) {
        AiePluginLog(AIE_HOST_LOG_ERROR, "process refused: not initialised (after Deinit)");
        return AIE_PLUGIN_NOT_INITIALISED;
    }
    if (AiePluginDescribing(input)) {
        return Describe(output);
    }
    uint64_t pixels = 0;
    int rc = CheckViews(inputs, inputCount, outputs, outputCount, &pixels);
    if (rc != AIE_PLUGIN_OK) {
        return rc;
    }
    const uint8_t* rgb = (const uint8_t*)inputs[0].data;
    uint8_t* gray = (uint8_t*)outputs[0].data;
    for (uint64_t done = 0; done < pixels; done += CHUNK_PIXELS) {
        if (AiePluginCancelled(image->emitContext)) {
            AiePluginLog(AIE_HOST_LOG_ERROR, "process cancelled after %llu of %llu pixels",
                         (unsigned long long)done, (unsigned long long)pixels);
            return AIE_PLUGIN_ENGINE_FAILED;
        }
        uint64_t count = pixels - done < CHUNK_PIXELS ? pixels - done : CHUNK_PIXELS;
        ConvertRgbToGray(rgb + 3u * done, gray + done, count);
    }
    return AiePluginSetUnsigned(output, "pixels", pixels);
}

static int ImageDeinit(void* engine) {
    ((ImageEngine*)engine)->initialised = 0;
    return AIE_PLUGIN_OK;
}

static void ImageDestroy(void* engine) {
    free(engine);
}

static const AiePluginApi IMAGE_PLUGIN_API = {
    AIENGINE_PLUGIN_ABI_VERSION, "image", ImageCreate, ImageInit, ImageProcess, ImageDeinit, ImageDestroy,
};

__attribute__((visibility("default"))) const AiePluginApi* AiEnginePluginGetApi(void) {
    return &IMAGE_PLUGIN_API;
}

__attribute__((visibility("default"))) void AiEnginePluginSetHost(const AieHostApi* host) {
    AiePluginKeepHost(host);
}
