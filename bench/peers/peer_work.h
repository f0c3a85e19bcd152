/*
 * What every peer of the side-by-side cases does with a payload, shared by the benchmark and the
 * peer processes so that iceoryx, gRPC and our nn engine do the same work on the same bytes.
 *
 * "echo": the responder looks at no payload byte and answers with a small reply.
 * "scale_add": the responder reads every float32 of the payload and writes
 * out[i] = in[i] * SCALE + BIAS into a reply of the same size, exactly as the nn engine's
 * "scale_add" does (per-element memcpy, a rounded product, then a rounded sum). SCALE and BIAS keep
 * the values bounded and normal when a reply buffer is reused as the next request.
 */
#ifndef VUNA_BENCH_PEERS_PEER_WORK_H
#define VUNA_BENCH_PEERS_PEER_WORK_H

#include <cstdint>
#include <cstring>

namespace vuna::bench::peers {

enum class PeerWork : uint32_t {
    ECHO = 0,
    SCALE_ADD = 1,
};

constexpr float SCALE = 0.5f;
constexpr float BIAS = 1.0f;
constexpr const char* SCALE_TEXT = "0.5";
constexpr const char* BIAS_TEXT = "1";

constexpr uint64_t SMALL_PAYLOAD = 4096;
constexpr uint64_t LARGE_PAYLOAD = 64ull << 20;

// Each peer process gives up after this long, whatever it is doing.
constexpr unsigned PEER_LIFETIME_SECONDS = 900;
// One round trip that takes longer than this is an error of the case, not a slow sample.
constexpr int ROUND_TRIP_LIMIT_MS = 20000;

// At the head of every iceoryx request; `bytes` of payload follow at offset sizeof(PingHeader).
struct PingHeader {
    uint32_t magic;
    uint32_t work;  // a PeerWork
    uint64_t bytes;
    uint64_t sequence;
    uint8_t pad[40];  // keeps the payload 64-byte aligned within the chunk
};
static_assert(sizeof(PingHeader) == 64, "PingHeader is one cache line");
constexpr uint32_t PING_MAGIC = 0x56504e47;  // "VPNG"

// The small reply of the echo work, and the head of a scale_add reply.
struct PongHeader {
    uint64_t sequence;
    uint64_t bytes;
};

inline void ScaleAdd(const unsigned char* in, unsigned char* out, uint64_t bytes) {
    const uint64_t elements = bytes / sizeof(float);
    for (uint64_t i = 0; i < elements; ++i) {
        float value;
        std::memcpy(&value, in + i * sizeof(float), sizeof(float));
        const float product = value * SCALE;
        const float result = product + BIAS;
        std::memcpy(out + i * sizeof(float), &result, sizeof(float));
    }
}

}  // namespace vuna::bench::peers

#endif
