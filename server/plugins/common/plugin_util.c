/*
 * Gives a plugin its means of reading input entries and reporting results to the host. The readers
 * find an entry through AiePluginFindKey and check its text or record framing before they store
 * numbers or records. Results leave through output->set, and a refusal there is logged. The shared
 * state is g_host: until AiePluginKeepHost has stored a table, logging does nothing and no call
 * counts as cancelled.
 */
#include "plugin_util.h"

#include <math.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* The item buffer's closing word, and the bytes of one image record. */
#define AIE_TAIL_MAGIC 123456u
/* Six 4-byte words, read at offsets 0 to 20 of a record: size and offsets must change together. */
#define AIE_IMAGE_RECORD_BYTES 24u
#define AIE_NN_RECORD_BYTES 20u

/* Longer numbers than this are not decimal parameters anyone means. */
#define AIE_MAX_NUMBER_LENGTH 64u

/* The first version of the host table with `cancelled`. */
#define AIE_HOST_CANCELLED_VERSION 2u

/* Atomic because it is stored and loaded without a lock; each user loads it once and works with
   that copy throughout. */
static _Atomic(const AieHostApi*) g_host;

/* Lengths are compared as well as bytes, so a key that merely starts with the wanted one does not
   match. Of duplicate keys the first wins, and the result points into the list itself. */
const AieKeyValue* AiePluginFindKey(const AieKeyValues* list, const char* key) {
    if (list == NULL || list->entries == NULL) {
        return NULL;
    }
    size_t keyLength = strlen(key);
    for (uint32_t i = 0; i < list->count; ++i) {
        const AieKeyValue* entry = &list->entries[i];
        if (entry->keyLength == keyLength && memcmp(entry->key, key, keyLength) == 0) {
            return entry;
        }
    }
    return NULL;
}

static int IsDigit(char c) {
    return c >= '0' && c <= '9';
}

/* Skips a run of digits starting at `*pos`; returns how many there were. */
static uint32_t SkipDigits(const char* text, uint32_t length, uint32_t* pos) {
    uint32_t start = *pos;
    while (*pos < length && IsDigit(text[*pos])) {
        ++*pos;
    }
    return *pos - start;
}

/* True when `text` is a decimal number of the form the header describes. */
static int IsDecimal(const char* text, uint32_t length) {
    /* The form is checked here because strtof alone would also take leading blanks, hexadecimal,
       "inf" and "nan". Digits on both sides of the point are summed, so "5." and ".5" pass while
       "." fails. For "-1.5e3" the sum is 2, the exponent has its digit and pos ends at 6, the full
       length. */
    uint32_t pos = 0;
    if (pos < length && (text[pos] == '+' || text[pos] == '-')) {
        ++pos;
    }
    uint32_t digits = SkipDigits(text, length, &pos);
    if (pos < length && text[pos] == '.') {
        ++pos;
        digits += SkipDigits(text, length, &pos);
    }
    if (digits == 0) {
        return 0;
    }
    if (pos < length && (text[pos] == 'e' || text[pos] == 'E')) {
        ++pos;
        if (pos < length && (text[pos] == '+' || text[pos] == '-')) {
            ++pos;
        }
        if (SkipDigits(text, length, &pos) == 0) {
            return 0;
        }
    }
    return pos == length;
}

int AiePluginParseFloat(const char* text, uint32_t length, float* out) {
    /* At most 63 bytes pass, which leaves room in copy for the NUL that strtof needs. */
    if (text == NULL || length == 0 || length >= AIE_MAX_NUMBER_LENGTH || !IsDecimal(text, length)) {
        return AIE_PLUGIN_BAD_PARAMETER;
    }
    char copy[AIE_MAX_NUMBER_LENGTH];
    memcpy(copy, text, length);
    copy[length] = '\0';
    char* end = NULL;
    float value = strtof(copy, &end);
    /* An overflow such as "1e99" becomes infinity in strtof and is refused here, before *out is
       written. */
    if (end != copy + length || !isfinite(value)) {
        return AIE_PLUGIN_BAD_PARAMETER;
    }
    *out = value;
    return AIE_PLUGIN_OK;
}

int AiePluginReadFloat(const AieKeyValues* list, const char* key, float* value) {
    const AieKeyValue* entry = AiePluginFindKey(list, key);
    if (entry == NULL) {
        return AIE_PLUGIN_OK;
    }
    return AiePluginParseFloat(entry->value, entry->valueLength, value);
}

