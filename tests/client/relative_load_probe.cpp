// Loads the client library by the name argv[1] (relative, or a bare name the linker's search path
// finds), moves into the directory argv[2], creates a client there, and prints every transport file
// then loaded, one path a line. Exit 0 once a client was made, 2 when the library does not load.
#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "engine_service.h"

namespace {

int PrintTransport(dl_phdr_info* info, size_t, void*) {
    if (info->dlpi_name != nullptr && std::strstr(info->dlpi_name, "libai_hidl_request_client") != nullptr) {
        std::printf("%s\n", info->dlpi_name);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s LIBRARY DIRECTORY\n", argv[0]);
        return 2;
    }
    void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        std::fprintf(stderr, "%s\n", dlerror());
        return 2;
    }
    using Create = void(const std::string&, const std::string&, std::shared_ptr<vuna::IEngineService>&);
    auto* create = reinterpret_cast<Create*>(dlsym(library, "CreateEngineClient"));
    if (create == nullptr || chdir(argv[2]) != 0) {
        return 2;
    }
    std::shared_ptr<vuna::IEngineService> client;
    create("echo", "libaiengine_plugin_echo.so", client);
    dl_iterate_phdr(&PrintTransport, nullptr);
    return client != nullptr ? 0 : 3;
}
