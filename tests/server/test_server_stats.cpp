// The statistics of aiengine_server: the histogram on its own, then the counts a running server
// serves on its statistics socket after a known sequence of commands, and who may read them.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fd_count.h"
#include "raw_client.h"
#include "run_as.h"
#include "server_commands.h"
#include "server_process.h"
#include "server_stats.h"
#include "server_status.h"
#include "staged_tree.h"
#include "stat_format.h"
#include "stat_record.h"

namespace vuna::test {
namespace {

namespace fs = std::filesystem;
using aiengine::LatencyHistogram;

// Checks one value per step through BucketOf and back through UpperBound, so both directions of
// the mapping must agree. The list must stay in ascending order, because the check that buckets
// never go backwards compares each value with the one before it.
TEST(LatencyHistogramTest, EveryValueLiesInItsBucketWithinAnEighth) {
    const uint64_t values[] = {0,
                               1,
                               7,
                               8,
                               9,
                               15,
                               16,
                               17,
                               1000,
                               123456,
                               1000000007ull,
                               uint64_t{1} << 40,
                               (uint64_t{1} << 63) + 12345,
                               UINT64_MAX};
    size_t lastBucket = 0;
    for (uint64_t value : values) {
        SCOPED_TRACE(value);
        const size_t bucket = LatencyHistogram::BucketOf(value);
        ASSERT_LT(bucket, LatencyHistogram::BUCKETS);
        EXPECT_GE(bucket, lastBucket);
        lastBucket = bucket;
        // The upper bound is inclusive: it may equal the value but not lie below it. The allowed
        // excess is an eighth of the value plus one, so 1000 may be reported as at most 1126, and
        // 7 as at most 8.
        const uint64_t upper = LatencyHistogram::UpperBound(bucket);
        EXPECT_GE(upper, value);
        EXPECT_LE(upper - value, value / 8 + 1);
        if (bucket > 0) {
            // The bucket below must end before this value. Together with the check on this
            // bucket's own bound, this shows that neighbouring buckets do not overlap and that
            // BucketOf picks the lowest bucket that can hold the value.
            EXPECT_LT(LatencyHistogram::UpperBound(bucket - 1), value);
        }
    }
    // The largest value must land in the very last bucket, so the table has neither a missing
    // bucket nor a spare one at the top.
    EXPECT_EQ(LatencyHistogram::BucketOf(UINT64_MAX), LatencyHistogram::BUCKETS - 1);
}

TEST(LatencyHistogramTest, QuantilesFallInTheRightBuckets) {
    LatencyHistogram histogram;
    // An empty histogram answers 0 for a quantile.
    EXPECT_EQ(histogram.Quantile(0.5), 0u);
    // One hundred samples make ranks and percentages coincide: ranks 1 to 90 are 1000, ranks 91 to
    // 99 are 50000 and rank 100 is 7000000.
    for (int i = 0; i < 90; ++i) {
        histogram.Add(1000);
    }
    for (int i = 0; i < 9; ++i) {
        histogram.Add(50000);
    }
    histogram.Add(7000000);
    // Quantile returns the upper bound of a bucket, not the sample itself, so the expected values
    // go through the same mapping.
    const uint64_t small = LatencyHistogram::UpperBound(LatencyHistogram::BucketOf(1000));
    const struct {
        double fraction;
        uint64_t expected;
    } cases[] = {{0.01, small},
                 {0.5, small},
                 {0.9, small},
                 {0.91, LatencyHistogram::UpperBound(LatencyHistogram::BucketOf(50000))},
                 {0.99, LatencyHistogram::UpperBound(LatencyHistogram::BucketOf(50000))},
                 {1.0, LatencyHistogram::UpperBound(LatencyHistogram::BucketOf(7000000))}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fraction);
        EXPECT_EQ(histogram.Quantile(c.fraction), c.expected);
    }
    EXPECT_EQ(histogram.Count(), 100u);
    // Sum and maximum are exact, unlike the quantiles: 90000 + 450000 + 7000000 = 7540000, with no
    // rounding to bucket bounds.
    EXPECT_EQ(histogram.SumNs(), 90u * 1000 + 9u * 50000 + 7000000);
    EXPECT_EQ(histogram.MaxNs(), 7000000u);
}

TEST(StatsRecordTest, TypeNamesAreCleanedAndTheRecordsBounded) {
    aiengine::ServerStats stats;
    // Space, quote, backslash and newline each become a question mark, since they would break a
    // line of the text record. Equal addresses show that the raw and the cleaned name share one
    // record instead of using up two.
    EXPECT_EQ(&stats.ForType("a b\"c\\d\n"), &stats.ForType("a?b?c?d?"));
    // With the record made above, type0 to type62 fill the 64 places. The loop runs to type68, so
    // type63 to type68, six names, find no room and are counted together under the type "*", which
    // is why its INIT count is 6.
    for (size_t i = 0; i < aiengine::ServerStats::MAX_TYPES + 5; ++i) {
        stats.ForType("type" + std::to_string(i)).CountResult(aiengine::STAT_INIT, 0);
    }
    const std::string text = stats.Render();
    // An rfind limited to position 0 tests for a prefix: the header must be the first line of the
    // record.
    EXPECT_EQ(text.rfind(std::string(aiengine::STAT_FORMAT_HEADER) + "\n", 0), 0u);
    EXPECT_NE(text.find("type a?b?c?d?\n"), std::string::npos);
    EXPECT_NE(text.find("type type62\n"), std::string::npos);
    EXPECT_EQ(text.find("type type63\n"), std::string::npos);  // "a?b?c?d?" and 63 more fill every record
    EXPECT_NE(text.find("type *\nresult INIT 0 6\n"), std::string::npos);
}

// The status names the record and aiengine_stat print, slot by slot: readers of the record match
// them, so a change of the result names they come from shows here.
TEST(StatsRecordTest, EverySlotHasTheStatusNameItAlwaysHad) {
    // The index is the status number as it appears in the record, for example 11 for
    // TENSOR_REFUSED. Slots 1 and 14 have no name, and the last slot, 15, is OTHER.
    const char* const expected[aiengine::TypeStats::STATUS_SLOTS + 1] = {
        "OK",          nullptr,           "BAD_MESSAGE",     "UNKNOWN_COMMAND",
        "BAD_HANDLES", "BAD_REQUEST",     "UNKNOWN_SERVICE", "PLUGIN_REFUSED",
        "NO_ENGINE",   "NOT_INITIALISED", "ENGINE_FAILED",   "TENSOR_REFUSED",
        "LIMIT",       "INTERNAL",        nullptr,           "OTHER",
        nullptr};  // past the last slot
    // The loop goes one past the last slot on purpose: an index outside the table must give a null
    // pointer.
    for (size_t slot = 0; slot <= aiengine::TypeStats::STATUS_SLOTS; ++slot) {
        SCOPED_TRACE(slot);
        const char* name = aiengine::StatStatusName(slot);
        if (expected[slot] == nullptr) {
            EXPECT_EQ(name, nullptr);
        } else {
            ASSERT_NE(name, nullptr);
            EXPECT_STREQ(name, expected[slot]);
        }
    }
}

// Runs `argv` and returns its exit status (-1 when it did not exit), its output in `out`.
int RunTool(const std::vector<std::string>& argv, std::string& out) {
    // The emulator, when one is set, goes in front of the program. Each word is wrapped in single
    // quotes for the shell that popen starts, so spaces are kept, but an argument must not itself
    // contain a single quote.
    std::string command = std::string(AIENGINE_EMULATOR).empty() ? "" : "'" AIENGINE_EMULATOR "' ";
    for (const std::string& arg : argv) {
        command += "'" + arg + "' ";
    }
    // Standard error is merged into the output, so callers can search for the tool's error
    // messages as well as its results.
    FILE* pipe = popen((command + "2>&1").c_str(), "r");
    if (pipe == nullptr) {
        return -1;
    }
    char chunk[4096];
    out.clear();
    // The output is read to its end before pclose, so a long output cannot block the child on a
    // full pipe.
    for (size_t n; (n = fread(chunk, 1, sizeof(chunk), pipe)) > 0;) {
        out.append(chunk, n);
    }
    const int status = pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Starts a real server in a fresh directory for every test and connects one client to it. Members
// are destroyed in reverse order, so the client goes first, then the server, and the directory
// they use goes last.
class ServerStatsTest : public ::testing::Test {
protected:
    void SetUp() override {
        runtimeDir_ = tmp_.Path() + "/run";
        fs::create_directories(runtimeDir_);
        ASSERT_TRUE(server_.Start(runtimeDir_, TESTKIT_PLUGIN_DIR));
        ASSERT_TRUE(client_.Connect(server_.SocketPath()));
        statPath_ = runtimeDir_ + "/" + aiengine::STAT_SOCKET_NAME;
    }

    // Sends one PROCESS with a 100-byte input and a 200-byte output, so each accepted call adds 2
    // tensors and 300 bytes to the counts. Only the input's sealing varies; the output is always
    // sealed. Both descriptors stay open until the reply is in.
    RawReply Process(uint64_t id, const Context& in, bool sealed) {
        UniqueFd input = MakeMemfd(100, 1, sealed);
        UniqueFd output = MakeMemfd(200, 0, true);
        return SendProcess(client_, id, in, {input.Get(), output.Get()}, {100, 200}, 1, 1);
    }

    TempDir tmp_;
    std::string runtimeDir_;
    std::string statPath_;
    ServerProcess server_;
    RawClient client_;
};

// Each command below adds one known count, so the record can be compared exactly. Commands that
// reach the service count under its type; those that name no existing service or engine count
// under NO_TYPE.
TEST_F(ServerStatsTest, CountsFollowAKnownSequenceOfCommands) {
    using S = aiengine::ServerStatus;
    FdLeakCheck leaks;
    RawReply init = SendInit(client_, 0);
    uint64_t id = 0;
    ASSERT_EQ(init.status, 0);
    ASSERT_TRUE(ReadReplyId(init, id));
    EXPECT_EQ(Process(id, {}, true).status, 0);
    EXPECT_EQ(Process(id, {}, true).status, 0);
    // The one slow call: it sets the maximum and p99 of the latency, while the median stays with
    // the fast ones.
    EXPECT_EQ(Process(id, {{"sleepMs", "30"}}, true).status, 0);
    EXPECT_EQ(Process(id, {}, false).status, S::SERVER_E_TENSOR_REFUSED);  // not sealed: not mapped
    EXPECT_EQ(Process(id + 1000, {}, true).status, S::SERVER_E_UNKNOWN_SERVICE);
    // The engine name does not exist, so no service comes into being and the failure cannot be
    // counted under testkit.
    EXPECT_EQ(SendInit(client_, 0, {}, PLUGIN, "nosuch").status, S::SERVER_E_NO_ENGINE);
    EXPECT_EQ(SendIdCommand(client_, ENGINE_SERVICE_DEINIT, id).status, 0);
    EXPECT_EQ(SendIdCommand(client_, ENGINE_SERVICE_RELEASE, id).status, 0);
    EXPECT_EQ(SendIdCommand(client_, 999, id).status, S::SERVER_E_UNKNOWN_COMMAND);
    EXPECT_EQ(SendIdCommand(client_, ENGINE_SERVICE_RELEASE, id).status,
              S::SERVER_E_UNKNOWN_SERVICE);  // gone

    const std::string record = ReadRecord(statPath_);
    ASSERT_FALSE(record.empty());
    const std::vector<std::string> testkit = TypeLines(record, "testkit");
    const std::vector<std::string> expected = {"result INIT 0 1", "result PROCESS 0 3", "result PROCESS 11 1",
                                               "result DEINIT 0 1", "result RELEASE 0 1"};
    ASSERT_GE(testkit.size(), expected.size()) << record;
    // Only the first five lines are compared, because the result lines come first within a type
    // and the tensor, cache and latency lines follow.
    EXPECT_EQ(std::vector<std::string>(testkit.begin(), testkit.begin() + 5), expected) << record;
    // Three accepted calls of 2 tensors and 300 bytes each give 6 and 900.
    EXPECT_EQ(Numbers(testkit, "tensors"), (std::vector<uint64_t>{6, 900}))
        << record;  // the refused one maps none
    EXPECT_EQ(Numbers(testkit, "cache_hits"), (std::vector<uint64_t>{0, 0})) << record;
    const std::vector<uint64_t> latency = Numbers(testkit, "latency");  // count sum max p50 p90 p99
    ASSERT_EQ(latency.size(), 6u) << record;
    // Four, not three: the refused PROCESS is timed too, whereas the one with an unknown id never
    // reached this type.
    EXPECT_EQ(latency[0], 4u);
    EXPECT_GE(latency[2], 30000000u);
    EXPECT_LT(latency[3], 30000000u);  // p50: a fast one
    EXPECT_GE(latency[5], 30000000u);  // p99: the slow one
    std::vector<std::string> refused;  // commands that reached no service
    for (const std::string& line : TypeLines(record, aiengine::ServerStats::NO_TYPE)) {
        if (line.rfind("result ", 0) == 0) {
            refused.push_back(line);
        }
    }
    // In order: no such engine (8), PROCESS with an unknown id (6), RELEASE of an id already
    // released (6), and command 999, which has no name of its own and is counted as OTHER (3).
    EXPECT_EQ(refused, (std::vector<std::string>{"result INIT 8 1", "result PROCESS 6 1",
                                                 "result RELEASE 6 1", "result OTHER 3 1"}))
        << record;

    // The tool reads the same numbers.
    std::string table;
    ASSERT_EQ(RunTool({AIENGINE_STAT_PATH, "--runtime-dir", runtimeDir_}, table), 0) << table;
    EXPECT_NE(table.find("TENSOR_REFUSED=1"), std::string::npos) << table;
    std::string json;
    ASSERT_EQ(RunTool({AIENGINE_STAT_PATH, "--json", "--runtime-dir", runtimeDir_}, json), 0) << json;
    // Calls include the failures: 3 OK and 1 refused make 4 calls, 1 failed.
    EXPECT_NE(
        json.find("\"PROCESS\":{\"calls\":4,\"failed\":1,\"by_status\":{\"OK\":3,\"TENSOR_REFUSED\":1}}"),
        std::string::npos)
        << json;
    EXPECT_NE(json.find("\"tensors_mapped\":6,\"tensor_bytes_mapped\":900"), std::string::npos) << json;
}

TEST_F(ServerStatsTest, ReadingDoesNotWaitForACommandInProgress) {
    RawReply init = SendInit(client_, 0);
    uint64_t id = 0;
    ASSERT_TRUE(ReadReplyId(init, id));
    // A PROCESS that holds its connection for 2 s, sent without waiting for its reply.
    std::thread slow([&] { EXPECT_EQ(Process(id, {{"sleepMs", "2000"}}, true).status, 0); });
    // Gives the thread time to get its PROCESS to the server, so that the read really happens
    // while the command sleeps.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto start = std::chrono::steady_clock::now();
    const std::string record = ReadRecord(statPath_);
    const auto took = std::chrono::steady_clock::now() - start;
    // The join comes before the checks. It also hands client_ back to this thread, which uses it
    // again below; two threads must not use the connection at once.
    slow.join();
    EXPECT_FALSE(record.empty());
    // The limit lies well below the 2 s sleep, so a read that waited for the command would exceed
    // it, while a slow machine still has room.
    EXPECT_LT(took, std::chrono::milliseconds(1000));
    // A reader that never reads holds nothing up either.
    UniqueFd idle(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The address is zeroed and the copy stops one byte short, so the path stays terminated.
    std::strncpy(addr.sun_path, statPath_.c_str(), sizeof(addr.sun_path) - 1);
    ASSERT_EQ(connect(idle.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    EXPECT_FALSE(ReadRecord(statPath_).empty());
    EXPECT_EQ(Process(id, {}, true).status, 0);
}

TEST_F(ServerStatsTest, OnlyTheOwnerMayRead) {
    struct stat st {};
    ASSERT_EQ(stat(statPath_.c_str(), &st), 0);
    // Checked before the skip below, so the file mode is verified even without root.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to read as another uid";
    }
    // What nobody runs must be reachable by nobody, wherever the build tree is: the tool and the
    // libraries it loads (an instrumented build links some of the build's own).
    StagedTree copy;
    const std::string tool = copy.AddProgram(AIENGINE_STAT_PATH);
    ASSERT_TRUE(copy.Ok() && !tool.empty() && copy.AddLibraries(BUILD_LIB_DIR));
    // env, its entries, then the tool: the copy's libraries and sanitizer suppressions.
    std::vector<std::string> command = {"env"};
    for (const std::string& entry : copy.ChildEnv()) {
        command.push_back(entry);
    }
    command.insert(command.end(), {tool, "--runtime-dir", runtimeDir_});
    // A local copy, so that the lambdas capture the path and not the fixture.
    const std::string path = statPath_;
    EXPECT_TRUE(AsNobody([&path, &command] {
        int error = 0;
        std::string out;
        // Connecting to a Unix socket needs write permission on its file, so mode 0600 must give
        // EACCES to another user.
        if (!ReadRecord(path, &error).empty() || error != EACCES) {
            return false;
        }
        // An emulator in the build tree may be out of nobody's reach; the tool is checked natively.
        return VUNA_TEST_EMULATED ||
               (RunTool(command, out) == 1 && out.find("Permission denied") != std::string::npos);
    }));
    // Past the file mode, the peer check still refuses: the connection closes without a record.
    ASSERT_EQ(chmod(statPath_.c_str(), 0666), 0);
    EXPECT_TRUE(AsNobody([&path] {
        int error = 0;
        // No error and no data: the connection was made and then closed by the server.
        return ReadRecord(path, &error).empty() && error == 0;
    }));
    EXPECT_FALSE(ReadRecord(statPath_).empty());  // root still is
}

// aiengine_stat against a stand-in server that answers each case's record: only a whole record in
// the format it knows is printed; anything else is an error, not a partial table.
TEST(AiengineStatTest, RecordsOutsideTheFormatAreRefused) {
    const struct {
        const char* name;
        std::string record;
        int status;
        const char* shows = "";  // a part of the JSON printed
    } cases[] = {
        {"minimal", "aiengine-stat 2\nuptime_ms 5\nend\n", 0},
        {"one type", "aiengine-stat 2\ntype x\nresult PROCESS 11 2\nlatency 2 10 6 5 6 6\nend\n", 0},
        {"other version", "aiengine-stat 9\nend\n", 1},
        {"no end", "aiengine-stat 2\nuptime_ms 5\n", 1},
        {"result before any type", "aiengine-stat 2\nresult INIT 0 1\nend\n", 1},
        {"status out of range", "aiengine-stat 2\ntype x\nresult INIT 16 1\nend\n", 1},
        {"unknown command", "aiengine-stat 2\ntype x\nresult START 0 1\nend\n", 1},
        {"short latency", "aiengine-stat 2\ntype x\nlatency 1 2 3\nend\n", 1},
        {"extra field", "aiengine-stat 2\ntype x\ntensors 1 2 3\nend\n", 1},
        {"negative count", "aiengine-stat 2\ntype x\ntensors -1 2\nend\n", 1},
        {"largest count", "aiengine-stat 2\ntype x\ntensors 18446744073709551615 2\nend\n", 0},
        {"count past 64 bits", "aiengine-stat 2\ntype x\ntensors 18446744073709551616 2\nend\n", 1},
        {"unknown line", "aiengine-stat 2\nhello\nend\n", 1},
        {"workers", "aiengine-stat 2\nworker 12 1000 2 4096\nended signal 3\nlast_ended 11 0 signal 9\nend\n",
         0},
        {"worker short", "aiengine-stat 2\nworker 12 1000 2\nend\n", 1},
        {"ended, not a word", "aiengine-stat 2\nended Sig-nal 3\nend\n", 1},
        {"last ended, extra field", "aiengine-stat 2\nlast_ended 11 0 signal 9 1\nend\n", 1},
        // A server of another build may send any name: it is escaped, never written raw.
        {"name to escape", "aiengine-stat 2\ntype a\"b\\c\x01\nend\n", 0, "\"type\":\"a\\\"b\\\\c\\u0001\""},
    };
    TempDir dir;
    const std::string path = dir.Path() + "/" + aiengine::STAT_SOCKET_NAME;
    UniqueFd listener(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    ASSERT_EQ(bind(listener.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    // Listening before the tool starts lets its connection queue, so it does not matter whether
    // the thread reaches accept first.
    ASSERT_EQ(listen(listener.Get(), 4), 0);
    FdLeakCheck leaks;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Answers one connection per case. One send is one whole message on this socket type, and
        // peer closes on return, which ends the stream for the tool. MSG_NOSIGNAL turns a tool
        // that has already gone into a failed send instead of a signal that kills the test.
        std::thread answer([&listener, &c] {
            UniqueFd peer(accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
            ASSERT_TRUE(peer.Valid());
            ASSERT_EQ(send(peer.Get(), c.record.data(), c.record.size(), MSG_NOSIGNAL),
                      static_cast<ssize_t>(c.record.size()));
        });
        std::string out;
        EXPECT_EQ(RunTool({AIENGINE_STAT_PATH, "--json", "--runtime-dir", dir.Path()}, out), c.status) << out;
        // The thread refers to this case and to the listener, so it must finish before the next
        // round.
        answer.join();
        if (c.status == 0) {
            // The JSON starts with the uptime even when the record gave none.
            EXPECT_EQ(out.rfind("{\"uptime_ms\":", 0), 0u) << out;
            // Cases without a part to look for leave it empty, and an empty string is found in any
            // output.
            EXPECT_NE(out.find(c.shows), std::string::npos) << out;
        } else {
            EXPECT_NE(out.find("not in a format this tool reads"), std::string::npos) << out;
        }
    }
}

}  // namespace
}  // namespace vuna::test
