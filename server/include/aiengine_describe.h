/*
 * The keys of an engine's description of itself (plain C), for the engines that write it and the
 * programs that read it.
 *
 * A process whose inPara holds AIE_DESCRIBE_KEY (any value) runs nothing and answers in outPara:
 *
 *     inputs, outputs            the number of input and of output tensors, decimal
 *     runtime                    what computes the engine's results, where it has a choice
 *     <direction>.<i>.name       the tensor's name; <direction> is "input" or "output", <i> from 0
 *     <direction>.<i>.shape      the dimensions joined by 'x', outermost first; "?" for a dimension
 *                                the engine does not fix; empty for a scalar
 *     <direction>.<i>.dataType   the element type's number (aiengine_plugin_values.h)
 *     <direction>.<i>.bytes      the byte size the buffer must have, decimal; "?" when not fixed
 *     <direction>.<i>.format     an image's pixel format number, "?" when not fixed (images only)
 *
 * An engine that reports the shape and element type of the outputs it wrote (the onnx engine does,
 * on every process) uses the same keys: "output.<i>.shape" and "output.<i>.dataType".
 */
#ifndef AIENGINE_DESCRIBE_H
#define AIENGINE_DESCRIBE_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The inPara key that asks for a description. */
#define AIE_DESCRIBE_KEY "describe"

#define AIE_DESCRIBE_INPUTS "inputs"
#define AIE_DESCRIBE_OUTPUTS "outputs"
#define AIE_DESCRIBE_RUNTIME "runtime"

/* The directions of a port key. */
#define AIE_DESCRIBE_INPUT "input"
#define AIE_DESCRIBE_OUTPUT "output"

/* The fields of a port key. */
#define AIE_DESCRIBE_NAME "name"
#define AIE_DESCRIBE_SHAPE "shape"
#define AIE_DESCRIBE_DATA_TYPE "dataType"
#define AIE_DESCRIBE_BYTES "bytes"
#define AIE_DESCRIBE_FORMAT "format"

/* A dimension, byte size or format the engine does not fix, and what joins the dimensions. */
#define AIE_DESCRIBE_UNFIXED "?"
#define AIE_DESCRIBE_SHAPE_SEPARATOR 'x'

/* A port key is longer than this only when its direction or field is no key of this header. */
#define AIE_DESCRIBE_KEY_CAPACITY 96u

/* Writes the NUL-terminated key "<direction>.<index>.<field>" into `key` (`capacity` bytes).
 * Returns 1, or 0 when it does not fit (`key` then holds a cut, terminated prefix). */
static inline int AieDescribePortKey(char* key, size_t capacity, const char* direction, uint32_t index,
                                     const char* field) {
    const int n = snprintf(key, capacity, "%s.%u.%s", direction, (unsigned)index, field);
    return n >= 0 && (size_t)n < capacity;
}

#ifdef __cplusplus
}
#endif

#endif
