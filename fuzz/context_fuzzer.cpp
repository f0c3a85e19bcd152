// The Context codec.
//
// Byte 0 selects the direction. Decode (even): the rest is an encoding, placed in a heap block of
// exactly its length and merged into a Context that already holds entries; an independent model of
// the format predicts the result and the merged Context, and a successful decode must encode and
// decode back to the same Context. Encode (odd): the rest is cut into keys and values, the Context
// is encoded into a block of exactly its size (and refused, untouched, one byte off either way),
// then decoded back.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "byte_coding.h"
#include "dedicated_serializer.h"
#include "fuzz_fail.h"

namespace {

using vuna::Context;
using vuna::DedicatedSerializer;
using Entries = std::vector<std::pair<std::string, std::string>>;

using vuna::fuzz::Fail;

Context Prefilled() {
    return Context{{"", "empty key"}, {"k", "old"}, {"zz", std::string(3, '\0')}};
}

// The entries an encoding holds, up to the first one that runs past the end; true when all of
// them were complete.
bool Model(const uint8_t* buffer, uint64_t size, Entries& entries) {
    if (size < 4) {
        return false;
    }
    const uint32_t count = vuna::LoadU32(buffer);
    uint64_t offset = 4;
    for (uint32_t i = 0; i < count; ++i) {
        std::string parts[2];
        for (std::string& part : parts) {
            if (size - offset < 4) {
                return false;
            }
            const uint32_t length = vuna::LoadU32(buffer + offset);
            offset += 4;
            if (size - offset < length) {
                return false;
            }
            part.assign(reinterpret_cast<const char*>(buffer + offset), length);
            offset += length;
        }
        entries.emplace_back(std::move(parts[0]), std::move(parts[1]));
    }
    return true;
}

std::unique_ptr<uint8_t[]> Encode(const Context& context, uint32_t& size) {
    size = DedicatedSerializer::GetContextItemSize(context);
    std::unique_ptr<uint8_t[]> block(new uint8_t[size]);
    if (DedicatedSerializer::WriteContextToBuffer(context, block.get(), size) != 0) {
        Fail("encoding into a block of the encoded size failed");
    }
    return block;
}

void CheckRoundTrip(const Context& context) {
    uint32_t size = 0;
    std::unique_ptr<uint8_t[]> block = Encode(context, size);
    Context back;
    if (DedicatedSerializer::ReadContextFromBuffer(block.get(), size, back) != 0 || back != context) {
        Fail("encode then decode changed the Context");
    }
}

void Decode(const uint8_t* data, size_t size) {
    std::unique_ptr<uint8_t[]> block(new uint8_t[size]);
    if (size > 0) {
        std::memcpy(block.get(), data, size);
    }
    Context target = Prefilled();
    const int32_t ret =
        DedicatedSerializer::ReadContextFromBuffer(block.get(), static_cast<uint32_t>(size), target);
    Entries entries;
    const bool complete = Model(block.get(), size, entries);
    Context expected = Prefilled();
    for (auto& e : entries) {
        expected.Set(e.first, e.second);
    }
    if ((ret == 0) != complete || target != expected) {
        Fail("decode differs from the model");
    }
    if (complete) {
        Context fresh;
        for (auto& e : entries) {
            fresh.Set(e.first, e.second);
        }
        CheckRoundTrip(fresh);
    }
}

// Cuts the bytes into strings: a length byte (0 to 15), then that many bytes.
Context Build(const uint8_t* data, size_t size) {
    Context context;
    std::string parts[2];
    int n = 0;
    while (size > 0) {
        const size_t length = std::min<size_t>(data[0] % 16, size - 1);
        parts[n].assign(reinterpret_cast<const char*>(data + 1), length);
        data += 1 + length;
        size -= 1 + length;
        if (++n == 2) {
            context.Set(parts[0], parts[1]);
            n = 0;
        }
    }
    return context;
}

void EncodeAndBack(const uint8_t* data, size_t size) {
    const Context context = Build(data, size);
    const uint32_t exact = DedicatedSerializer::GetContextItemSize(context);
    for (uint32_t wrong : {exact - 1, exact + 1}) {
        std::vector<uint8_t> block(exact + 1, 0xA5);
        if (DedicatedSerializer::WriteContextToBuffer(context, block.data(), wrong) != -1 ||
            block != std::vector<uint8_t>(exact + 1, 0xA5)) {
            Fail("a size one byte off was not refused untouched");
        }
    }
    CheckRoundTrip(context);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    if ((data[0] & 1) == 0) {
        Decode(data + 1, size - 1);
    } else {
        EncodeAndBack(data + 1, size - 1);
    }
    return 0;
}
