// The engine client driven through the dlopen'ed client copy and the fake transport: the bytes of
// every command, the service-id state table, Process with tensors, RegisterListener, and that no
// descriptor outlives a command.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <tuple>

#include "fake_road.h"
#include "fd_count.h"
#include "log_capture.h"
#include "recording_listener.h"

namespace vuna::test {
namespace {

const std::vector<std::string> NO_REPLY;

// Drives a client through its public interface while scripting and inspecting the fake transport
// underneath it. Both are loaded from the same directory, so the control table acts on the
// instance that the client calls.
class EngineClientRoad : public ::testing::Test {
protected:
    void SetUp() override {
        fake_ = OpenFake(VUNA_FAKE_ROOT);
        ASSERT_NE(fake_, nullptr);
        fake_->reset();
        create_ = LoadClient(VUNA_FAKE_ROOT);
        ASSERT_NE(create_, nullptr);
        // Created last, once both libraries are loaded, so that descriptors opened by loading
        // belong to the starting state.
        fds_ = std::make_unique<FdLeakCheck>();
    }
    void TearDown() override {
        // Ends the check after the test body has returned, when its local clients and tensors are
        // gone.
        fds_.reset();
        // The fake still holds registered listeners; they must not outlive the test.
        fake_->reset();
    }

    std::shared_ptr<IEngineService> NewClient(const std::string& type = "face",
                                              const std::string& path = "/e.so") {
        std::shared_ptr<IEngineService> client;
        create_(type, path, client);
        // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value.
        EXPECT_NE(client, nullptr);
        return client;
    }
    // A client that obtained `id` from its first Init; the fake's records are cleared afterwards.
    // Queues one Execute answer: `result` with one reply file per entry of `replies`, the first of
    // whose handles claims `claimedExtra` bytes more than the file holds.
    void QueueReplies(int32_t result, const std::vector<std::string>& replies, uint32_t claimedExtra) {
        std::vector<FakeReplyFile> files;
        for (const std::string& reply : replies) {
            // The entries point into the strings of replies. That is enough, since queueExecute
            // copies the bytes before it returns.
            files.push_back({reinterpret_cast<const uint8_t*>(reply.data()),
                             static_cast<uint32_t>(reply.size()), static_cast<uint32_t>(reply.size())});
        }
        if (!files.empty()) {
            // Only the claim grows, not the file: with 64 extra, a 16-byte reply is announced as
            // 80 bytes.
            files[0].handleSize += claimedExtra;
        }
        fake_->queueExecute(result, files.data(), static_cast<uint32_t>(files.size()));
    }
    std::shared_ptr<IEngineService> ClientWithId(uint64_t id) {
        std::shared_ptr<IEngineService> client = NewClient();
        // Has to be queued before Init, which takes the answer during its one Execute.
        QueueServiceId(fake_, id);
        EXPECT_EQ(client->Init(Context{}), 0);
        // Index 0 in a test therefore means the first command after this Init, and the create and
        // destroy counts start from zero again.
        fake_->reset();
        return client;
    }
    // The "serviceId" item the next Init sends, which shows the id the client holds. The reply is
    // scripted hostile (two handles): a client with an id must not read it.
    std::string IdSentByNextInit(IEngineService& client) {
        // Taken before the call, because the new record will get exactly this index.
        const uint32_t index = fake_->executeCount();
        QueueAnswer(fake_, 0, {ItemBuffer({U64Bytes(77)}), ItemBuffer({U64Bytes(78)})});
        // The result is ignored: a client without an id fails on the two handles, yet its request
        // has already been recorded. Since that reply is not adopted, the probe leaves the id as
        // it was.
        client.Init(Context{});
        const std::vector<std::string> items = RequestItems(fake_, index);
        return items.empty() ? std::string() : items[0];
    }
    FakeHandleRecord HandleAt(uint32_t execute, uint32_t handle) {
        FakeHandleRecord record{};
        // If the record does not exist, the test fails here and goes on with an all-zero record.
        EXPECT_EQ(fake_->handle(execute, handle, &record), 0);
        return record;
    }
    void ExpectRepliesClosed(uint32_t execute) {
        // replyFd returns -1 past the last reply, which ends the loop; an Execute without replies
        // passes with nothing to check.
        for (uint32_t i = 0; fake_->replyFd(execute, i) >= 0; ++i) {
            EXPECT_FALSE(FdIsOpen(fake_->replyFd(execute, i))) << "reply " << i << " of Execute " << execute;
        }
    }