int AiePluginSetUnsigned(AieOutput* output, const char* key, uint64_t value) {
    char digits[24];
    uint32_t pos = sizeof(digits);
    /* Digits are written from the end backwards: 305 puts '5', '0', '3' at indices 23, 22, 21,
       leaving pos at 21 and a length of 3. The do loop gives 0 its one digit, and the largest
       64-bit value needs 20 of the 24 bytes. */
    do {
        digits[--pos] = (char)('0' + value % 10u);
        value /= 10u;
    } while (value != 0);
    if (output == NULL || output->set == NULL) {
        return AIE_PLUGIN_OUTPUT_REFUSED;
    }
    int rc =
        output->set(output->sink, key, (uint32_t)strlen(key), digits + pos, (uint32_t)sizeof(digits) - pos);
    if (rc != 0) {
        AiePluginLogOutputRefused(key);
        return AIE_PLUGIN_OUTPUT_REFUSED;
    }
    return AIE_PLUGIN_OK;
}

static uint32_t ReadWord(const char* at) {
    uint32_t word;
    /* Copied because a word inside a value need not be aligned for a uint32_t; it is taken in the
       machine's own byte order. */
    memcpy(&word, at, sizeof(word));
    return word;
}

/* The framing of a description entry: length word, count, length word, the records of
 * `recordSize` bytes each, tail magic. 1 with the count in *described when it holds, else 0. */
static int FramedRecords(const AieKeyValue* entry, uint64_t recordSize, uint64_t* described) {
    if (entry->value == NULL || entry->valueLength < 16u || ReadWord(entry->value) != sizeof(uint32_t)) {
        return 0;
    }
    const char* at = entry->value;
    *described = ReadWord(at + 4);
    const uint64_t recordBytes = *described * recordSize;
    /* The length must match exactly before the tail is read, since the tail's place follows from
       the count in the value. Two image records make 48 record bytes: a length of 64, 48 in the
       word at offset 8 and the tail at offset 60. */
    return (uint64_t)entry->valueLength == 16u + recordBytes && ReadWord(at + 8) == recordBytes &&
           ReadWord(at + 12 + recordBytes) == AIE_TAIL_MAGIC;
}

int AiePluginReadImageDescription(const AieKeyValues* list, const char* key, uint32_t count,
                                  AieImageRecord* records) {
    const AieKeyValue* entry = AiePluginFindKey(list, key);
    uint64_t described = 0;
    if (entry == NULL || !FramedRecords(entry, AIE_IMAGE_RECORD_BYTES, &described) || described != count) {
        return AIE_PLUGIN_BAD_PARAMETER;
    }
    const char* at = entry->value;
    for (uint32_t i = 0; i < count; ++i) {
        const char* record = at + 12 + (uint64_t)i * AIE_IMAGE_RECORD_BYTES;
        AieImageRecord* r = &records[i];
        r->batch = (int32_t)ReadWord(record);
        r->height = (int32_t)ReadWord(record + 4);
        r->width = (int32_t)ReadWord(record + 8);
        r->format = (int32_t)ReadWord(record + 12);
        r->colorSpace = ReadWord(record + 16);
        r->rotation = ReadWord(record + 20);
    }
    return AIE_PLUGIN_OK;
}

void AiePluginKeepHost(const AieHostApi* host) {
    /* Just the pointer is stored, so the table must stay valid for as long as these helpers may
       use it. */
    if (host != NULL) {
        atomic_store(&g_host, host);
    }
}

int AiePluginCancelled(void* emitContext) {
    const AieHostApi* host = atomic_load(&g_host);
    /* The version is tested before the member is read, because an older table may end before it. */
    return host != NULL && host->abiVersion >= AIE_HOST_CANCELLED_VERSION && host->cancelled != NULL &&
           host->cancelled(host->context, emitContext) != 0;
}

void AiePluginLog(int level, const char* format, ...) {
    const AieHostApi* host = atomic_load(&g_host);
    if (host == NULL || host->log == NULL) {
        return;
    }
    char line[1024];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    /* vsnprintf returns the length the whole line would have had, so strlen gives the true length
       of a cut line, at most 1023. An empty line or a format error logs nothing. */
    if (n > 0) {
        host->log(host->context, level, line, (uint32_t)strlen(line));
    }
}

int AiePluginDescribing(const AieKeyValues* input) {
    return AiePluginFindKey(input, AIE_DESCRIBE_KEY) != NULL;
}

int AiePluginSetText(AieOutput* output, const char* key, const char* value) {
    if (output == NULL || output->set == NULL) {
        return AIE_PLUGIN_OUTPUT_REFUSED;
    }
    if (output->set(output->sink, key, (uint32_t)strlen(key), value, (uint32_t)strlen(value)) != 0) {
        AiePluginLogOutputRefused(key);
        return AIE_PLUGIN_OUTPUT_REFUSED;
    }
    return AIE_PLUGIN_OK;
}

void AiePluginLogOutputRefused(const char* key) {
    AiePluginLog(
        AIE_HOST_LOG_ERROR,
        "process failed: output: the server refused outPara \"%.64s\" (the reply would pass its limit)", key);
}

