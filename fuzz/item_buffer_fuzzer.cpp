// The item-buffer reader against shapes chosen by the input.
//
// Input: byte 0 gives the number of reader items (0 to 7); then one byte per item: bits 0-1 the
// kind (fixed size into `data`, fixed size through a callable, any length through a callable, any
// length into `data`), bit 2 makes the callable fail, bits 3-7 the fixed size (0 to 31). The rest
// is the item buffer, placed in a heap block of exactly its length so that any read past it is
// caught. An independent model of the format predicts the result text; a decoded buffer must
// encode back to the very bytes it was read from.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "byte_coding.h"
#include "fuzz_fail.h"
#include "serialize_util.h"

namespace {

using vuna::DeserializeItem;
using vuna::ITEM_BUFFER_TAIL_MAGIC;
using vuna::ITEM_SIZE_ANY;

enum Kind : uint8_t { FIXED_DATA = 0, FIXED_CALL = 1, ANY_CALL = 2, ANY_DATA = 3 };

struct Shape {
    Kind kind;
    bool fails;
    uint32_t size;
};

struct Delivery {
    uint64_t offset;
    std::string bytes;
};

using vuna::fuzz::Fail;

// The reader's result as the format defines it, and how many items it delivers before it.
std::string Model(const std::vector<Shape>& shapes, const uint8_t* buffer, uint64_t size, size_t& delivered) {
    delivered = 0;
    if (size < 4) {
        return "invalid bufferSize, too small to hold overhead";
    }
    uint64_t sum = 0;
    for (size_t i = 0; i < shapes.size(); ++i) {
        const std::string name = "item" + std::to_string(i);
        if (sum + 4 > size) {
            return name + ":sizeSum is larger than bufferSize line63";
        }
        const uint32_t length = vuna::LoadU32(buffer + sum);
        const bool any = shapes[i].kind == ANY_CALL || shapes[i].kind == ANY_DATA;
        if (!any && length != shapes[i].size) {
            return name + ":item size not match";
        }
        sum += 4 + static_cast<uint64_t>(length);
        if (sum > size) {
            return name + ":sizeSum is larger than bufferSize line72";
        }
        if (shapes[i].kind == ANY_DATA) {
            return "DeserializeFromBuffer::memcpy_s failed";
        }
        if (shapes[i].kind != FIXED_DATA && shapes[i].fails) {
            return name + ":setDestFunc failed";
        }
        ++delivered;
    }
    if (sum + 4 > size) {
        return "tail check:sizeSum is larger than bufferSize line90";
    }
    return vuna::LoadU32(buffer + sum) == ITEM_BUFFER_TAIL_MAGIC ? std::string() : "tail magic number error";
}

std::vector<Shape> TakeShapes(const uint8_t*& data, size_t& size) {
    std::vector<Shape> shapes;
    if (size == 0) {
        return shapes;
    }
    size_t count = data[0] % 8;
    ++data;
    --size;
    for (; count > 0 && size > 0; --count, ++data, --size) {
        shapes.push_back(
            Shape{static_cast<Kind>(data[0] & 3), (data[0] & 4) != 0, static_cast<uint32_t>(data[0] >> 3)});
    }
    return shapes;
}

// Encodes the delivered items again; the result must be the consumed prefix of the input.
void CheckRoundTrip(const std::vector<Delivery>& got, const uint8_t* buffer, uint32_t size) {
    std::vector<vuna::SerializeItem> items;
    for (const Delivery& d : got) {
        items.push_back({"item", static_cast<uint32_t>(d.bytes.size()), d.bytes.data(), nullptr});
    }
    const uint32_t total = vuna::SerializeUtil::CalcSerializeDataSize(items);
    if (total > size) {
        Fail("decoded items need more bytes than the buffer had");
    }
    std::vector<uint8_t> out(total);
    if (!vuna::SerializeUtil::SerializeToBuffer(items, out.data(), total).empty() ||
        std::memcmp(out.data(), buffer, total) != 0) {
        Fail("re-encoding differs from the bytes read");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<Shape> shapes = TakeShapes(data, size);
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[size]);
    if (size > 0) {
        std::memcpy(buffer.get(), data, size);
    }
    const auto bufferSize = static_cast<uint32_t>(size);

    std::vector<Delivery> got;
    std::vector<std::unique_ptr<uint8_t[]>> blocks;
    std::vector<vuna::SetDestFunc> calls(shapes.size());
    std::vector<DeserializeItem> items;
    for (size_t i = 0; i < shapes.size(); ++i) {
        const Shape& s = shapes[i];
        const bool any = s.kind == ANY_CALL || s.kind == ANY_DATA;
        DeserializeItem item{"item" + std::to_string(i), any ? ITEM_SIZE_ANY : s.size, nullptr, nullptr};
        if (s.kind == FIXED_DATA || s.kind == ANY_DATA) {
            // Exactly `size` bytes (one for the any-length item, which must never be written).
            blocks.emplace_back(new uint8_t[s.kind == ANY_DATA ? 1 : s.size]);
            item.data = blocks.back().get();
        } else {
            const uint8_t* base = buffer.get();
            calls[i] = [&got, base, bufferSize, fails = s.fails](const uint8_t* src, uint32_t length) {
                if (src < base || static_cast<uint64_t>(src - base) + length > bufferSize) {
                    Fail("callable handed bytes outside the buffer");
                }
                got.push_back({static_cast<uint64_t>(src - base),
                               std::string(reinterpret_cast<const char*>(src), length)});
                return fails ? 1 : 0;
            };
            item.setDestFunc = &calls[i];
        }
        items.push_back(item);
    }

    const std::string text = vuna::SerializeUtil::DeserializeFromBuffer(items, buffer.get(), bufferSize);
    size_t delivered = 0;
    if (text != Model(shapes, buffer.get(), bufferSize, delivered)) {
        Fail("result text differs from the model");
    }
    if (!text.empty()) {
        // No item after the failing one was looked at.
        size_t expectedCalls = 0;
        for (size_t i = 0; i < shapes.size() && i <= delivered; ++i) {
            const bool call = shapes[i].kind == FIXED_CALL || shapes[i].kind == ANY_CALL;
            expectedCalls += call && (i < delivered || text.find(":setDestFunc failed") != std::string::npos);
        }
        if (got.size() != expectedCalls) {
            Fail("callables called for items after the failure");
        }
        return 0;
    }
    // Put the data items into the delivery list in item order, then compare with the input.
    std::vector<Delivery> ordered;
    size_t call = 0;
    size_t block = 0;
    uint64_t offset = 0;
    for (const Shape& s : shapes) {
        const uint32_t length = vuna::LoadU32(buffer.get() + offset);
        if (s.kind == FIXED_DATA) {
            ordered.push_back(
                {offset + 4, std::string(reinterpret_cast<const char*>(blocks[block++].get()), length)});
        } else {
            ordered.push_back(got.at(call++));
        }
        if (ordered.back().offset != offset + 4) {
            Fail("item delivered from the wrong offset");
        }
        offset += 4 + static_cast<uint64_t>(length);
    }
    CheckRoundTrip(ordered, buffer.get(), bufferSize);
    return 0;
}