    const FakeTransportControl* fake_ = nullptr;
    CreateEngineClientFunc* create_ = nullptr;
    std::unique_ptr<FdLeakCheck> fds_;
};

// ---- Init ----

TEST_F(EngineClientRoad, InitSendsItsFourItemsAndAdoptsTheId) {
    auto client = NewClient("face_detect", "/vendor/lib/engine.so");
    LogCapture log;
    QueueServiceId(fake_, 5);
    // The entries are given out of order and expected sorted by key (a, ab, b), so the bytes do
    // not depend on the order of insertion.
    EXPECT_EQ(client->Init(Context{{"b", "2"}, {"a", "1"}, {"ab", "3"}}), 0);
    EXPECT_TRUE(log.Contains("Init success"));

    const FakeExecuteRecord record = ExecuteAt(fake_, 0);
    EXPECT_EQ(record.flags, 0);
    EXPECT_EQ(record.clientCode, 123);
    EXPECT_EQ(record.command, 1000);
    EXPECT_EQ(record.inputCount, 1u);
    EXPECT_EQ(record.outputsAtCall, 0u);
    // The leading zero id tells the service that this client has none yet.
    const std::vector<std::string> items{U64Bytes(0), "face_detect", "/vendor/lib/engine.so",
                                         ContextBytes({{"a", "1"}, {"ab", "3"}, {"b", "2"}})};
    EXPECT_EQ(RequestItems(fake_, 0), items);
    // The decoded items give a readable failure, while the byte comparison also covers the lengths
    // and the tail.
    EXPECT_EQ(RequestBytes(fake_, 0), ItemBuffer(items));
    const FakeHandleRecord file = HandleAt(0, 0);
    EXPECT_TRUE(file.closeOnExec);
    EXPECT_EQ(file.size, ItemBuffer(items).size());
    // The handle must claim exactly what the file holds, with neither slack nor a cut end.
    EXPECT_EQ(file.fileSize, file.size);
    ExpectRepliesClosed(0);

    // The id is known now: it is sent, and the (hostile) reply is not read.
    log.Clear();
    EXPECT_EQ(IdSentByNextInit(*client), U64Bytes(5));
    EXPECT_EQ(log.Messages(), std::vector<std::string>{"Init success"});
    ExpectRepliesClosed(1);
}

TEST_F(EngineClientRoad, EmptyStringsTravelAsEmptyItems) {
    auto client = NewClient("", "");
    QueueServiceId(fake_, 1);
    EXPECT_EQ(client->Init(Context{}), 0);
    // An empty string keeps its place as an item of length 0, so later items do not shift. An
    // empty context is not an empty item: it is a four-byte entry count of 0.
    EXPECT_EQ(RequestItems(fake_, 0), (std::vector<std::string>{U64Bytes(0), "", "", U32Bytes(0)}));
}

// One scripted reply to the first Init and its three effects: the returned code, the log lines in
// order, and the id the client holds afterwards. The last is separate because a failed Init can
// still leave an id behind.
struct InitReplyCase {
    const char* name;
    int32_t executeResult;
    std::vector<std::string> replies;
    uint32_t claimedExtra;  // added to the first reply handle's size (a handle longer than its file)
    int expectedResult;
    std::vector<std::string> expectedLines;
    uint64_t idAfterwards;
};
void PrintTo(const InitReplyCase& c, std::ostream* os) {
    *os << c.name;
}

// Inherits the fixture's helpers and adds the case as the test parameter.
class InitReply : public EngineClientRoad, public ::testing::WithParamInterface<InitReplyCase> {};

TEST_P(InitReply, ResultLinesAndIdState) {
    const InitReplyCase& c = GetParam();
    auto client = NewClient();
    QueueReplies(c.executeResult, c.replies, c.claimedExtra);
    LogCapture log;
    EXPECT_EQ(client->Init(Context{}), c.expectedResult);
    EXPECT_EQ(log.Messages(), c.expectedLines);
    ExpectRepliesClosed(0);
    // Reads the id through a second Init, since the client does not expose it. The ids 77 and 78
    // in that reply match no expected value, so adopting one would show.
    EXPECT_EQ(IdSentByNextInit(*client), U64Bytes(c.idAfterwards));
}

// 16 bytes: a length word of 8, the eight bytes of the id, and the tail word.
const std::string ID9 = ItemBuffer({U64Bytes(9)});
// Keeps the first 12 bytes of ID9 and changes only the tail. It must stay below ID9, because
// objects in one source file are initialised in order.
const std::string BAD_TAIL = ID9.substr(0, ID9.size() - 4) + U32Bytes(654321);

// The cases differ in where the reply is refused: by the number of handles, by an item of 4 bytes
// where 8 are expected, by a claim of 80 bytes over a 16-byte file, or at the tail. IdZero
// succeeds, yet 0 is the same as having no id. In ExecuteFails the reply is intact but stays
// unread, so its 9 is not adopted.
INSTANTIATE_TEST_SUITE_P(
    Cases, InitReply,
    ::testing::Values(
        InitReplyCase{"TwoHandles", 0, {ID9, ID9}, 0, 1, {"size not match", "ExtractServiceId failed"}, 0},
        InitReplyCase{"NoHandle", 0, {}, 0, 1, {"size not match", "ExtractServiceId failed"}, 0},
        InitReplyCase{"FourByteId",
                      0,
                      {ItemBuffer({U32Bytes(9)})},
                      0,
                      1,
                      {"serialize to buffer failed, serviceId:item size not match",
                       "DeserializeFromHandle failed", "ExtractServiceId failed"},
                      0},
        InitReplyCase{"HandleLongerThanFile",
                      0,
                      {ID9},
                      64,
                      1,
                      {"bad handle parameters", "DeserializeFromHandle failed", "ExtractServiceId failed"},
                      0},
        InitReplyCase{"IdZero", 0, {ItemBuffer({U64Bytes(0)})}, 0, 0, {"Init success"}, 0},
        // The id is copied before the tail is checked: it sticks although Init fails.
        InitReplyCase{"IntactIdBadTail",
                      0,
                      {BAD_TAIL},
                      0,
                      1,
                      {"serialize to buffer failed, tail magic number error", "DeserializeFromHandle failed",
                       "ExtractServiceId failed"},
                      9},
        InitReplyCase{"ExecuteFails", 7, {ID9}, 0, 7, {"INIT command execute failed"}, 0}),
    [](const ::testing::TestParamInfo<InitReplyCase>& info) { return std::string(info.param.name); });

// ---- Deinit, destruction, the state table ----

TEST_F(EngineClientRoad, DeinitWithoutIdSendsNothing) {
    auto client = NewClient();
    LogCapture log;
    // Succeeds without a log line, since there is nothing to end on the service side.
    EXPECT_EQ(client->Deinit(), 0);
    EXPECT_TRUE(log.Lines().empty());
    client.reset();
    EXPECT_EQ(fake_->executeCount(), 0u) << "no RELEASE for a client that never had an id";
}

TEST_F(EngineClientRoad, DeinitKeepsTheIdAndReleaseIsSentOnceOnDestruction) {
    auto client = ClientWithId(9);
    LogCapture log;
    // No answer is queued for the first two calls, so they get the fake's default result 0.
    EXPECT_EQ(client->Deinit(), 0);
    EXPECT_EQ(client->Deinit(), 0);
    // A failing Execute still hands out a reply descriptor, which the client has to close on the
    // error path too.
    QueueAnswer(fake_, 7, {ID9});
    EXPECT_EQ(client->Deinit(), 7);
    EXPECT_EQ(log.Messages(), (std::vector<std::string>{"Deinit success", "Deinit success",
                                                        "DEINIT command execute failed"}));
    ExpectRepliesClosed(2);

    Context out;
    QueueAnswer(fake_, 0, {ItemBuffer({ContextBytes({})})});
    EXPECT_EQ(client->Process(Context{}, {}, {}, out), 0) << "the id survives Deinit";
    client.reset();
    // Three Deinits, one Process, then the release sent by the destructor. A Deinit that dropped
    // the id would stop both of the last two.
    EXPECT_EQ(Commands(fake_), (std::vector<int32_t>{1002, 1002, 1002, 1001, 1004}));
    // Index 3 is left out because Process packs the tensor counts into the same item as the id.
    for (uint32_t i : {0u, 1u, 2u, 4u}) {
        EXPECT_EQ(RequestItems(fake_, i), std::vector<std::string>{U64Bytes(9)}) << i;
        EXPECT_EQ(ExecuteAt(fake_, i).clientCode, 123);
        EXPECT_EQ(ExecuteAt(fake_, i).flags, 0);
    }
}

TEST_F(EngineClientRoad, FailedReleaseIsOnlyLogged) {
    auto client = ClientWithId(3);
    QueueAnswer(fake_, 7, {ID9});
    LogCapture log;
    // Drops the last owner, so the destructor runs here, inside the log capture. It can return no
    // error, which leaves the log as the only trace of the failure.
    client.reset();
    ASSERT_EQ(Commands(fake_), std::vector<int32_t>{1004});
    ExpectRepliesClosed(0);
    const std::vector<LogLine> lines = log.Lines();
    // Only the first line is pinned; further lines may follow it.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].level, 3);
    EXPECT_EQ(LogCapture::MessageOf(lines[0].line), "command execute failed");
    EXPECT_EQ(lines[0].line.rfind("engine_client.cpp ~EngineClient(", 0), 0u) << lines[0].line;
}

TEST_F(EngineClientRoad, CreatingIntoAnOccupiedPointerReleasesTheOldClient) {
    std::shared_ptr<IEngineService> client = ClientWithId(4);
    // The factory replaces what the pointer held. The old client loses its last owner and sends
    // its release, while making the new one sends no command.
    create_("other", "/o.so", client);
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(Commands(fake_), std::vector<int32_t>{1004});
    // The count started from zero in ClientWithId, so this one belongs to the old client's
    // request.
    EXPECT_EQ(fake_->destroyCount(), 1u);
    EXPECT_EQ(IdSentByNextInit(*client), U64Bytes(0)) << "the new client starts without an id";
}

// ---- Process ----

TEST_F(EngineClientRoad, ProcessWithoutIdSendsNothing) {
    auto client = NewClient();
    auto tensor = std::make_shared<MemfdTensor>(64);
    // Taken after the tensor exists, so the comparison covers just the descriptors that Process
    // might open.
    const std::set<int> before = OpenFds();
    LogCapture log;
    Context out;
    EXPECT_EQ(client->Process(Context{{"k", "v"}}, {tensor}, {}, out), 1);
    EXPECT_EQ(log.Messages(), std::vector<std::string>{"Process failed, illegal serviceId[0]"});
    EXPECT_EQ(OpenFds(), before);
    EXPECT_EQ(fake_->executeCount(), 0u);
}

TEST_F(EngineClientRoad, ProcessSendsItemsThenDuplicatesOfInputsAndOutputs) {
    // Eight different bytes, so a truncated or reordered id could not go unnoticed.
    auto client = ClientWithId(0x1122334455667788ull);
    auto in0 = std::make_shared<MemfdTensor>(100);
    auto in1 = std::make_shared<MemfdTensor>(200);
    auto out0 = std::make_shared<MemfdTensor>(300);
    QueueAnswer(fake_, 0, {ItemBuffer({ContextBytes({{"k", "new"}, {"z", ""}})})});
    // The reply is merged into this context: k is overwritten, x is kept because the reply does
    // not name it, and z is added with an empty value.
    Context output{{"k", "old"}, {"x", "keep"}};
    LogCapture log;

    EXPECT_EQ(client->Process(Context{{"in", "put"}}, {in0, in1}, {out0}, output), 0);
    EXPECT_EQ(log.Messages(), std::vector<std::string>{"Process success"});
    EXPECT_EQ(output, (Context{{"k", "new"}, {"x", "keep"}, {"z", ""}}));

    const FakeExecuteRecord record = ExecuteAt(fake_, 0);
    EXPECT_EQ(record.command, 1001);
    EXPECT_EQ(record.clientCode, 123);
    EXPECT_EQ(record.flags, 0);
    // The request file, two inputs and one output.
    ASSERT_EQ(record.inputCount, 4u);
    // The id and both counts share one item of 8 + 4 + 4 = 16 bytes; the context follows as an
    // item of its own.
    const std::vector<std::string> items{U64Bytes(0x1122334455667788ull) + U32Bytes(2) + U32Bytes(1),
                                         ContextBytes({{"in", "put"}})};
    EXPECT_EQ(RequestItems(fake_, 0), items);
    EXPECT_EQ(RequestBytes(fake_, 0), ItemBuffer(items));
    const MemfdTensor* tensors[] = {in0.get(), in1.get(), out0.get()};
    for (uint32_t i = 0; i < 3; ++i) {
        // Handle 0 is the request file, so tensor i is found at i + 1, inputs before outputs.
        const FakeHandleRecord handle = HandleAt(0, i + 1);
        struct stat st {};
        ASSERT_EQ(fstat(tensors[i]->Fd(), &st), 0);
        EXPECT_NE(handle.fd, tensors[i]->Fd()) << "a duplicate, not the tensor's own descriptor";
        // The same inode under another descriptor number shows a duplicate of the same memory, not
        // a copy of its contents.
        EXPECT_EQ(handle.inode, st.st_ino) << i;
        EXPECT_EQ(handle.size, tensors[i]->Size()) << i;
        EXPECT_TRUE(handle.closeOnExec) << i;
        EXPECT_TRUE(FdIsOpen(tensors[i]->Fd())) << "the tensor keeps its own descriptor";
    }
    ExpectRepliesClosed(0);
}

struct TensorListCase {
    const char* name;
    std::vector<int32_t> inputs;  // per entry: -1 no object, 0 a tensor, other: GetHandle fails with it
    std::vector<int32_t> outputs;
    std::vector<uint32_t> sentSizes;  // sizes of the tensor handles that reach the transport
};
void PrintTo(const TensorListCase& c, std::ostream* os) {
    *os << c.name;
}

class ProcessTensorLists : public EngineClientRoad, public ::testing::WithParamInterface<TensorListCase> {};

std::vector<std::shared_ptr<ITensor>> MakeTensors(const std::vector<int32_t>& kinds, uint32_t baseSize) {
    std::vector<std::shared_ptr<ITensor>> tensors;
    for (size_t i = 0; i < kinds.size(); ++i) {
        // Every tensor gets its own size, counting up from the base, so a size seen at the
        // transport names the entry it came from: 10 and 11 for inputs, 20 and 21 for outputs.
        tensors.push_back(kinds[i] < 0 ? nullptr : std::make_shared<MemfdTensor>(baseSize + i, kinds[i]));
    }
    return tensors;
}

TEST_P(ProcessTensorLists, ListsStopAtTheFirstUnusableEntry) {
    const TensorListCase& c = GetParam();
    auto client = ClientWithId(2);
    const auto inputs = MakeTensors(c.inputs, 10);
    const auto outputs = MakeTensors(c.outputs, 20);
    QueueAnswer(fake_, 0, {ItemBuffer({ContextBytes({})})});
    Context out;
    // An unusable entry is not an error: Process sends what came before it and succeeds.
    EXPECT_EQ(client->Process(Context{}, inputs, outputs, out), 0);
    const FakeExecuteRecord record = ExecuteAt(fake_, 0);
    ASSERT_EQ(record.inputCount, 1 + c.sentSizes.size());
    for (uint32_t i = 0; i < c.sentSizes.size(); ++i) {
        EXPECT_EQ(HandleAt(0, i + 1).size, c.sentSizes[i]) << i;
    }
    // The counts are those of the full lists, not of the handles sent. For SecondInputEmpty the
    // item says 3 inputs and 1 output although two tensor handles travel.
    const std::string fixed = U64Bytes(2) + U32Bytes(static_cast<uint32_t>(c.inputs.size())) +
                              U32Bytes(static_cast<uint32_t>(c.outputs.size()));
    EXPECT_EQ(RequestItems(fake_, 0), (std::vector<std::string>{fixed, U32Bytes(0)}));
}

// Each list is cut on its own. In SecondInputWithoutHandle the second input fails, so 10 is the
// only input sent and the usable third one is dropped too, but both outputs (20 and 21) still
// follow.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProcessTensorLists,
    ::testing::Values(TensorListCase{"Empty", {}, {}, {}},
                      TensorListCase{"SecondInputEmpty", {0, -1, 0}, {0}, {10, 20}},
                      TensorListCase{"SecondInputWithoutHandle", {0, 5, 0}, {0, 0}, {10, 20, 21}},
                      TensorListCase{"FirstOutputEmpty", {0}, {-1, 0}, {10}}),
    [](const ::testing::TestParamInfo<TensorListCase>& info) { return std::string(info.param.name); });

// One scripted reply to Process with its returned code, log lines and merged output. The output
// matters for failures as well, since entries decoded before an error remain in it.
struct ProcessReplyCase {
    const char* name;
    int32_t executeResult;
    std::vector<std::string> replies;
    uint32_t claimedExtra;
    int expectedResult;
    std::vector<std::string> expectedLines;
    Context outputAfterwards;  // starting from {k: old, x: keep}
};
void PrintTo(const ProcessReplyCase& c, std::ostream* os) {
    *os << c.name;
}

class ProcessReply : public EngineClientRoad, public ::testing::WithParamInterface<ProcessReplyCase> {};

TEST_P(ProcessReply, ResultLinesAndOutputContext) {
    const ProcessReplyCase& c = GetParam();
    auto client = ClientWithId(6);
    // The same tensor serves as input and output; its own descriptor must still be open after the
    // duplicates made for the call are gone.
    auto tensor = std::make_shared<MemfdTensor>(32);
    QueueReplies(c.executeResult, c.replies, c.claimedExtra);
    Context output{{"k", "old"}, {"x", "keep"}};
    LogCapture log;
    EXPECT_EQ(client->Process(Context{}, {tensor}, {tensor}, output), c.expectedResult);
    EXPECT_EQ(log.Messages(), c.expectedLines);
    EXPECT_EQ(output, c.outputAfterwards);
    ExpectRepliesClosed(0);
    EXPECT_TRUE(FdIsOpen(tensor->Fd()));
}

const Context UNCHANGED{{"k", "old"}, {"x", "keep"}};
// The text appears twice because the extracting function logs it and Process logs it again when
// that function fails.
const std::vector<std::string> NOT_ONE{"ExtractContextValue failed", "ExtractContextValue failed"};

std::string HostileCount() {
    // Announces three entries but holds one: the first is merged before the decoding fails.
    std::string context = ContextBytes({{"k", "new"}});
    // The first four bytes of a context are its entry count, here raised from 1 to 3. The item's
    // own length still fits, so the item layer accepts it and the context decoder runs out of
    // data.
    context.replace(0, 4, U32Bytes(3));
    return ItemBuffer({context});
}

std::string HugeItemLength() {
    std::string reply = ItemBuffer({ContextBytes({{"k", "new"}})});
    // Overwrites the length of the first item. A 32-bit sum with 16 or more would wrap to a small
    // number and look acceptable, so this checks that the client's bounds test does not wrap.
    reply.replace(0, 4, U32Bytes(0xFFFFFFF0u));
    return reply;
}

// The two broken buffers differ in what reaches the caller. CountBeyondEntries fails inside the
// context, after k was already replaced, while ItemLengthPastTheFile fails before the context is
// decoded and leaves the output alone. A claim of 4096 extra bytes is refused at the handle.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProcessReply,
    ::testing::Values(
        ProcessReplyCase{
            "EmptyContext", 0, {ItemBuffer({U32Bytes(0)})}, 0, 0, {"Process success"}, UNCHANGED},
        ProcessReplyCase{"NoHandle", 0, {}, 0, 1, NOT_ONE, UNCHANGED},
        ProcessReplyCase{"TwoHandles",
                         0,
                         {ItemBuffer({U32Bytes(0)}), ItemBuffer({U32Bytes(0)})},
                         0,
                         1,
                         NOT_ONE,
                         UNCHANGED},
        ProcessReplyCase{"ExecuteFails",
                         7,
                         {ItemBuffer({U32Bytes(0)})},
                         0,
                         7,
                         {"PROCESS command execute failed"},
                         UNCHANGED},
        ProcessReplyCase{"CountBeyondEntries",
                         0,
                         {HostileCount()},
                         0,
                         1,
                         {"serialize to buffer failed, outPara:setDestFunc failed",
                          "failed: DeserializeFromHandle failed", "ExtractContextValue failed"},
                         Context{{"k", "new"}, {"x", "keep"}}},
        ProcessReplyCase{"ItemLengthPastTheFile",
                         0,
                         {HugeItemLength()},
                         0,
                         1,
                         {"serialize to buffer failed, outPara:sizeSum is larger than bufferSize line72",
                          "failed: DeserializeFromHandle failed", "ExtractContextValue failed"},
                         UNCHANGED},
        ProcessReplyCase{
            "HandleLongerThanFile",
            0,
            {ItemBuffer({U32Bytes(0)})},
            4096,
            1,
            {"bad handle parameters", "failed: DeserializeFromHandle failed", "ExtractContextValue failed"},
            UNCHANGED}),
    [](const ::testing::TestParamInfo<ProcessReplyCase>& info) { return std::string(info.param.name); });

