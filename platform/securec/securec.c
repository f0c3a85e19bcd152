#include "securec.h"

#include <stdint.h>
#include <string.h>

int memcpy_s(void* dest, size_t destMax, const void* src, size_t count) {
    if (dest == NULL || src == NULL) {
        return SEC_EINVAL;
    }
    if (destMax > SECUREC_MEM_MAX_LEN || count > SECUREC_MEM_MAX_LEN || count > destMax) {
        return SEC_ERANGE;
    }
    if (count == 0) {
        return EOK;
    }
    uintptr_t d = (uintptr_t)dest;
    uintptr_t s = (uintptr_t)src;
    /* Both ranges are at most 2^31 - 1 bytes long, so these sums do not wrap on a 64-bit host. */
    if ((d < s && d + count > s) || (s < d && s + count > d) || d == s) {
        return SEC_EOVERLAP;
    }
    memcpy(dest, src, count);
    return EOK;
}
