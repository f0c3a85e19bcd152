// The library loader, linked into the test with its dynamic-linker calls wrapped: the wrappers
// count dlopen, dlsym, dlclose and realpath (and can make dlclose fail) before calling the real ones.
#include "cv_engine_dll_parser.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <string>
#include <thread>
#include <vector>

#include "fd_count.h"
#include "log_capture.h"
#include "rpc_request.h"

namespace {

// The counters are atomic because one test calls the loader from several threads. The plain
// members are written by dlopen without a lock, so that test relies on a single opening.
struct LinkerCalls {
    std::atomic<int> dlopen{0};
    std::atomic<int> dlsym{0};
    std::atomic<int> dlclose{0};
    std::atomic<int> realpath{0};
    int lastFlags = -1;
    std::string lastOpened;
    bool failDlclose = false;
};

LinkerCalls g_calls;

}  // namespace

extern "C" {
// Names of the linker's --wrap option: a call to dlopen in the objects linked here goes to
// __wrap_dlopen, and __real_dlopen reaches the true function. Calls made inside shared libraries
// are not redirected.
void* __real_dlopen(const char* file, int flags);
void* __real_dlsym(void* handle, const char* name);
int __real_dlclose(void* handle);
char* __real_realpath(const char* path, char* resolved);

void* __wrap_dlopen(const char* file, int flags) {
    ++g_calls.dlopen;
    g_calls.lastFlags = flags;
    // A null name is legal for dlopen but not for std::string, hence the empty text.
    g_calls.lastOpened = file != nullptr ? file : "";
    return __real_dlopen(file, flags);
}
void* __wrap_dlsym(void* handle, const char* name) {
    ++g_calls.dlsym;
    return __real_dlsym(handle, name);
}
int __wrap_dlclose(void* handle) {
    ++g_calls.dlclose;
    // The simulated failure skips the real call, so the library stays loaded and its handle can
    // still be closed later.
    return g_calls.failDlclose ? 1 : __real_dlclose(handle);
}
char* __wrap_realpath(const char* path, char* resolved) {
    // The count shows whether a path was refused before it was resolved or by realpath itself.
    ++g_calls.realpath;
    return __real_realpath(path, resolved);
}
}

namespace vuna::test {
namespace {

const std::string LIBRARY = std::string(VUNA_FAKE_ROOT) + "/libai_hidl_request_client.so";
const char* FACTORY = "CreateRpcRequestWithServiceNameAndType";

std::string Resolved(const std::string& path) {
    // Calls the real function directly, so working out an expected path does not raise the counter
    // under test.
    char buffer[PATH_MAX] = {};
    return __real_realpath(path.c_str(), buffer) != nullptr ? std::string(buffer) : std::string();
}

class DllParserTest : public ::testing::Test {
protected:
    // The counters live for the whole process and would otherwise carry over from the test before.
    void SetUp() override {
        g_calls.dlopen = g_calls.dlsym = g_calls.dlclose = g_calls.realpath = 0;
        g_calls.lastFlags = -1;
        g_calls.lastOpened.clear();
        g_calls.failDlclose = false;
    }
    // Every line under the loader's tag, from its source file; a failed look-up from the header's
    // GetFunction, the operation the caller called.
    void ExpectAllUnderOwnTag() {
        for (const LogLine& line : log_.Lines()) {
            EXPECT_EQ(line.tag, "CVEngineDllParser") << line.line;
            LineFields fields;
            // A failed ASSERT leaves this helper, not the test that called it.
            ASSERT_TRUE(ParseLine(line.line, fields)) << line.line;
            if (fields.message.rfind("dlopen dlsym failed, errmsg [", 0) == 0) {
                EXPECT_EQ(fields.file, "cv_engine_dll_parser.h") << line.line;
                EXPECT_EQ(fields.function, "GetFunction") << line.line;
            } else {
                EXPECT_EQ(fields.file, "cv_engine_dll_parser.cpp") << line.line;
            }
        }
    }