// ---- RegisterListener ----

TEST_F(EngineClientRoad, RegisterListenerSetsTheListenerThenAnnouncesItAndAdoptsTheId) {
    auto client = NewClient("ocr", "/lib/ocr.so");
    auto listener = std::make_shared<RecordingListener>();
    QueueServiceId(fake_, 9);
    LogCapture log;
    EXPECT_EQ(client->RegisterListener(listener), 0);
    // The order matters: the listener is set on the transport before the service hears of it.
    EXPECT_EQ(log.Messages(),
              (std::vector<std::string>{
                  "engine_client RegisterListener start", "SetListener start", "SetListener SUCCESS",
                  "engine_client SetListener SUCCESS",
                  "engine_client RegisterListener Execute ENGINE_SERVICE_REGISTER_LISTENER start",
                  "engine_client RegisterListener Execute ENGINE_SERVICE_REGISTER_LISTENER "
                  "SUCCESS"}));
    for (const LogLine& line : log.Lines()) {
        EXPECT_EQ(line.level, 1);
        EXPECT_EQ(line.tag, "ENGINE");
    }
    FakeSetListenerRecord set{};
    ASSERT_EQ(fake_->setListener(0, &set), 0);
    EXPECT_EQ(set.clientCode, 123);
    EXPECT_EQ(set.handleCount, 0u);
    EXPECT_EQ(set.listener, listener.get());
    // One reference is the test's and one the fake's; a copy kept by the client would make it 3.
    EXPECT_EQ(fake_->listenerUseCount(0), 2) << "the transport keeps the listener";

    const FakeExecuteRecord record = ExecuteAt(fake_, 0);
    EXPECT_EQ(record.command, 1003);
    EXPECT_EQ(record.clientCode, 123);
    EXPECT_EQ(record.flags, 0);
    // The same start as an Init request, but without a context item.
    const std::vector<std::string> items{U64Bytes(0), "ocr", "/lib/ocr.so"};
    EXPECT_EQ(RequestBytes(fake_, 0), ItemBuffer(items));
    ExpectRepliesClosed(0);

    // This probe is Execute 1 and the Process below is Execute 2, which makes the second
    // registration Execute 3.
    EXPECT_EQ(IdSentByNextInit(*client), U64Bytes(9));
    QueueAnswer(fake_, 0, {ItemBuffer({U32Bytes(0)})});
    Context out;
    EXPECT_EQ(client->Process(Context{}, {}, {}, out), 0) << "the id from the registration allows Process";
    // With an id, a second registration sends it and leaves a hostile reply unread.
    QueueAnswer(fake_, 0, {ID9, ID9});
    EXPECT_EQ(client->RegisterListener(listener), 0);
    EXPECT_EQ(RequestItems(fake_, 3), (std::vector<std::string>{U64Bytes(9), "ocr", "/lib/ocr.so"}));
    EXPECT_EQ(fake_->setListenerCount(), 2u);
    ExpectRepliesClosed(3);
}

