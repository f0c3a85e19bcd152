// The include-graph checker on small fabricated trees and compile commands: it names each include
// the layer map forbids, with the including file and the header, and lets the allowed ones pass.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "include_graph.h"
#include "layer_map.h"
#include "temp_dir.h"

namespace vuna::layers {
namespace {

namespace fs = std::filesystem;

// Builds a small source tree in a temporary directory and runs the checker over it with the real
// LAYER_MAP, so a change to the map can change the expected problems. Tests first lay out files
// with Write and queue compile commands with Compile; Problems then writes the queue as a
// compile_commands.json, reads it back through ReadCompileCommands and feeds each entry to a new
// IncludeGraph. The parser and the checker are thus exercised together. The link test skips the
// queue and gives the graph symbols read from objects it compiles itself. Each test gets its own
// fixture object, so no queue is shared.
class IncludeGraphTest : public ::testing::Test {
protected:
    // Writes `text` to `relative` below the tree.
    void Write(const std::string& relative, const std::string& text) {
        const fs::path path = Root() / relative;
        // An ofstream does not create missing folders, and its failure would go unnoticed here.
        fs::create_directories(path.parent_path());
        // The temporary stream closes at the end of the statement, so the text is on disk before
        // anything reads it.
        std::ofstream(path) << text;
    }
    // A compile command for `relative` with -I of each of `dirs` (below the tree), written as CMake
    // writes them, with a quoted definition among the flags.
    void Compile(const std::string& relative, const std::vector<std::string>& dirs) {
        // The command text holds -DNAME=\"a b\" ahead of the -I flags, so a reader that lost its
        // place at the backslashes or the space could miss the search path.
        std::string command = "/usr/bin/c++ -DNAME=\\\"a b\\\"";
        for (const std::string& dir : dirs) {
            command += " -I" + (Root() / dir).string();
        }
        // The object name is relative on purpose: it has to be resolved against the entry's
        // "directory", which is build.
        command += " -o x.o -c " + (Root() / relative).string();
        // Only the command is escaped, since it carries quotes and backslashes; the paths go in as
        // they are, so the temporary path must contain neither.
        commands_.push_back("{\"directory\": \"" + (Root() / "build").string() + "\", \"command\": \"" +
                            Escaped(command) + "\", \"file\": \"" + (Root() / relative).string() + "\"}");
    }
    // The problems of the commands given so far, with the public headers `publicHeaders` (below the
    // tree).
    std::set<std::string> Problems(const std::vector<std::string>& publicHeaders = {
                                       "engine/api/engine_service.h"}) {
        // Joins the queued objects with commas; with none queued the text is "[]", still a valid
        // array.
        std::string json = "[";
        for (size_t i = 0; i < commands_.size(); ++i) {
            json += (i == 0 ? "" : ",") + commands_[i];
        }
        Write("build/compile_commands.json", json + "]");
        std::vector<CompileEntry> entries;
        std::string error;
        // EXPECT rather than ASSERT, because a fatal assertion returns without a value and this
        // function returns a set.
        EXPECT_TRUE(ReadCompileCommands(Root() / "build/compile_commands.json", entries, error)) << error;
        std::vector<fs::path> headers;
        for (const std::string& header : publicHeaders) {
            headers.push_back(Root() / header);
        }
        // A new graph for each call, because problems accumulate inside one.
        IncludeGraph graph(Root(), Root() / "build", headers, LAYER_MAP, LAYER_COUNT);
        for (const CompileEntry& entry : entries) {
            graph.Check(entry);
        }
        return graph.Problems();
    }
    fs::path Root() const { return fs::path(tmp_.Path()); }
    // Needs an earlier Compile call, as back() on an empty vector is undefined.
    const std::string& LastCommand() const { return commands_.back(); }

private:
    // Escapes text for a JSON string, quotes and backslashes only: the two characters \" come out
    // as the four characters \\\". Control characters would pass through unescaped.
    static std::string Escaped(const std::string& text) {
        std::string out;
        for (char c : text) {
            if (c == '"' || c == '\\') {
                out.push_back('\\');
            }
            out.push_back(c);
        }
        return out;
    }
    test::TempDir tmp_;
    std::vector<std::string> commands_;
};

TEST_F(IncludeGraphTest, IncludesTheMapAllowsPass) {
    Write("base/owner.h", "#pragma once\n");
    // protocol reaches base through platform, so owner.h is allowed. The other two names resolve
    // nowhere on the search path and must be passed over silently.
    Write("protocol/codec.h", "#include \"owner.h\"\n#include <vector>\n#include \"absent.h\"\n");
    Write("engine/api/engine_service.h", "#include \"owner.h\"\n");
    Write("engine/lib/client.cpp", "#include \"codec.h\"\n#include \"engine_service.h\"\n");
    // codec.h is allowed through the whole chain from worker over ledger, stats, admission and
    // common down to protocol. The odd spacing checks the line reader, and ../common/log.h is
    // found only beside the including file, as no -I covers it.
    Write("server/worker/main.cpp",
          "#include \"engine_service.h\"\n  #  include <codec.h>\n#include \"../common/log.h\"\n");
    Write("server/common/log.h", "#include \"aiengine_plugin.h\"\n");
    Write("server/include/aiengine_plugin.h", "\n");
    // echo_own.h has no -I either; it lies in the plugin's own folder.
    Write("server/plugins/echo/echo.c", "#include \"util.h\"\n#include \"echo_own.h\"\n");
    Write("server/plugins/echo/echo_own.h", "\n");
    Write("server/plugins/common/util.h", "#include \"aiengine_plugin.h\"\n");
    // The users layer stands over "*", so even a library source file may be included.
    Write("tests/anything.cpp", "#include \"client.cpp\"\n#include \"util.h\"\n");
    Compile("engine/lib/client.cpp", {"base", "protocol", "engine/api"});
    Compile("server/worker/main.cpp", {"base", "protocol", "engine/api", "server/include"});
    Compile("server/plugins/echo/echo.c", {"server/include", "server/plugins/common"});
    Compile("tests/anything.cpp", {"engine/lib", "server/include", "server/plugins/common"});
    EXPECT_EQ(Problems(), std::set<std::string>{});
}

TEST_F(IncludeGraphTest, EachForbiddenIncludeIsNamedWithItsFileAndHeader) {
    // owner.h is reached only from echo.c, whose include of it is itself forbidden, so this
    // problem appears only if the checker goes on into a header it has just reported.
    Write("base/owner.h", "#include \"codec.h\"\n");  // down the tree, up the layers
    Write("protocol/codec.h", "\n");
    Write("engine/lib/internal.h", "\n");
    Write("engine/api/engine_service.h", "\n");
    // Both engine headers lie in the same layer; engine_service.h passes because it is in the
    // public list, internal.h does not.
    Write("transport/socket.cpp",
          "#include \"engine_service.h\"\n#include \"internal.h\"\n#include \"handler.h\"\n");
    Write("server/worker/handler.h", "\n");
    // The problem must name log.h, not log.cpp, though handler.h is found with the search path of
    // log.cpp's command.
    Write("server/common/log.h", "#include \"handler.h\"\n");  // reached through a header
    Write("server/common/log.cpp", "#include \"log.h\"\n");
    Write("server/ledger/ledger.h", "\n");
    Write("server/broker/server.cpp", "#include \"ledger.h\"\n#include \"handler.h\"\n");  // a sibling
    // onnx_own.h shares the layer name server/plugins but lies in a sibling folder, so comparing
    // layer names alone would let it pass.
    Write("server/plugins/echo/echo.c", "#include \"owner.h\"\n#include \"onnx_own.h\"\n");
    Write("server/plugins/onnx/onnx_own.h", "\n");
    Write("misc/stray.cpp", "\n");
    Compile("transport/socket.cpp", {"engine/api", "engine/lib", "server/worker", "base", "protocol"});
    Compile("server/common/log.cpp", {"server/worker", "base", "protocol"});
    Compile("server/broker/server.cpp", {"server/ledger", "server/worker"});
    Compile("server/plugins/echo/echo.c", {"base", "protocol", "server/plugins/onnx"});
    Compile("misc/stray.cpp", {});
    // The extra parentheses around the set keep the preprocessor from splitting the macro's
    // arguments at its commas.
    EXPECT_EQ(
        Problems(),
        (std::set<std::string>{
            "base/owner.h: includes \"codec.h\" (protocol/codec.h, layer protocol), which layer base may "
            "not include",
            "misc/stray.cpp: lies in no folder of the layer map",
            "server/broker/server.cpp: includes \"handler.h\" (server/worker/handler.h, layer "
            "server/worker), which layer server/broker may not include",
            "server/common/log.h: includes \"handler.h\" (server/worker/handler.h, layer server/worker), "
            "which layer server/common may not include",
            "server/plugins/echo/echo.c: includes \"onnx_own.h\" (server/plugins/onnx/onnx_own.h, layer "
            "server/plugins), which layer server/plugins may not include",
            "server/plugins/echo/echo.c: includes \"owner.h\" (base/owner.h, layer base), which layer "
            "server/plugins may not include",
            "transport/socket.cpp: includes \"handler.h\" (server/worker/handler.h, layer server/worker), "
            "which layer transport may not include",
            "transport/socket.cpp: includes \"internal.h\" (engine/lib/internal.h, layer engine), which "
            "layer transport may not include",
        }));
}

TEST_F(IncludeGraphTest, GeneratedHeadersPassOnlyWhenPublic) {
    Write("build/generated/vuna_version.h", "\n");
    Write("build/generated/private.h", "\n");
    Write("transport/socket.cpp", "#include \"vuna_version.h\"\n#include \"private.h\"\n");
    Compile("transport/socket.cpp", {"build/generated"});
    // Replaces the default public list, so of two headers in the same generated folder only the
    // listed one passes.
    EXPECT_EQ(Problems({"build/generated/vuna_version.h"}),
              std::set<std::string>{
                  "transport/socket.cpp: includes the generated header build/generated/private.h, "
                  "which is not a public header and lies in no layer"});
}

// Objects compiled from the fabricated tree with this build's compiler, read with its nm: a symbol
// used in a lower layer and defined only above it is named; one defined in the same layer or below,
// or only outside the project (the C++ library), is not.
TEST_F(IncludeGraphTest, ASymbolUsedBelowTheLayerDefiningItIsNamed) {
    Write("base/owner.cpp", "int BaseCount() { return 1; }\n");
    // BaseCount lies below server/common and is allowed; WorkerCount lies above it and is the
    // first expected problem.
    Write("server/common/log.cpp",
          "#include <string>\nint BaseCount();\nint WorkerCount();\n"
          "int LogCount() { return BaseCount() + WorkerCount() + static_cast<int>(std::to_string(1).size()); "
          "}\n");
    Write("server/ledger/words.cpp", "int LogCount();\nint Words() { return LogCount(); }\n");
    // The second expected problem: broker and worker both stand over ledger, but neither stands
    // over the other.
    Write("server/broker/server.cpp", "int WorkerCount();\nint Serve() { return WorkerCount(); }\n");
    Write("server/worker/count.cpp", "int Words();\nint WorkerCount() { return Words(); }\n");
    Write("tests/test.cpp", "int WorkerCount();\nint main() { return WorkerCount(); }\n");
    std::vector<std::pair<fs::path, ObjectSymbols>> objects;
    // The order matters to the checks below, which take index 0 as base/owner.cpp and index 1 as
    // server/common/log.cpp.
    for (const char* source : {"base/owner.cpp", "server/common/log.cpp", "server/ledger/words.cpp",
                               "server/broker/server.cpp", "server/worker/count.cpp", "tests/test.cpp"}) {
        const fs::path object = Root() / (std::string(source) + ".o");
        // The single quotes keep a path with spaces in one piece for the shell.
        const std::string command = std::string(VUNA_TEST_CXX) + " -c -o '" + object.string() + "' '" +
                                    (Root() / source).string() + "'";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        ObjectSymbols symbols;
        std::string error;
        ASSERT_TRUE(ReadObjectSymbols(VUNA_TEST_NM, object, symbols, error)) << error;
        objects.emplace_back(Root() / source, std::move(symbols));
    }
    // Symbols are kept mangled: 9 is the length of BaseCount and v means no parameters. Only the
    // problem text shows the readable form.
    EXPECT_EQ(objects[0].second.defined.count("_Z9BaseCountv"), 1u);
    EXPECT_EQ(objects[1].second.used.count("_Z9BaseCountv"), 1u);
    IncludeGraph graph(Root(), Root() / "build", {}, LAYER_MAP, LAYER_COUNT);
    // All objects go in before CheckLinks, because a user can precede its definer: log.cpp is
    // second, count.cpp fifth. The symbols are moved out, so `objects` must not be read for them
    // afterwards.
    for (auto& [file, symbols] : objects) {
        graph.AddObject(file, std::move(symbols));
    }
    graph.CheckLinks();
    EXPECT_EQ(graph.Problems(),
              (std::set<std::string>{
                  "server/broker/server.cpp: uses WorkerCount(), defined in server/worker/count.cpp (layer "
                  "server/worker), which layer server/broker may not use",
                  "server/common/log.cpp: uses WorkerCount(), defined in server/worker/count.cpp (layer "
                  "server/worker), which layer server/common may not use",
              }));
    // A missing object must give false and an error naming the file, not an empty symbol list that
    // would look like an object without problems.
    std::string error;
    ObjectSymbols none;
    EXPECT_FALSE(ReadObjectSymbols(VUNA_TEST_NM, Root() / "absent.o", none, error));
    EXPECT_NE(error.find("absent.o"), std::string::npos) << error;
}

TEST_F(IncludeGraphTest, CompileCommandsNameTheirObjects) {
    Compile("base/owner.cpp", {});
    // The source file is never written, as reading the commands is all that is tested here.
    Write("build/compile_commands.json", "[" + LastCommand() + "]");
    std::vector<CompileEntry> entries;
    std::string error;
    ASSERT_TRUE(ReadCompileCommands(Root() / "build/compile_commands.json", entries, error)) << error;
    ASSERT_EQ(entries.size(), 1u);
    // x.o from the command is joined to the entry's directory.
    EXPECT_EQ(entries[0].object, Root() / "build/x.o");
}

TEST_F(IncludeGraphTest, UnreadableCompileCommandsAreAnError) {
    // Valid JSON of the wrong shape, so the failure comes from the top-level type and not from a
    // syntax error.
    Write("build/compile_commands.json", "{\"not\": \"a list\"}");
    std::vector<CompileEntry> entries;
    std::string error;
    EXPECT_FALSE(ReadCompileCommands(Root() / "build/compile_commands.json", entries, error));
    EXPECT_NE(error.find("not a JSON array"), std::string::npos);
    // A file that does not exist is refused as well.
    EXPECT_FALSE(ReadCompileCommands(Root() / "build/none.json", entries, error));
}

}  // namespace
}  // namespace vuna::layers
