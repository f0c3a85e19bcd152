// Seeds for the item-buffer and Context fuzzers, made with the library's own encoders.
// Usage: vuna_make_seeds <corpus root>
#include <cstdio>
#include <string>
#include <vector>

#include "dedicated_serializer.h"
#include "seed_writer.h"
#include "serialize_util.h"

namespace {

using vuna::Context;
using vuna::DedicatedSerializer;
using vuna::SerializeItem;
using vuna::SerializeUtil;

std::string ItemBuffer(const std::vector<SerializeItem>& items) {
    std::string out(SerializeUtil::CalcSerializeDataSize(items), '\0');
    SerializeUtil::SerializeToBuffer(items, reinterpret_cast<uint8_t*>(&out[0]),
                                     static_cast<uint32_t>(out.size()));
    return out;
}

std::string ContextBytes(const Context& context) {
    std::string out(DedicatedSerializer::GetContextItemSize(context), '\0');
    DedicatedSerializer::WriteContextToBuffer(context, reinterpret_cast<uint8_t*>(&out[0]),
                                              static_cast<uint32_t>(out.size()));
    return out;
}

// A shape byte of the item-buffer fuzzer: kind in bits 0-1, fixed size in bits 3-7.
char Shape(int kind, uint32_t size) {
    return static_cast<char>(kind | (size << 3));
}

bool ItemBufferSeeds(const std::string& root) {
    vuna::fuzz::SeedWriter out(root, "fuzz_item_buffer");
    const uint64_t id = 5;
    const std::string type = "image";
    const Context cfg{{"mode", "fast"}, {"", "x"}};
    const std::string cfgBytes = ContextBytes(cfg);
    const std::string xyz = "xyz";
    bool ok = out.Write(std::string(1, '\0') + ItemBuffer({}));
    // The INIT request: serviceId (8), serviceType, dllPath, cfgPara (a Context).
    ok &= out.Write(
        std::string{4, Shape(0, 8), Shape(2, 0), Shape(2, 0), Shape(2, 0)} +
        ItemBuffer({{"serviceId", 8, &id, nullptr},
                    {"serviceType", static_cast<uint32_t>(type.size()), type.data(), nullptr},
                    {"dllPath", 0, "", nullptr},
                    {"cfgPara", static_cast<uint32_t>(cfgBytes.size()), cfgBytes.data(), nullptr}}));
    // Two items, the second empty, read with fixed sizes through a callable and into data.
    ok &= out.Write(std::string{2, Shape(1, 3), Shape(0, 0)} +
                    ItemBuffer({{"a", 3, xyz.data(), nullptr}, {"b", 0, xyz.data(), nullptr}}));
    return ok;
}

bool ContextSeeds(const std::string& root) {
    vuna::fuzz::SeedWriter out(root, "fuzz_context");
    bool ok = true;
    for (const Context& c :
         {Context{}, Context{{"a", "bc"}}, Context{{"B", ""}, {"a", "1"}, {"ab", std::string(2, '\0')}},
          Context{{"k", "new"}, {"zz", ""}}}) {
        ok &= out.Write(std::string(1, '\0') + ContextBytes(c));
    }
    // Encode direction: length-prefixed keys and values.
    ok &= out.Write(std::string("\x01\x01k\x03new\x00\x02zz", 10));
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus root>\n", argv[0]);
        return 2;
    }
    return ItemBufferSeeds(argv[1]) && ContextSeeds(argv[1]) ? 0 : 1;
}