TEST_F(EngineClientRoad, RegisterListenerFailures) {
    auto client = NewClient();
    auto listener = std::make_shared<RecordingListener>();
    LogCapture log;

    // The reply holds a usable id, but after a failed command it must stay unread; the last check
    // of the test depends on that.
    QueueAnswer(fake_, 7, {ID9});
    EXPECT_EQ(client->RegisterListener(listener), 7);
    EXPECT_EQ(log.Messages().back(), "engine_client Execute ENGINE_SERVICE_REGISTER_LISTENER FAILURE");
    EXPECT_EQ(fake_->listenerUseCount(0), 2) << "the listener stays set although the command failed";
    ExpectRepliesClosed(0);

    log.Clear();
    // The command succeeds here but its id has 4 bytes where 8 are expected, so the failure comes
    // from reading the reply.
    QueueAnswer(fake_, 0, {ItemBuffer({U32Bytes(9)})});
    EXPECT_EQ(client->RegisterListener(nullptr), 1);
    EXPECT_EQ(log.Messages().back(), "ExtractServiceId failed");
    FakeSetListenerRecord set{};
    ASSERT_EQ(fake_->setListener(1, &set), 0);
    EXPECT_EQ(set.listener, nullptr) << "an empty listener is passed on as it is";
    ExpectRepliesClosed(1);
    // Neither failure gave the client an id.
    EXPECT_EQ(IdSentByNextInit(*client), U64Bytes(0));
}

