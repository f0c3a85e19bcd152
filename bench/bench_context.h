// Contexts the cases send: `entries` entries of 16-byte keys and 64-byte values.
#ifndef VUNA_BENCH_CONTEXT_H
#define VUNA_BENCH_CONTEXT_H

#include <string>

#include "engine_service.h"

namespace vuna::bench {

inline Context MakeContext(size_t entries) {
    Context context;
    for (size_t i = 0; i < entries; ++i) {
        const std::string number = std::to_string(i);
        context.Set(std::string(16 - number.size(), 'k') + number,
                    std::string(64, static_cast<char>('a' + i % 26)));
    }
    return context;
}

}  // namespace vuna::bench

#endif
