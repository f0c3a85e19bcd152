// The layers of the tree and which layers each one may include: the one statement of the layering,
// which the include-graph test holds every compiled file and every project header it reaches to.
//
// A file belongs to the layer of the longest folder below that contains it ("x/*": each subfolder
// of x is a folder of its own, and those folders are siblings). It may include headers of its own
// folder and of every layer it stands over, directly or through the layers below it; "public"
// stands for the client library's public headers target (engine_service.h, engine_tensor.h,
// rpc_request.h, engine_result.h, vuna_version.h and the two base headers it lists), which the
// interface places where it does. "*" may include anything. A file in no folder of the map fails the
// test, so a new folder takes its place here before it is built.
#ifndef VUNA_TEST_LAYER_MAP_H
#define VUNA_TEST_LAYER_MAP_H

#include <cstddef>

namespace vuna::layers {

struct LayerRule {
    const char* layer;    // a name without spaces
    const char* folders;  // space-separated, relative to the source root
    const char* over;     // space-separated layers (or "public", "*") this one may include
};

constexpr LayerRule LAYER_MAP[] = {
    // From the bottom: owners and codings, the C leaves, what both ends agree on, the library.
    {"base", "base", ""},
    {"platform", "platform", "base"},
    {"protocol", "protocol", "platform"},
    {"engine", "engine", "protocol"},
    // Beside the library, over the protocol and the library's public headers; neither includes the
    // other, nor the library's own headers.
    {"transport", "transport", "protocol public"},
    {"server/include", "server/include", ""},
    // The server's two programs: what both use, the memory they share, and each program in a
    // layer of its own; the broker and the worker are siblings, neither includes the other.
    {"server/common", "server/common", "protocol public server/include"},
    {"server/admission", "server/admission", "server/common"},
    {"server/stats", "server/stats", "server/admission"},
    {"server/ledger", "server/ledger", "server/stats"},
    {"server/broker", "server/broker", "server/ledger"},
    {"server/worker", "server/worker", "server/ledger"},
    // Engines see the plugin interface, their shared helpers and their own folder only.
    {"server/plugins/common", "server/plugins/common", "server/include"},
    {"server/plugins", "server/plugins/*", "server/plugins/common"},
    // Users of everything, used by nothing above.
    {"users", "examples tools tests bench fuzz", "*"},
};

constexpr size_t LAYER_COUNT = sizeof(LAYER_MAP) / sizeof(LAYER_MAP[0]);

}  // namespace vuna::layers

#endif