// ---- log framing ----

TEST_F(EngineClientRoad, LinesNameTheirFileAndFunction) {
    auto client = NewClient();
    LogCapture log;
    // A successful Execute without a reply handle, which makes the first Init fail while it looks
    // for the id.
    QueueAnswer(fake_, 0, {});
    client->Init(Context{});
    QueueServiceId(fake_, 1);
    client->Init(Context{});
    // Again no handle: Process has an id by now, gets past its own check and fails on the missing
    // context.
    QueueAnswer(fake_, 0, {});
    Context out;
    client->Process(Context{}, {}, {}, out);
    // level, function, message
    const std::vector<std::tuple<int, std::string, std::string>> expected{
        {3, "ExtractServiceId", "size not match"},
        {3, "Init", "ExtractServiceId failed"},
        {1, "Init", "Init success"},
        {3, "ExtractContextValue", "ExtractContextValue failed"},
        {3, "Process", "ExtractContextValue failed"},
    };
    const std::vector<LogLine> lines = log.Lines();
    // Stops the test on a mismatch, because the loop indexes both lists together.
    ASSERT_EQ(lines.size(), expected.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        const auto& [level, function, message] = expected[i];
        EXPECT_EQ(lines[i].level, level) << i;
        EXPECT_EQ(lines[i].tag, "ENGINE") << i;
        // "<file> <function>(<line>)::"[CV]::" "<message>""
        const std::string head = "engine_client.cpp " + function + "(";
        const std::string tail = ")::\"[CV]::\" \"" + message + "\"";
        const std::string& line = lines[i].line;
        // Strictly greater, so at least one character remains for the line number between head and
        // tail; the digit check below would accept an empty string.
        ASSERT_GT(line.size(), head.size() + tail.size()) << line;
        EXPECT_EQ(line.substr(0, head.size()), head) << line;
        EXPECT_EQ(line.substr(line.size() - tail.size()), tail) << line;
        const std::string number = line.substr(head.size(), line.size() - head.size() - tail.size());
        EXPECT_EQ(number.find_first_not_of("0123456789"), std::string::npos) << line;
    }
}

