/*
 * Helpers shared by the sample engine plugins: looking up a key in a key/value list, strict
 * parsing of decimal numbers, reading the image description a client made with the tensor
 * utility, reporting unsigned counts as decimal output parameters, and asking the server whether
 * the running call is cancelled.
 *
 * The plugins return these codes from init and process. They start at 2 so that a code passed
 * through to a client can never be mistaken for the client library's own failure value 1.
 */
#ifndef AIENGINE_PLUGIN_UTIL_H
#define AIENGINE_PLUGIN_UTIL_H

#include <stdint.h>

#include "aiengine_describe.h"
#include "aiengine_plugin.h"
#include "aiengine_plugin_values.h"

#ifdef __cplusplus
extern "C" {
#endif

enum AiePluginResult {
    AIE_PLUGIN_OK = 0,
    AIE_PLUGIN_NOT_INITIALISED = 2,  /* process before init, or after deinit */
    AIE_PLUGIN_BAD_TENSOR_COUNT = 3, /* the engine needs another number of inputs or outputs */
    AIE_PLUGIN_BAD_TENSOR_SIZE = 4,  /* sizes that do not fit the engine's operation */
    AIE_PLUGIN_BAD_PARAMETER = 5,    /* a parameter value that does not parse */
    AIE_PLUGIN_OUTPUT_REFUSED = 6,   /* the server refused an output parameter */
    AIE_PLUGIN_EVENT_REFUSED = 7,    /* the server could not queue an event */
    AIE_PLUGIN_NO_MEMORY = 8,
    AIE_PLUGIN_MODEL_REFUSED = 9,         /* the model (cascade) cannot be found, read, loaded or run */
    AIE_PLUGIN_ENGINE_FAILED = 10,        /* the engine's own computation failed */
    AIE_PLUGIN_DESCRIPTION_MISMATCH = 11, /* a tensor's described type or dimensions are not the engine's */
};

/* Non-zero when `input` holds AIE_DESCRIBE_KEY (any value): the engine is asked to describe what
 * it exchanges instead of running. */
int AiePluginDescribing(const AieKeyValues* input);

/* What a described dimension or byte size is when the engine does not fix it. */
#define AIE_PLUGIN_UNFIXED UINT64_MAX

/* One input or output of a description (aiengine_describe.h): its name, shape (AIE_PLUGIN_UNFIXED
 * for a dimension the engine does not fix, rank 0 for a scalar), element type (AieDataType) and
 * byte size (AIE_PLUGIN_UNFIXED when not fixed). `direction` is AIE_DESCRIBE_INPUT or
 * AIE_DESCRIBE_OUTPUT. Returns 0, or AIE_PLUGIN_OUTPUT_REFUSED. */
int AiePluginDescribePort(AieOutput* output, const char* direction, uint32_t index, const char* name,
                          const uint64_t* dims, uint32_t rank, int32_t dataType, uint64_t bytes);

/* Sets the decimal input and output counts of a description. */
int AiePluginDescribeCounts(AieOutput* output, uint32_t inputs, uint32_t outputs);

/* Sets the output parameter `key` to the NUL-terminated `value`. Returns 0, or
 * AIE_PLUGIN_OUTPUT_REFUSED. */
int AiePluginSetText(AieOutput* output, const char* key, const char* value);

/* Logs that the server refused the output parameter `key` (AIE_PLUGIN_OUTPUT_REFUSED); the
 * setters here do so themselves. */
void AiePluginLogOutputRefused(const char* key);

/* Writes one line to the server's log through the kept host table (AiePluginKeepHost), when there
 * is one; printf-style, cut at 1 KiB. */
void AiePluginLog(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

/* One neural-network record of a tensor description: the DataType and four dimensions. */
typedef struct AieNnRecord {
    int32_t dataType;
    uint32_t dims[4];
} AieNnRecord;

/* Reads the neural-network description under `key` in `list` (the tensor utility's item buffer:
 * the tensor count and 20-byte records). Returns 0 with `*count` records in `records` (at most
 * `capacity`, and `*count` is the description's count), AIE_PLUGIN_BAD_TENSOR_COUNT with `*count`
 * set when the description holds more than `capacity` records, or AIE_PLUGIN_BAD_PARAMETER when
 * the value is not such a description. A missing key is AIE_PLUGIN_OK with `*count` = UINT32_MAX. */
int AiePluginReadNnDescription(const AieKeyValues* list, const char* key, uint32_t capacity,
                               AieNnRecord* records, uint32_t* count);

/* The entry of `list` whose key is exactly the NUL-terminated `key`, or null. `list` may be null. */
const AieKeyValue* AiePluginFindKey(const AieKeyValues* list, const char* key);

/* Parses `length` bytes as a finite decimal number: an optional sign, digits with at most one
 * decimal point (at least one digit), and an optional exponent ("e" or "E", optional sign,
 * digits). No blanks, no hexadecimal, no "inf" or "nan"; values beyond the float range are
 * refused. Returns 0 and stores the value, or non-zero and leaves `*out` untouched. */
int AiePluginParseFloat(const char* text, uint32_t length, float* out);

/* Reads the float under `key` in `list` into `*value`. A missing key leaves `*value` as it is and
 * succeeds; a value that does not parse fails with AIE_PLUGIN_BAD_PARAMETER. */
int AiePluginReadFloat(const AieKeyValues* list, const char* key, float* value);

/* One image record of a tensor description, as the client's tensor utility writes it. */
typedef struct AieImageRecord {
    int32_t batch;
    int32_t height;
    int32_t width;
    int32_t format;
    uint32_t colorSpace;
    uint32_t rotation;
} AieImageRecord;

/* Reads the image description under `key` in `list`: the tensor utility's item buffer of two items,
 * the tensor count and the records back to back, closed by the tail magic. It must describe exactly
 * `count` images; their records go to `records[0..count-1]`. Returns 0, or AIE_PLUGIN_BAD_PARAMETER
 * when the key is missing or its value is not such a description, with `records` untouched. */
int AiePluginReadImageDescription(const AieKeyValues* list, const char* key, uint32_t count,
                                  AieImageRecord* records);

/* Sets the output parameter `key` to the decimal digits of `value`. Returns 0, or
 * AIE_PLUGIN_OUTPUT_REFUSED (logged) when the server refuses it. */
int AiePluginSetUnsigned(AieOutput* output, const char* key, uint64_t value);

/* Keeps `host` (the table AiEnginePluginSetHost received) for AiePluginLog and AiePluginCancelled;
 * AiePluginCancelled uses it only from version 2 on, the version that brought `cancelled`. A null
 * table is not kept. Each plugin has its own copy of these helpers, hence its own table. */
void AiePluginKeepHost(const AieHostApi* host);

/* Non-zero when the server says that nobody waits any more for the call running on the engine of
 * `emitContext` (the context `create` was given); 0 without a kept host. One system call: look
 * every millisecond or so of work, not per element. */
int AiePluginCancelled(void* emitContext);

#ifdef __cplusplus
}
#endif

#endif
