// include_graph --compile-commands FILE --source-root DIR [--public-header FILE]... [--nm PATH]
// Holds the include graph of a build to the layer map, and with --nm the links of its objects too
// (every object the build has made; one it has not made yet is counted, not read); prints every
// problem and exits 1 when there is one, 2 when the compile commands or an object cannot be read.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "include_graph.h"
#include "layer_map.h"

int main(int argc, char** argv) {
    std::filesystem::path commands;
    std::filesystem::path root;
    std::vector<std::filesystem::path> publicHeaders;
    std::string nm;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--compile-commands") {
            commands = argv[i + 1];
        } else if (option == "--source-root") {
            root = argv[i + 1];
        } else if (option == "--nm") {
            nm = argv[i + 1];
        } else if (option == "--public-header") {
            publicHeaders.push_back(std::filesystem::absolute(argv[i + 1]));
        } else {
            std::fprintf(stderr, "include_graph: unknown option %s\n", argv[i]);
            return 2;
        }
    }
    if (commands.empty() || root.empty() || argc % 2 == 0) {
        std::fprintf(stderr,
                     "usage: include_graph --compile-commands FILE --source-root DIR "
                     "[--public-header FILE]... [--nm PATH]\n");
        return 2;
    }
    std::vector<vuna::layers::CompileEntry> entries;
    std::string error;
    if (!vuna::layers::ReadCompileCommands(commands, entries, error)) {
        std::fprintf(stderr, "include_graph: %s\n", error.c_str());
        return 2;
    }
    vuna::layers::IncludeGraph graph(std::filesystem::absolute(root),
                                     std::filesystem::absolute(commands).parent_path(), publicHeaders,
                                     vuna::layers::LAYER_MAP, vuna::layers::LAYER_COUNT);
    size_t objects = 0;
    size_t unbuilt = 0;
    for (const vuna::layers::CompileEntry& entry : entries) {
        graph.Check(entry);
        if (nm.empty() || entry.object.empty()) {
            continue;
        }
        std::error_code ec;
        if (!std::filesystem::exists(entry.object, ec)) {
            ++unbuilt;
            continue;
        }
        vuna::layers::ObjectSymbols symbols;
        if (!vuna::layers::ReadObjectSymbols(nm, entry.object, symbols, error)) {
            std::fprintf(stderr, "include_graph: %s\n", error.c_str());
            return 2;
        }
        graph.AddObject(entry.file, std::move(symbols));
        ++objects;
    }
    graph.CheckLinks();
    for (const std::string& problem : graph.Problems()) {
        std::printf("%s\n", problem.c_str());
    }
    std::printf("include_graph: %zu files compiled, %zu objects read, %zu not built yet, %zu problems\n",
                entries.size(), objects, unbuilt, graph.Problems().size());
    return graph.Problems().empty() ? 0 : 1;
}