    FdLeakCheck fds_;
    LogCapture log_;
};

TEST_F(DllParserTest, OpensTheResolvedPathLazilyAndCachesWhatItFinds) {
    // The extra "/./" makes the given path differ from the resolved one, so the checks can tell
    // which of the two is opened and which is logged.
    const std::string given = std::string(VUNA_FAKE_ROOT) + "/./libai_hidl_request_client.so";
    {
        CVEngineDllParser parser(given, false);
        EXPECT_EQ(g_calls.dlopen, 0) << "the constructor opens nothing";
        parser.Init();
        EXPECT_EQ(g_calls.dlopen, 1);
        // Compared for equality, so any additional flag would fail here.
        EXPECT_EQ(g_calls.lastFlags, RTLD_LAZY);
        EXPECT_EQ(g_calls.lastOpened, Resolved(LIBRARY));

        auto* first = parser.GetFunction<rpc::CreateRpcRequestFunc>(FACTORY);
        auto* second = parser.GetFunction<rpc::CreateRpcRequestFunc>(FACTORY);
        EXPECT_NE(first, nullptr);
        EXPECT_EQ(first, second);
        EXPECT_EQ(g_calls.dlsym, 1) << "a found name is resolved once";

        // Failures are not cached: one look-up for the factory plus two for this name make the 3
        // below.
        EXPECT_EQ(parser.GetFunction<void()>("NoSuchFunction"), nullptr);
        EXPECT_EQ(parser.GetFunction<void()>("NoSuchFunction"), nullptr);
        EXPECT_EQ(g_calls.dlsym, 3) << "a missing name is asked for every time";

        parser.Init();
        EXPECT_EQ(g_calls.dlopen, 1) << "an open loader opens nothing more";
    }
    // The parser was built with false, so its destructor logs both unload lines without closing
    // the library.
    EXPECT_EQ(g_calls.dlclose, 0);

    const std::vector<std::string> messages = log_.Messages();
    // In order: creation, start and success of the load, two failed look-ups, the repeated Init,
    // and the two unload lines.
    ASSERT_EQ(messages.size(), 8u) << ::testing::PrintToString(messages);
    EXPECT_EQ(messages[0], "Create new CVEngineDllParser for lib[" + given + "].");
    EXPECT_EQ(messages[1], "Start to dlopen Load lib[" + given + "].");
    EXPECT_EQ(messages[2], "dlopen load lib[" + Resolved(LIBRARY) + "] success.");
    for (size_t i : {3u, 4u}) {
        EXPECT_EQ(messages[i].rfind("dlopen dlsym failed, errmsg [", 0), 0u) << messages[i];
        EXPECT_NE(messages[i].find("NoSuchFunction"), std::string::npos) << messages[i];
        EXPECT_EQ(log_.Lines()[i].level, 3);
        EXPECT_TRUE(LineIs(log_.Lines()[i].line, "cv_engine_dll_parser.h", "GetFunction", messages[i]))
            << log_.Lines()[i].line;
    }
    EXPECT_EQ(messages[5], "lib[" + given + "] is already open.");
    EXPECT_EQ(messages[6], "dlopen Unload so [" + given + "] start.");
    EXPECT_EQ(messages[7], "dlopen Unload so [" + given + "] end.");
    ExpectAllUnderOwnTag();
}

TEST_F(DllParserTest, RelativePathsResolveAgainstTheWorkingDirectoryOnly) {
    char previous[PATH_MAX] = {};
    ASSERT_NE(getcwd(previous, sizeof(previous)), nullptr);
    ASSERT_EQ(chdir(VUNA_FAKE_ROOT), 0);
    CVEngineDllParser here("libai_hidl_request_client.so", false);
    here.Init();
    // The name matches no file in this directory, so the second Init stops before dlopen and the
    // count below stays at 1.
    ASSERT_EQ(chdir("/"), 0);
    CVEngineDllParser elsewhere("libai_hidl_request_client.so", false);
    elsewhere.Init();
    // The working directory belongs to the whole process and is put back before the checks. The
    // first parser keeps working because its library is already open.
    ASSERT_EQ(chdir(previous), 0);

    EXPECT_NE(here.GetFunction<rpc::CreateRpcRequestFunc>(FACTORY), nullptr);
    // Drops the lines of both Inits, so whatever the log holds afterwards comes from the look-up.
    log_.Clear();
    const int dlsymBefore = g_calls.dlsym;
    EXPECT_EQ(elsewhere.GetFunction<rpc::CreateRpcRequestFunc>(FACTORY), nullptr);
    EXPECT_EQ(g_calls.dlsym, dlsymBefore) << "nothing is looked up in a library that is not loaded";
    EXPECT_TRUE(log_.Lines().empty()) << "such a look-up is silent";
    EXPECT_EQ(g_calls.dlopen, 1);
    EXPECT_EQ(g_calls.lastOpened, Resolved(LIBRARY));
}

// Threads that initialise and look up at once: one opening, one dlsym, one address for all.
TEST_F(DllParserTest, ConcurrentInitAndLookUpsOpenAndResolveOnce) {
    CVEngineDllParser parser(LIBRARY, false);
    constexpr int THREADS = 8;
    // Sized in advance so that each thread writes its own slot without a lock; the joins make the
    // results visible here.
    std::vector<void*> found(THREADS, nullptr);
    std::vector<std::thread> threads;
    for (int i = 0; i < THREADS; ++i) {
        threads.emplace_back([&parser, &found, i] {
            parser.Init();
            found[i] = reinterpret_cast<void*>(parser.GetFunction<rpc::CreateRpcRequestFunc>(FACTORY));
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(g_calls.dlopen, 1);
    EXPECT_EQ(g_calls.dlsym, 1);
    for (void* address : found) {
        EXPECT_NE(address, nullptr);
        EXPECT_EQ(address, found[0]);
    }
}

struct BadPathCase {
    const char* name;
    std::string path;
    // Tells the two kinds of refusal apart, since the message can be the same: 0 when the loader
    // rejects the path itself, 1 when realpath was asked.
    int realpathCalls;
    std::string error;
};
// Without this, a failure report would dump the raw bytes of the case.
void PrintTo(const BadPathCase& c, std::ostream* os) {
    *os << c.name;
}

class DllParserBadPath : public DllParserTest, public ::testing::WithParamInterface<BadPathCase> {};

TEST_P(DllParserBadPath, FailsWithItsMessageAndLooksNothingUp) {
    const BadPathCase& c = GetParam();
    CVEngineDllParser parser(c.path, false);
    parser.Init();
    EXPECT_EQ(g_calls.realpath, c.realpathCalls);
    EXPECT_EQ(g_calls.dlopen, 0);
    EXPECT_EQ(parser.GetFunction<void()>(FACTORY), nullptr);
    EXPECT_EQ(g_calls.dlsym, 0);
    const std::vector<LogLine> lines = log_.Lines();
    // Creation, start of the load, and the error. The parser is still alive, so no unload line has
    // been written.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(LogCapture::MessageOf(lines[2].line), c.error);
    EXPECT_EQ(lines[2].level, 3);
    ExpectAllUnderOwnTag();
}

// The length limit lies between the last two cases: a slash and 4095 letters, 4096 in all, still
// reach realpath, while 4097 characters are refused before it.
INSTANTIATE_TEST_SUITE_P(
    Cases, DllParserBadPath,
    ::testing::Values(BadPathCase{"Empty", "", 0, "dllPath is empty."},
                      BadPathCase{"Missing", "/nonexistent/libnothing.so", 1, "realpath failed!"},
                      BadPathCase{"Exactly4096", "/" + std::string(4095, 'a'), 1, "realpath failed!"},
                      BadPathCase{"Over4096", "/" + std::string(4096, 'a'), 0, "realpath failed!"}),
    [](const ::testing::TestParamInfo<BadPathCase>& info) { return std::string(info.param.name); });

TEST_F(DllParserTest, AFileThatIsNoLibraryFailsAndIsRetriedByTheNextInit) {
    // A writable array, because mkstemp puts the final name in place of the X characters.
    char path[] = "/tmp/vuna_not_a_library_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // An existing file gets past realpath, so the refusal comes from dlopen, which finds no
    // library format in it.
    ASSERT_EQ(write(fd, "text", 4), 4);
    close(fd);
    {
        CVEngineDllParser parser(path, false);
        parser.Init();
        // The failed opening left no handle, so Init tries again instead of reporting an open
        // library.
        parser.Init();
        EXPECT_EQ(g_calls.dlopen, 2);
        EXPECT_EQ(parser.GetFunction<void()>(FACTORY), nullptr);
    }
    unlink(path);
    const std::vector<std::string> messages = log_.Messages();
    ASSERT_GE(messages.size(), 3u);
    const std::string prefix = std::string("dlopen load lib failed, lib [") + path + "], errmsg [";
    EXPECT_EQ(messages[2].rfind(prefix, 0), 0u) << messages[2];
    // More than two characters must follow the prefix, so closing punctuation alone would not
    // pass.
    EXPECT_GT(messages[2].size(), prefix.size() + 2) << "the dynamic linker's message is shown";
    ExpectAllUnderOwnTag();
}

TEST_F(DllParserTest, UnloadClosesOnlyWhenAskedAndKeepsTheHandleWhenClosingFails) {
    // The true asks for a real dlclose on unloading.
    CVEngineDllParser closed(LIBRARY, true);
    log_.Clear();
    // With nothing open, Unload succeeds after its start line and does not reach dlclose.
    EXPECT_TRUE(closed.Unload());
    EXPECT_EQ(log_.Messages(), std::vector<std::string>{"dlopen Unload so [" + LIBRARY + "] start."});

    closed.Init();
    auto* function = closed.GetFunction<rpc::CreateRpcRequestFunc>(FACTORY);
    EXPECT_NE(function, nullptr);
    log_.Clear();
    // Makes the next dlclose fail. Unload must then return false and keep the handle, or the retry
    // further down would have nothing to close.
    g_calls.failDlclose = true;
    EXPECT_FALSE(closed.Unload());
    g_calls.failDlclose = false;
    ASSERT_EQ(log_.Messages().size(), 2u);
    EXPECT_EQ(log_.Messages()[1].rfind("dlopen dlclose failed, errmsg [", 0), 0u);
    EXPECT_EQ(log_.Lines()[1].level, 3);

    EXPECT_TRUE(closed.Unload()) << "the handle was kept, so closing is tried again";
    // The simulated failure and the successful retry; the Unload before Init added none.
    EXPECT_EQ(g_calls.dlclose, 2);
    EXPECT_EQ(log_.Messages().back(), "dlopen Unload so [" + LIBRARY + "] end.");
    ExpectAllUnderOwnTag();
}

}  // namespace
}  // namespace vuna::test
