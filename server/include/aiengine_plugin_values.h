/*
 * The values an engine plugin shares with the client library (plain C): the element types of NN
 * buffers and the pixel formats of images, numbered exactly as the client library numbers its
 * DataType and ImageFormat (a client's buffer description carries these numbers), the element
 * types' names as engines log them and the tools print them, and the inPara keys under which a
 * client passes the tensor utility's descriptions of its buffers.
 */
#ifndef AIENGINE_PLUGIN_VALUES_H
#define AIENGINE_PLUGIN_VALUES_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The element type of an NN buffer (the client library's DataType). */
enum AieDataType {
    AIE_DATA_TYPE_UINT8 = 0,
    AIE_DATA_TYPE_FLOAT32 = 1,
    AIE_DATA_TYPE_FLOAT16 = 2,
    AIE_DATA_TYPE_INT32 = 3,
    AIE_DATA_TYPE_INT8 = 4,
    AIE_DATA_TYPE_INT16 = 5,
    AIE_DATA_TYPE_BOOL = 6,
    AIE_DATA_TYPE_INT64 = 7,
    AIE_DATA_TYPE_UINT32 = 8,
    AIE_DATA_TYPE_FLOAT64 = 9,
};

/* The element types are numbered 0 to AIE_DATA_TYPE_COUNT - 1. */
#define AIE_DATA_TYPE_COUNT 10

/* The pixel format of an image (the client library's ImageFormat). */
enum AieImageFormat {
    AIE_IMAGE_FORMAT_YUV420SP = 0,
    AIE_IMAGE_FORMAT_RGBA8888 = 1,
    AIE_IMAGE_FORMAT_GRAY8 = 2,
    AIE_IMAGE_FORMAT_BGRA8888 = 3,
    AIE_IMAGE_FORMAT_YUV422SP = 4,
    AIE_IMAGE_FORMAT_YUYV422 = 5,
    AIE_IMAGE_FORMAT_ARGB8888 = 6,
    AIE_IMAGE_FORMAT_RGB888 = 7,
    AIE_IMAGE_FORMAT_BGR888 = 8,
};

/* The pixel formats are numbered 0 to AIE_IMAGE_FORMAT_COUNT - 1. */
#define AIE_IMAGE_FORMAT_COUNT 9

/* The name of element type `dataType` ("uint8", "float32", ...), or "unknown" for a number that is
 * no element type. */
static inline const char* AieDataTypeName(int32_t dataType) {
    static const char* const NAMES[AIE_DATA_TYPE_COUNT] = {
        "uint8", "float32", "float16", "int32", "int8", "int16", "bool", "int64", "uint32", "float64",
    };
    return dataType >= 0 && dataType < AIE_DATA_TYPE_COUNT ? NAMES[dataType] : "unknown";
}

/* The inPara keys of the tensor utility's description of a call's input and of its output
 * buffers. */
#define AIE_INPUT_DESCRIPTION_KEY "inputDescription"
#define AIE_OUTPUT_DESCRIPTION_KEY "outputDescription"

#ifdef __cplusplus
}
#endif

#endif
