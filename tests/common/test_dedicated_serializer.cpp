/*
 * Checks a codec in two layers: a Context to and from bytes, and a list of items to and from a
 * shared memory file described by an RpcHandle. The layers meet in the callables, where an item's
 * GetSrcFunc or SetDestFunc runs the Context writer or reader on that item's bytes. Expected
 * buffers are assembled by hand from Word, Str and Cat, so the encoder is not judged by its own
 * decoder alone. A handle stands for an open descriptor that someone must close, so the handle
 * tests also watch for leaked descriptors.
 */
#include "dedicated_serializer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "fd_count.h"
#include "log_capture.h"

namespace vuna {
namespace {

using Bytes = std::vector<uint8_t>;
using test::LogCapture;

// The word is copied in host byte order. The tests that spell out bytes, such as 1, 0, 0, 0 for a
// count of 1, therefore hold on a little-endian host.
Bytes Word(uint32_t v) {
    Bytes b(4);
    std::memcpy(b.data(), &v, 4);
    return b;
}

// Gives the characters alone, without length or terminator; the length word has to be added by the
// caller.
Bytes Str(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// The buffer is sized by GetContextItemSize because the writer accepts no other size. EXPECT is
// used since the ASSERT macros return without a value and cannot stand in a function that returns
// Bytes.
Bytes Encode(const Context& c) {
    Bytes out(DedicatedSerializer::GetContextItemSize(c));
    EXPECT_EQ(DedicatedSerializer::WriteContextToBuffer(c, out.data(), out.size()), 0);
    return out;
}

TEST(ContextCodecTest, EncodesInKeyOrderByteForByte) {
    // The count takes 4 bytes, the key 4 + 1 and the value 4 + 2, which makes 15.
    EXPECT_EQ(Encode(Context{{"a", "bc"}}), (Bytes{1, 0, 0, 0, 1, 0, 0, 0, 0x61, 2, 0, 0, 0, 0x62, 0x63}));
    EXPECT_EQ(Encode(Context{}), Bytes(4, 0));
    // Keys are ordered by byte value, not by insertion: "B" (0x42) comes before "a" (0x61), and
    // "a" before its extension "ab". The empty value still occupies a length word of 0.
    EXPECT_EQ(Encode(Context{{"ab", ""}, {"a", "1"}, {"B", "2"}}),
              Cat({Word(3), Word(1), Str("B"), Word(1), Str("2"), Word(1), Str("a"), Word(1), Str("1"),
                   Word(2), Str("ab"), Word(0)}));
    EXPECT_EQ(Encode(Context{{"", "v"}}), Cat({Word(1), Word(0), Word(1), Str("v")}));
}

TEST(ContextCodecTest, RoundTripsBinaryKeysAndValues) {
    Context in;
    // The explicit length of 3 is needed because a string built from the bare literal would end at
    // its first NUL. The 70000-byte value below does not fit a 16-bit length.
    in.Set(std::string("\0k\xff", 3), std::string("\0\0v", 3));
    in.Set("", "");
    in.Set("long", std::string(70000, 'x'));
    Bytes enc = Encode(in);
    Context out;
    ASSERT_EQ(DedicatedSerializer::ReadContextFromBuffer(enc.data(), enc.size(), out), 0);
    EXPECT_EQ(out, in);
}

TEST(ContextCodecTest, WriterNeedsTheExactSize) {
    Context c{{"k", "v"}};
    const uint32_t size = DedicatedSerializer::GetContextItemSize(c);
    // 4 for the count, 4 + 1 for the key and 4 + 1 for the value.
    ASSERT_EQ(size, 14u);
    for (uint32_t wrong : {size - 1, size + 1}) {
        // One spare byte gives the oversized case real room, and the 0xEE fill shows that a
        // refused call wrote nothing.
        Bytes buf(size + 1, 0xEE);
        EXPECT_EQ(DedicatedSerializer::WriteContextToBuffer(c, buf.data(), wrong), -1);
        EXPECT_EQ(buf, Bytes(size + 1, 0xEE));
    }
}

TEST(ContextCodecTest, ReaderMergesIntoTheTarget) {
    Context target{{"k", "old"}, {"x", "keep"}};
    // The count of 3 covers "k" once and "d" twice. The two 0xFF bytes after the third entry are
    // not read as data and do not make the call fail.
    Bytes enc = Cat({Word(3), Word(1), Str("k"), Word(3), Str("new"), Word(1), Str("d"), Word(1), Str("1"),
                     Word(1), Str("d"), Word(1), Str("2"), Bytes{0xFF, 0xFF}});
    ASSERT_EQ(DedicatedSerializer::ReadContextFromBuffer(enc.data(), enc.size(), target), 0);
    EXPECT_EQ(target, (Context{{"k", "new"}, {"x", "keep"}, {"d", "2"}}))
        << "later duplicate wins, others stay";

    Context untouched{{"a", "b"}};
    // A count of 0 succeeds whatever follows it and leaves the target as it was.
    Bytes zeroCount = Cat({Word(0), Bytes{1, 2, 3}});
    EXPECT_EQ(DedicatedSerializer::ReadContextFromBuffer(zeroCount.data(), zeroCount.size(), untouched), 0);
    EXPECT_EQ(untouched, (Context{{"a", "b"}}));
}

TEST(ContextCodecTest, ReaderRefusesTruncatedAndHostileEncodings) {
    struct Case {
        const char* name;
        Bytes buffer;
        Context expected;  // what the target holds afterwards (it starts with {"z": "0"})
    };
    // Entries are stored as they are read, so those completed before the failure remain in the
    // target although the result is -1. In the case near 2^32, the 8 bytes already read plus
    // 0xFFFFFFFE would wrap to 6 in 32 bits and seem to fit the 16-byte buffer. In the huge count
    // case, the two zero words form one valid entry with an empty key and value before the data
    // runs out.
    const std::vector<Case> cases = {
        {"under 4 bytes", Bytes(3), {{"z", "0"}}},
        {"count 2, one complete entry",
         Cat({Word(2), Word(1), Str("a"), Word(1), Str("1"), Word(1), Str("b")}),
         {{"z", "0"}, {"a", "1"}}},
        {"key without its value is dropped", Cat({Word(1), Word(1), Str("a")}), {{"z", "0"}}},
        {"length word cut short", Cat({Word(1), Bytes{1, 0}}), {{"z", "0"}}},
        {"length near 2^32", Cat({Word(1), Word(0xFFFFFFFE), Bytes(8)}), {{"z", "0"}}},
        {"huge count, few bytes", Cat({Word(0xFFFFFFFF), Word(0), Word(0)}), {{"z", "0"}, {"", ""}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Context target{{"z", "0"}};
        // A copy of exactly the case's length lets a memory checker notice a read past the end.
        std::vector<uint8_t> exact(c.buffer);
        EXPECT_EQ(DedicatedSerializer::ReadContextFromBuffer(exact.data(), exact.size(), target), -1);
        EXPECT_EQ(target, c.expected);
    }
}

TEST(ContextCodecTest, AnEmptyReplyItemIsNotAContext) {
    Context out;
    SetDestFunc read = [&out](const uint8_t* src, uint32_t len) {
        return DedicatedSerializer::ReadContextFromBuffer(src, len, out);
    };
    // An item of length 0 lacks even the count word, so the Context reader returns -1 and the item
    // reader turns that into its text. An empty Context is encoded as four zero bytes, not as
    // nothing.
    Bytes buf = Cat({Word(0), Word(ITEM_BUFFER_TAIL_MAGIC)});
    std::vector<DeserializeItem> items = {{"outPara", ITEM_SIZE_ANY, nullptr, &read}};
    EXPECT_EQ(SerializeUtil::DeserializeFromBuffer(items, buf.data(), buf.size()),
              "outPara:setDestFunc failed");
}

// --- handles ---------------------------------------------------------------------------------

Bytes ReadFile(int fd) {
    struct stat st {};
    EXPECT_EQ(fstat(fd, &st), 0);
    // The length comes from the file itself, so a comparison also catches surplus bytes. pread at
    // offset 0 ignores the file position, which stands at the end after a write.
    Bytes out(static_cast<size_t>(st.st_size));
    EXPECT_EQ(pread(fd, out.data(), out.size(), 0), static_cast<ssize_t>(out.size()));
    return out;
}

// The caller owns the returned descriptor and has to close it, directly or through
// CloseRpcHandles.
int MemfdWith(const Bytes& bytes) {
    int fd = memfd_create("test", MFD_CLOEXEC);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    return fd;
}

TEST(SharedMemoryHandleTest, SerializesIntoAnExactlySizedFile) {
    test::FdLeakCheck leaks;
    const uint64_t id = 0x0102030405060708ULL;
    Context cfg{{"a", "bc"}};
    GetSrcFunc writeCfg = [&cfg](uint8_t* dest, uint32_t size) {
        return DedicatedSerializer::WriteContextToBuffer(cfg, dest, size);
    };
    std::vector<SerializeItem> items = {
        {"serviceId", 8, &id, nullptr},
        {"cfgPara", DedicatedSerializer::GetContextItemSize(cfg), nullptr, &writeCfg}};
    std::vector<rpc::RpcHandle> handles(1, rpc::RpcHandle{});
    ASSERT_EQ(DedicatedSerializer::SerializeToHandle(items, handles[0]), 0);
    // Tail word 4, service id 4 + 8, Context 4 + 15: 35 bytes in total.
    EXPECT_EQ(handles[0].size, 4u + 12u + 19u);
    EXPECT_TRUE(fcntl(handles[0].fd, F_GETFD) & FD_CLOEXEC);
    Bytes idBytes(8);
    std::memcpy(idBytes.data(), &id, 8);
    EXPECT_EQ(ReadFile(handles[0].fd),
              Cat({Word(8), idBytes, Word(15), Encode(cfg), Word(ITEM_BUFFER_TAIL_MAGIC)}));
    EXPECT_EQ(test::MappingCount("memfd:ashmem"), 0u) << "no mapping outlives the call";

    uint64_t back = 0;
    Context cfgBack;
    SetDestFunc readCfg = [&cfgBack](const uint8_t* src, uint32_t len) {
        return DedicatedSerializer::ReadContextFromBuffer(src, len, cfgBack);
    };
    std::vector<DeserializeItem> readers = {{"serviceId", 8, &back, nullptr},
                                            {"cfgPara", ITEM_SIZE_ANY, nullptr, &readCfg}};
    // Reading neither closes nor replaces the descriptor; it stays open until CloseRpcHandles is
    // called.
    const rpc::RpcHandle before = handles[0];
    ASSERT_EQ(DedicatedSerializer::DeserializeFromHandle(readers, handles[0]), 0);
    EXPECT_EQ(back, id);
    EXPECT_EQ(cfgBack, cfg);
    EXPECT_EQ(handles[0].fd, before.fd);
    EXPECT_TRUE(test::FdIsOpen(handles[0].fd));
    DedicatedSerializer::CloseRpcHandles(handles);
    EXPECT_TRUE(handles.empty());
}

TEST(SharedMemoryHandleTest, EmptyListGivesAFourByteFile) {
    test::FdLeakCheck leaks;
    std::vector<rpc::RpcHandle> handles(1, rpc::RpcHandle{});
    ASSERT_EQ(DedicatedSerializer::SerializeToHandle({}, handles[0]), 0);
    EXPECT_EQ(handles[0].size, 4u);
    EXPECT_EQ(ReadFile(handles[0].fd), Word(ITEM_BUFFER_TAIL_MAGIC));
    DedicatedSerializer::CloseRpcHandles(handles);
}

TEST(SharedMemoryHandleTest, FailedWriteClosesTheFileAndKeepsTheSize) {
    test::FdLeakCheck leaks;
    LogCapture capture;
    GetSrcFunc failing = [](uint8_t*, uint32_t) { return -1; };
    std::vector<SerializeItem> items = {{"inPara", 4, nullptr, &failing}};
    rpc::RpcHandle handle{};
    EXPECT_EQ(DedicatedSerializer::SerializeToHandle(items, handle), -1);
    EXPECT_EQ(handle.fd, -1);
    // Length word 4, data 4 and tail 4. The size is filled in even though the write failed, so
    // only fd tells that the handle holds no file.
    EXPECT_EQ(handle.size, 12u);
    EXPECT_EQ(capture.Messages(),
              (std::vector<std::string>{"serialize to buffer failed, inPara:getSrcFunc failed"}));
    EXPECT_EQ(capture.Lines()[0].level, 3);
    // Searching backwards from position 0 tests the prefix only; what follows the parenthesis is
    // left open.
    EXPECT_EQ(capture.Lines()[0].line.rfind("dedicated_serializer.cpp SerializeToHandle(", 0), 0u);
}

TEST(SharedMemoryHandleTest, RefusesBadHandlesBeforeMapping) {
    test::FdLeakCheck leaks;
    uint64_t id = 0;
    std::vector<DeserializeItem> items = {{"serviceId", 8, &id, nullptr}};
    // 4 + 8 + 4 = 16 bytes, the size the handles below declare. The eight equal data bytes read as
    // the same number in either byte order.
    Bytes good = Cat({Word(8), Bytes(8, 1), Word(ITEM_BUFFER_TAIL_MAGIC)});
    int fd = MemfdWith(good);
    int shortFd = MemfdWith(Bytes(good.begin(), good.begin() + 10));  // shorter than its handle says
    struct Case {
        const char* name;
        rpc::RpcHandle handle;
        std::string message;
    };
    // Descriptor 0 is refused like a negative one, so a zero-filled handle never counts as valid.
    // The closed descriptor case relies on number 1000 not being open in the test process.
    const std::vector<Case> cases = {
        {"fd 0", {0, 16}, "bad handle parameters"},
        {"negative fd", {-1, 16}, "bad handle parameters"},
        {"size 0", {fd, 0}, "bad handle parameters"},
        {"size beyond the file", {shortFd, 16}, "bad handle parameters"},
        {"closed descriptor", {1000, 16}, "bad handle parameters"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture capture;
        EXPECT_EQ(DedicatedSerializer::DeserializeFromHandle(items, c.handle), -1);
        EXPECT_EQ(capture.Messages(), std::vector<std::string>{c.message});
    }
    EXPECT_EQ(id, 0u);
    {
        // A handle whose file cannot be mapped shared and writable.
        int ro = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
        LogCapture capture;
        // The running executable is longer than 16 bytes, so the parameter check passes and the
        // failure comes from the mapping, with a message of its own.
        EXPECT_EQ(DedicatedSerializer::DeserializeFromHandle(items, rpc::RpcHandle{ro, 16}), -1);
        EXPECT_EQ(capture.Messages(), std::vector<std::string>{"AshmemAllocator::Mmap failed"});
        close(ro);
    }
    {
        // A reply that fails a check keeps its descriptor open for the caller to close.
        Bytes badTail = good;
        // Offset 12 is the first byte of the tail, after the 4-byte length and 8 bytes of data.
        badTail[12] ^= 1;
        int bad = MemfdWith(badTail);
        LogCapture capture;
        EXPECT_EQ(DedicatedSerializer::DeserializeFromHandle(items, rpc::RpcHandle{bad, 16}), -1);
        EXPECT_EQ(capture.Messages(),
                  std::vector<std::string>{"serialize to buffer failed, tail magic number error"});
        EXPECT_TRUE(test::FdIsOpen(bad));
        close(bad);
    }
    // The earlier refusal with size 0 left this descriptor open, so it can still be read with its
    // proper size.
    EXPECT_EQ(DedicatedSerializer::DeserializeFromHandle(items, rpc::RpcHandle{fd, 16}), 0);
    EXPECT_EQ(id, 0x0101010101010101ULL);
    close(fd);
    close(shortFd);
}

TEST(SharedMemoryHandleTest, CloseRpcHandlesClosesEachDescriptorOnce) {
    test::FdLeakCheck leaks;
    std::vector<rpc::RpcHandle> none;
    DedicatedSerializer::CloseRpcHandles(none);
    EXPECT_TRUE(none.empty());

    int a = MemfdWith({1});
    int b = MemfdWith({2});
    // The entry with fd -1 sits in the middle to show that it is skipped and the one after it is
    // still closed.
    std::vector<rpc::RpcHandle> handles = {{a, 1}, {-1, 0}, {b, 1}};
    DedicatedSerializer::CloseRpcHandles(handles);
    EXPECT_TRUE(handles.empty());
    EXPECT_FALSE(test::FdIsOpen(a));
    EXPECT_FALSE(test::FdIsOpen(b));
    int c = MemfdWith({3});  // reuses a closed number: a second close of the emptied list must not touch it
    DedicatedSerializer::CloseRpcHandles(handles);
    EXPECT_TRUE(test::FdIsOpen(c));
    close(c);
}

}  // namespace
}  // namespace vuna