/* Appends `text` at `*pos` of `buffer` (of `capacity` bytes), keeping it NUL-terminated; false when
 * it does not fit. */
static int Append(char* buffer, size_t capacity, size_t* pos, const char* text) {
    size_t length = strlen(text);
    /* The equal case is refused to keep a byte for the NUL: with 1024 bytes and *pos at 1020,
       three characters fit and four do not. */
    if (*pos + length >= capacity) {
        return 0;
    }
    memcpy(buffer + *pos, text, length + 1);
    *pos += length;
    return 1;
}

/* The decimal digits of `value`, or AIE_DESCRIBE_UNFIXED for AIE_PLUGIN_UNFIXED. */
static void Decimal(uint64_t value, char digits[24]) {
    if (value == AIE_PLUGIN_UNFIXED) {
        strcpy(digits, AIE_DESCRIBE_UNFIXED);
        return;
    }
    snprintf(digits, 24, "%llu", (unsigned long long)value);
}

/* Sets the port key of `field` to `value`. Returns 0, or AIE_PLUGIN_OUTPUT_REFUSED. */
static int SetPortText(AieOutput* output, const char* direction, uint32_t index, const char* field,
                       const char* value) {
    char key[AIE_DESCRIBE_KEY_CAPACITY];
    if (!AieDescribePortKey(key, sizeof(key), direction, index, field)) {
        return AIE_PLUGIN_OUTPUT_REFUSED;
    }
    return AiePluginSetText(output, key, value);
}

int AiePluginDescribePort(AieOutput* output, const char* direction, uint32_t index, const char* name,
                          const uint64_t* dims, uint32_t rank, int32_t dataType, uint64_t bytes) {
    /* The shape text is completed before any key is set, so one that outgrows the buffer leaves no
       part of the port in the output. Rank 0 gives an empty text. */
    char shape[1024];
    const char separator[2] = {AIE_DESCRIBE_SHAPE_SEPARATOR, '\0'};
    size_t pos = 0;
    shape[0] = '\0';
    for (uint32_t i = 0; i < rank; ++i) {
        char digits[24];
        Decimal(dims[i], digits);
        if ((i > 0 && !Append(shape, sizeof(shape), &pos, separator)) ||
            !Append(shape, sizeof(shape), &pos, digits)) {
            return AIE_PLUGIN_OUTPUT_REFUSED;
        }
    }
    char value[24];
    int rc = SetPortText(output, direction, index, AIE_DESCRIBE_NAME, name);
    /* Each later key is set only when the one before succeeded; keys already set are not taken
       back. */
    if (rc == AIE_PLUGIN_OK) {
        rc = SetPortText(output, direction, index, AIE_DESCRIBE_SHAPE, shape);
    }
    if (rc == AIE_PLUGIN_OK) {
        snprintf(value, sizeof(value), "%d", dataType);
        rc = SetPortText(output, direction, index, AIE_DESCRIBE_DATA_TYPE, value);
    }
    if (rc == AIE_PLUGIN_OK) {
        Decimal(bytes, value);
        rc = SetPortText(output, direction, index, AIE_DESCRIBE_BYTES, value);
    }
    return rc;
}

int AiePluginDescribeCounts(AieOutput* output, uint32_t inputs, uint32_t outputs) {
    int rc = AiePluginSetUnsigned(output, AIE_DESCRIBE_INPUTS, inputs);
    return rc == AIE_PLUGIN_OK ? AiePluginSetUnsigned(output, AIE_DESCRIBE_OUTPUTS, outputs) : rc;
}

int AiePluginReadNnDescription(const AieKeyValues* list, const char* key, uint32_t capacity,
                               AieNnRecord* records, uint32_t* count) {
    const AieKeyValue* entry = AiePluginFindKey(list, key);
    /* UINT32_MAX lets the caller tell a missing description from one with zero records. */
    if (entry == NULL) {
        *count = UINT32_MAX;
        return AIE_PLUGIN_OK;
    }
    uint64_t described = 0;
    if (!FramedRecords(entry, AIE_NN_RECORD_BYTES, &described)) {
        return AIE_PLUGIN_BAD_PARAMETER;
    }
    const char* at = entry->value;
    *count = (uint32_t)described;
    /* The count is stored before this test so that the caller learns what was described: with room
       for 2 and a description of 3, *count is 3 and no record is written. */
    if (described > capacity) {
        return AIE_PLUGIN_BAD_TENSOR_COUNT;
    }
    for (uint32_t i = 0; i < described; ++i) {
        const char* record = at + 12 + (uint64_t)i * AIE_NN_RECORD_BYTES;
        records[i].dataType = (int32_t)ReadWord(record);
        for (uint32_t d = 0; d < 4; ++d) {
            records[i].dims[d] = ReadWord(record + 4 + 4 * d);
        }
    }
    return AIE_PLUGIN_OK;
}
