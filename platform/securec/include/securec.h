/*
 * Bounds-checked memory copy.
 *
 * memcpy_s copies `count` bytes from `src` to `dest`, where `dest` has room for `destMax` bytes.
 * It returns EOK (0) after a copy. It copies nothing and returns a non-zero code when:
 *   - `dest` or `src` is null (SEC_EINVAL),
 *   - `destMax` or `count` exceeds SECUREC_MEM_MAX_LEN (SEC_ERANGE),
 *   - `count` exceeds `destMax` (SEC_ERANGE),
 *   - the source and destination ranges overlap (SEC_EOVERLAP).
 * A copy of zero bytes between valid pointers succeeds, whatever `destMax` is.
 */
#ifndef VUNA_PLATFORM_SECUREC_H
#define VUNA_PLATFORM_SECUREC_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define EOK 0
#define SEC_EINVAL 22
#define SEC_ERANGE 34
#define SEC_EOVERLAP 54
/* Largest capacity or count accepted: 2^31 - 1. */
#define SECUREC_MEM_MAX_LEN 0x7FFFFFFFUL

__attribute__((visibility("default"))) int memcpy_s(void* dest, size_t destMax, const void* src,
                                                    size_t count);

#ifdef __cplusplus
}
#endif

#endif