// ---- the whole road ----

TEST_F(EngineClientRoad, EveryCommandCarriesFlagsZeroAndClientCode123) {
    {
        // The block ends the client's life before the checks, so its release command is already in
        // the record.
        auto client = NewClient();
        auto tensor = std::make_shared<MemfdTensor>(16);
        QueueServiceId(fake_, 8);
        ASSERT_EQ(client->Init(Context{{"cfg", "1"}}), 0);
        // No answer is queued and so no reply handle arrives. That is enough here, because a
        // client that has an id does not read the reply.
        ASSERT_EQ(client->RegisterListener(std::make_shared<RecordingListener>()), 0);
        // Process reads its reply every time, so it needs a context even when that is empty.
        QueueAnswer(fake_, 0, {ItemBuffer({U32Bytes(0)})});
        Context out;
        ASSERT_EQ(client->Process(Context{}, {tensor}, {tensor}, out), 0);
        ASSERT_EQ(client->Deinit(), 0);
    }
    // Init, registration, Process, Deinit, and the release from the destructor.
    EXPECT_EQ(Commands(fake_), (std::vector<int32_t>{1000, 1003, 1001, 1002, 1004}));
    for (uint32_t i = 0; i < fake_->executeCount(); ++i) {
        EXPECT_EQ(ExecuteAt(fake_, i).flags, 0);
        EXPECT_EQ(ExecuteAt(fake_, i).clientCode, 123);
        EXPECT_EQ(ExecuteAt(fake_, i).outputsAtCall, 0u);
        EXPECT_GE(ExecuteAt(fake_, i).itemCount, 1) << "a well-formed request file";
        ExpectRepliesClosed(i);
    }
    EXPECT_EQ(fake_->destroyCount(), 1u);
    // Destroying the client does not take the listener back from the transport.
    EXPECT_EQ(fake_->unsetListenerCount(), 0u);
}

}  // namespace
}  // namespace vuna::test
