// Where the adapter looks for the transport: beside the client library, whatever directory that is,
// the root directory and relative names from the dynamic linker included.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "engine_rpc_request_client.h"

namespace vuna::test {
namespace {

std::string WorkingDirectory() {
    char buffer[PATH_MAX] = {};
    return getcwd(buffer, sizeof(buffer)) != nullptr ? std::string(buffer) : std::string();
}

// Restores the working directory a case changed.
class WorkingDirectoryGuard {
public:
    WorkingDirectoryGuard() : saved_(WorkingDirectory()) {}
    ~WorkingDirectoryGuard() { EXPECT_EQ(chdir(saved_.c_str()), 0); }
    WorkingDirectoryGuard(const WorkingDirectoryGuard&) = delete;
    WorkingDirectoryGuard& operator=(const WorkingDirectoryGuard&) = delete;

private:
    std::string saved_;
};

TEST(TransportPathBeside, NamesTheTransportInTheClientLibrarysOwnDirectory) {
    WorkingDirectoryGuard guard;
    ASSERT_EQ(chdir("/usr"), 0);
    const struct {
        const char* libraryFile;
        const char* transport;  // empty: no path
    } cases[] = {
        {"/libvuna_engine_client.so", "/libai_hidl_request_client.so"},
        {"/usr/lib/vuna/libvuna_engine_client.so.1", "/usr/lib/vuna/libai_hidl_request_client.so"},
        {"//libvuna_engine_client.so", "//libai_hidl_request_client.so"},
        {"libvuna_engine_client.so", "/usr/libai_hidl_request_client.so"},
        {"./lib/libvuna_engine_client.so", "/usr/lib/libai_hidl_request_client.so"},
        {"no-such-directory/libvuna_engine_client.so", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TransportPathBeside(c.libraryFile), c.transport) << c.libraryFile;
    }
}

TEST(TransportPathBeside, ABareNameInTheRootDirectoryStaysThere) {
    WorkingDirectoryGuard guard;
    ASSERT_EQ(chdir("/"), 0);
    EXPECT_EQ(TransportPathBeside("libvuna_engine_client.so"), "/libai_hidl_request_client.so");
}

}  // namespace
}  // namespace vuna::test
