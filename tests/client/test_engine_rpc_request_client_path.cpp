// Where the adapter looks for the transport: beside the client library, whatever directory that is,
// the root directory and relative names from the dynamic linker included.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "child_run.h"
#include "engine_rpc_request_client.h"
#include "temp_dir.h"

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

// The library finds its own directory when it is loaded. A library the linker names by a relative
// path then still opens the transport beside it after the application has moved into a directory
// that holds a hostile transport at that relative path; the hostile one is never loaded.
TEST(TransportPathBeside, IsFixedWhenTheLibraryIsLoadedWhereverTheApplicationMovesAfter) {
    namespace fs = std::filesystem;
    TempDir hostile;
    const std::string fakeTransport = std::string(VUNA_FAKE_ROOT) + "/libai_hidl_request_client.so";
    ASSERT_TRUE(fs::create_directory(hostile.Path() + "/fake_root"));
    for (const std::string& at : {hostile.Path() + "/fake_root", hostile.Path()}) {
        fs::copy_file(fakeTransport, at + "/libai_hidl_request_client.so");  // a copy: a file of its own
    }
    const struct {
        const char* what;
        const char* library;
        std::string directory;  // the working directory the library is loaded from
        const char* libraryPath;
    } cases[] = {
        {"a relative dlopen", "./fake_root/libvuna_engine_client.so", VUNA_FAKE_ROOTS, nullptr},
        {"a relative LD_LIBRARY_PATH entry", "libvuna_engine_client.so", VUNA_FAKE_ROOTS, "fake_root"},
        {"LD_LIBRARY_PATH \".\"", "libvuna_engine_client.so", VUNA_FAKE_ROOT, "."},
    };
    for (const auto& c : cases) {
        ChildInvocation run;
        run.argv = {RELATIVE_LOAD_PROBE, c.library, hostile.Path()};
        run.env = {c.libraryPath != nullptr ? std::string("LD_LIBRARY_PATH=") + c.libraryPath
                                            : "LD_LIBRARY_PATH"};
        run.emulator = TestEmulator();
        const std::string directory = c.directory;
        run.beforeExec = [directory] { return chdir(directory.c_str()) == 0; };
        const ChildResult result = RunChild(run);
        EXPECT_EQ(result.status, 0) << c.what << "\n" << result.err;
        EXPECT_EQ(result.out, fs::canonical(fakeTransport).string() + "\n") << c.what;
    }
}

}  // namespace
}  // namespace vuna::test
