#include "plugin_util.h"

#include <math.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>

/* The item buffer's closing word, and the bytes of one image record. */
#define AIE_TAIL_MAGIC 123456u
#define AIE_IMAGE_RECORD_BYTES 24u

/* Longer numbers than this are not decimal parameters anyone means. */
#define AIE_MAX_NUMBER_LENGTH 64u

/* The first version of the host table with `cancelled`. */
#define AIE_HOST_CANCELLED_VERSION 2u

static _Atomic(const AieHostApi*) g_host;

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
    if (text == NULL || length == 0 || length >= AIE_MAX_NUMBER_LENGTH || !IsDecimal(text, length)) {
        return AIE_PLUGIN_BAD_PARAMETER;
    }
    char copy[AIE_MAX_NUMBER_LENGTH];
    memcpy(copy, text, length);
    copy[length] = '\0';
    char* end = NULL;
    float value = strtof(copy, &end);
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
    do {
        digits[--pos] = (char)('0' + value % 10u);
        value /= 10u;
    } while (value != 0);
    if (output == NULL || output->set == NULL) {
        return AIE_PLUGIN_OUTPUT_REFUSED;
    }
    int rc =
        output->set(output->sink, key, (uint32_t)strlen(key), digits + pos, (uint32_t)sizeof(digits) - pos);
    return rc == 0 ? AIE_PLUGIN_OK : AIE_PLUGIN_OUTPUT_REFUSED;
}

static uint32_t ReadWord(const char* at) {
    uint32_t word;
    memcpy(&word, at, sizeof(word));
    return word;
}

int AiePluginReadImageDescription(const AieKeyValues* list, const char* key, uint32_t count,
                                  AieImageRecord* records) {
    const AieKeyValue* entry = AiePluginFindKey(list, key);
    /* length word, count, length word, the records, tail magic */
    const uint64_t recordBytes = (uint64_t)count * AIE_IMAGE_RECORD_BYTES;
    if (entry == NULL || entry->value == NULL || (uint64_t)entry->valueLength != 16u + recordBytes) {
        return AIE_PLUGIN_BAD_PARAMETER;
    }
    const char* at = entry->value;
    if (ReadWord(at) != sizeof(uint32_t) || ReadWord(at + 4) != count || ReadWord(at + 8) != recordBytes ||
        ReadWord(at + 12 + recordBytes) != AIE_TAIL_MAGIC) {
        return AIE_PLUGIN_BAD_PARAMETER;
    }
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
    if (host != NULL && host->abiVersion >= AIE_HOST_CANCELLED_VERSION && host->cancelled != NULL) {
        atomic_store(&g_host, host);
    }
}

int AiePluginCancelled(void* emitContext) {
    const AieHostApi* host = atomic_load(&g_host);
    return host != NULL && host->cancelled(host->context, emitContext) != 0;
}
