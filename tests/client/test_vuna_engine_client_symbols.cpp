// The built client library exports its entry points and the type information of its public
// interfaces, and nothing else: weak template instances and internal classes stay local.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fd_count.h"

namespace vuna::test {
namespace {

// Runs `command` and returns its output lines; fails the test when it does not exit with 0.
std::vector<std::string> OutputLines(const std::string& command) {
    std::vector<std::string> lines;
    // The "e" in the mode sets close-on-exec on the pipe's descriptor, so a child started
    // elsewhere does not inherit it. popen hands the command to the shell, which is why the
    // callers put the library path in single quotes.
    FILE* pipe = popen(command.c_str(), "re");
    if (pipe == nullptr) {
        ADD_FAILURE() << "cannot run " << command;
        return lines;
    }
    std::string current;
    // The character is kept in an int so that EOF stays distinct from a byte of value 0xFF.
    for (int c = fgetc(pipe); c != EOF; c = fgetc(pipe)) {
        if (c == '\n') {
            lines.push_back(current);
            current.clear();
        } else {
            current.push_back(static_cast<char>(c));
        }
    }
    // pclose waits for the command and returns its wait status, which is 0 only for a normal exit
    // with code 0.
    EXPECT_EQ(pclose(pipe), 0) << command;
    return lines;
}

// Defined dynamic symbols, without their version suffix ("name@@VERSION").
std::set<std::string> DynamicSymbols(const std::string& library) {
    std::set<std::string> symbols;
    for (const std::string& line :
         OutputLines(std::string(VUNA_NM) + " -D --defined-only '" + library + "'")) {
        // nm prints the name as the last column, so keeping the last field works whether or not an
        // address stands in front of it.
        std::istringstream fields(line);
        std::string field;
        std::string last;
        while (fields >> field) {
            last = field;
        }
        if (!last.empty()) {
            // A name without '@' makes find return npos, and substr then keeps it whole.
            symbols.insert(last.substr(0, last.find('@')));
        }
    }
    return symbols;
}

TEST(VunaEngineClientSymbols, ExportsExactlyTheListedEntryPointsAndTypeInformation) {
    FdLeakCheck fds;
    // Under the Itanium C++ ABI a _ZTI symbol is a class's type information, _ZTV its vtable and
    // _ZTS its type name string. Only the first kind is demanded here.
    const std::set<std::string> required{"CreateEngineClient",
                                         "_ZTIN4vuna14IEngineServiceE",
                                         "VUNA_CreateNeuralNetworkBuffer",
                                         "VUNA_CreateNeuralNetworkBufferWithDims",
                                         "VUNA_CreateImageBuffer",
                                         "GetTensorUtilForClient",
                                         "_ZTIN4vuna12IImageBufferE",
                                         "_ZTIN4vuna20INeuralNetworkBufferE"};
    // These names may appear but need not; a symbol in neither set fails the test.
    const std::set<std::string> allowed{"VUNA_ENGINE_CLIENT_1",
                                        "_ZTVN4vuna14IEngineServiceE",
                                        "_ZTSN4vuna14IEngineServiceE",
                                        "_ZTVN4vuna12IImageBufferE",
                                        "_ZTSN4vuna12IImageBufferE",
                                        "_ZTVN4vuna20INeuralNetworkBufferE",
                                        "_ZTSN4vuna20INeuralNetworkBufferE"};
    const std::set<std::string> symbols = DynamicSymbols(VUNA_REAL_CLIENT_LIBRARY);
    for (const std::string& name : required) {
        EXPECT_EQ(symbols.count(name), 1u) << name << " is not exported";
    }
    // An empty symbol list would pass this loop unnoticed; the loop over the required names
    // catches that case.
    for (const std::string& name : symbols) {
        EXPECT_TRUE(required.count(name) != 0 || allowed.count(name) != 0) << name << " must not be exported";
    }
}

TEST(VunaEngineClientSymbols, NamesItsSonameAndThePlatformLibraries) {
    FdLeakCheck fds;
    std::set<std::string> needed;
    std::string soname;
    // The library macro is joined by literal concatenation, so it must expand to a string literal.
    for (const std::string& line :
         OutputLines(std::string(VUNA_READELF) + " -d '" VUNA_REAL_CLIENT_LIBRARY "'")) {
        const size_t open = line.find('[');
        const size_t close = line.rfind(']');
        // Headers and entries without a bracketed value are skipped. Testing the order of the
        // brackets keeps the length computed below from wrapping around.
        if (open == std::string::npos || close == std::string::npos || close < open) {
            continue;
        }
        const std::string value = line.substr(open + 1, close - open - 1);
        // A line such as "(NEEDED) Shared library: [libdmabufheap.so.1]" yields the text between
        // the brackets. Other bracketed entries, a run path for instance, match neither tag and
        // are dropped.
        if (line.find("(NEEDED)") != std::string::npos) {
            needed.insert(value);
        } else if (line.find("(SONAME)") != std::string::npos) {
            soname = value;
        }
    }
    EXPECT_EQ(soname, "libvuna_engine_client.so.1");
    // The platform libraries by their versioned names, so a later incompatible one is never taken.
    EXPECT_EQ(needed.count("libai_infra_log.so.1"), 1u);
    EXPECT_EQ(needed.count("libsec_shared.so.1"), 1u);
    EXPECT_EQ(needed.count("libdmabufheap.so.1"), 1u);
    // As a NEEDED entry the transport would have to be found by the dynamic linker before the
    // client library could load at all.
    EXPECT_EQ(needed.count("libai_hidl_request_client.so"), 0u) << "the transport is opened at run time only";
}

}  // namespace
}  // namespace vuna::test
