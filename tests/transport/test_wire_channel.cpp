// The framing shared by the transport and the server, on a socket pair.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "emulation.h"
#include "fd_count.h"
#include "raw_record.h"
#include "wire_channel.h"

namespace vuna::wire {
namespace {

using test::FdLeakCheck;
using test::RunsEmulated;

// Sends messages from one end of a connected socket pair, reads them from the other in the same
// process, and checks both the fields and the descriptors that arrive. Good messages go through
// WireChannel on both sides, while malformed ones are built from Header and pushed out with
// SendRaw, so that the receiver alone has to judge them. Every test on the fixture gets a fresh
// pair, so a record left queued by one cannot reach the next. Tests that pass descriptors declare
// their leak check first, so it is destroyed after the files and messages they create.
class WireChannelTest : public ::testing::Test {
protected:
    void SetUp() override {
        // SOCK_SEQPACKET keeps record boundaries: one send is one record for the receiver, which
        // the length and truncation cases depend on.
        FdPair pair = SocketPair(SOCK_SEQPACKET);
        ASSERT_TRUE(pair.first.Valid());
        a_ = std::move(pair.first);
        b_ = std::move(pair.second);
    }
    // Sends raw bytes with `fds` attached, bypassing the encoder.
    void SendRaw(const std::vector<uint8_t>& bytes, const std::vector<int>& fds) {
        // A short or failed send is a fatal failure, but it only leaves this helper; the calling
        // test goes on.
        ASSERT_EQ(vuna::test::SendRawRecord(a_.Get(), bytes, fds), static_cast<ssize_t>(bytes.size()));
    }

    UniqueFd a_;
    UniqueFd b_;
};

// A descriptor gets a new number when it is passed over a socket, so the tests recognise a file by
// its inode instead.
ino_t InodeOf(int fd) {
    struct stat st {};
    fstat(fd, &st);
    return st.st_ino;
}

// A valid request header with `count` handles, as bytes.
std::vector<uint8_t> Header(uint32_t count, uint64_t sequence = 77) {
    test::RawWireHeader header;
    // The default of 77 is what the refused-record cases look for to tell whether the receiver got
    // as far as reading the sequence.
    header.sequence = sequence;
    header.handleCount = count;
    return header.Bytes();
}

TEST_F(WireChannelTest, MessageAndDescriptorsRoundTrip) {
    FdLeakCheck leaks;
    // The second file is created without close-on-exec. The flag belongs to a descriptor and does
    // not travel with the file, so the receiver has to set it on all it takes in.
    UniqueFd files[3] = {UniqueFd(memfd_create("a", MFD_CLOEXEC)), UniqueFd(memfd_create("b", 0)),
                         UniqueFd(memfd_create("c", MFD_CLOEXEC))};
    WireMessage sent;
    sent.type = WireMessageType::EVENT;
    // Eight different bytes show a swapped or shortened field, the service id has its upper half
    // set, and the negative values check that signs survive.
    sent.sequence = 0x0102030405060708ull;
    sent.serviceId = 0xFFFFFFFFFFFFFFFEull;
    sent.flags = -1;
    sent.clientCode = 123;
    sent.command = 1001;
    sent.status = -7;
    // The files are empty, so these sizes show that the channel carries them as given and does not
    // hold them against the files.
    sent.sizes = {1, 0xFFFFFFFFu, 4096};
    ASSERT_EQ(WireChannel::Send(a_.Get(), sent, {files[0].Get(), files[1].Get(), files[2].Get()}, 1000),
              WireStatus::OK);
    WireMessage got;
    ASSERT_EQ(WireChannel::Receive(b_.Get(), got, 1000), WireStatus::OK);
    EXPECT_EQ(got.type, sent.type);
    EXPECT_EQ(got.sequence, sent.sequence);
    EXPECT_EQ(got.serviceId, sent.serviceId);
    EXPECT_EQ(got.flags, sent.flags);
    EXPECT_EQ(got.clientCode, sent.clientCode);
    EXPECT_EQ(got.command, sent.command);
    EXPECT_EQ(got.status, sent.status);
    EXPECT_EQ(got.sizes, sent.sizes);
    // Fatal, because the loop below indexes three descriptors.
    ASSERT_EQ(got.fds.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(InodeOf(got.fds[i].Get()), InodeOf(files[i].Get()));
        EXPECT_NE(fcntl(got.fds[i].Get(), F_GETFD) & FD_CLOEXEC, 0) << "received descriptor " << i;
    }
}

// Each handle travels as one value: its descriptor with its own size, in order, whatever the
// message's own sizes say; the received message gives them back the same way.
TEST_F(WireChannelTest, HandlesTravelAsDescriptorsWithTheirOwnSizes) {
    FdLeakCheck leaks;
    UniqueFd files[3] = {UniqueFd(memfd_create("a", MFD_CLOEXEC)), UniqueFd(memfd_create("b", MFD_CLOEXEC)),
                         UniqueFd(memfd_create("c", MFD_CLOEXEC))};
    const uint32_t sizes[3] = {0xFFFFFFFFu, 0, 12};
    WireMessage sent;
    sent.type = WireMessageType::REPLY;
    sent.sequence = 9;
    sent.sizes = {5};  // not what is framed
    const std::vector<WireHandle> handles{{files[0], sizes[0]}, {files[1], sizes[1]}, {files[2], sizes[2]}};
    ASSERT_EQ(WireChannel::SendWithHandles(a_.Get(), sent, handles, 1000), WireStatus::OK);
    WireMessage got;
    ASSERT_EQ(WireChannel::Receive(b_.Get(), got, 1000), WireStatus::OK);
    EXPECT_EQ(got.sequence, 9u);
    ASSERT_EQ(got.HandleCount(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        const WireHandle handle = got.Handle(i);
        EXPECT_EQ(handle.size, sizes[i]) << "handle " << i;
        EXPECT_EQ(InodeOf(handle.fd.Get()), InodeOf(files[i].Get())) << "handle " << i;
    }
    // The list is one longer than the limit, and the send must fail by its count rather than cut
    // the list.
    EXPECT_EQ(
        WireChannel::SendWithHandles(a_.Get(), sent, std::vector<WireHandle>(WIRE_MAX_HANDLES + 1), 100),
        WireStatus::BAD_HANDLES);
}

// NextIs looks at the record at the head of the socket without taking it, and never waits.
TEST_F(WireChannelTest, NextIsTellsTheHeadRecordsTypeAndLeavesIt) {
    FdLeakCheck leaks;
    EXPECT_FALSE(WireChannel::NextIs(b_.Get(), WireMessageType::CANCEL));  // nothing there
    WireMessage cancel;
    cancel.type = WireMessageType::CANCEL;
    cancel.sequence = 41;
    ASSERT_EQ(WireChannel::Send(a_.Get(), cancel, {}, 1000), WireStatus::OK);
    UniqueFd file(memfd_create("r", MFD_CLOEXEC));
    // The type stays at its default, which the NextIs checks for REQUEST below rely on.
    WireMessage request;
    request.sequence = 42;
    request.sizes = {4};
    ASSERT_EQ(WireChannel::Send(a_.Get(), request, {file.Get()}, 1000), WireStatus::OK);
    std::vector<uint8_t> foreign = Header(0, 43);
    foreign[0] ^= 1;  // not our magic, type 4 all the same
    foreign[6] = 4;
    SendRaw(foreign, {});

    // Two rounds, because a look that consumed the cancel would find the request at the head the
    // second time.
    for (int look = 0; look < 2; ++look) {
        EXPECT_TRUE(WireChannel::NextIs(b_.Get(), WireMessageType::CANCEL));
        EXPECT_FALSE(WireChannel::NextIs(b_.Get(), WireMessageType::REQUEST));
    }
    WireMessage got;
    // A deadline of 0 is enough: all three records are already queued.
    ASSERT_EQ(WireChannel::Receive(b_.Get(), got, 0), WireStatus::OK);
    EXPECT_EQ(got.type, WireMessageType::CANCEL);
    EXPECT_EQ(got.sequence, 41u);
    EXPECT_TRUE(got.fds.empty());
    EXPECT_TRUE(WireChannel::NextIs(b_.Get(), WireMessageType::REQUEST));  // its descriptor stays queued
    EXPECT_FALSE(WireChannel::NextIs(b_.Get(), WireMessageType::CANCEL));
    ASSERT_EQ(WireChannel::Receive(b_.Get(), got, 0), WireStatus::OK);
    EXPECT_EQ(got.sequence, 42u);
    // The peeks before this receive must neither take the descriptor nor drop it.
    EXPECT_EQ(got.fds.size(), 1u);
    // The foreign record is now at the head. NextIs has to check the magic as well as the type,
    // and the receive then refuses that same record.
    EXPECT_FALSE(WireChannel::NextIs(b_.Get(), WireMessageType::CANCEL));
    EXPECT_EQ(WireChannel::Receive(b_.Get(), got, 0), WireStatus::BAD_MAGIC);
}

// The count a server weighs a waiting record by, read from a peek at its header before the record
// (and its descriptors) is taken: present once the prefix reaches past the count's word.
TEST(WireMessageTest, PeekedHandleCountReadsTheCountOfAHeaderPrefix) {
    test::RawWireHeader header;
    header.handleCount = 0x01020304u;  // no record carries as many: only the word is read
    // All ones next to the count make a read from a wrong offset stand out.
    header.sequence = ~0ull;
    const std::vector<uint8_t> bytes = header.Bytes();
    const struct {
        size_t length;
        uint32_t count;
    } cases[] = {{WIRE_HEADER_SIZE, 0x01020304u}, {44, 0x01020304u}, {43, 0}, {0, 0}};
    // The count is the four-byte word at offset 40, so a prefix of 44 bytes yields it, while 43
    // bytes cut its last byte off and give 0, as an empty prefix does.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        EXPECT_EQ(PeekedHandleCount(bytes.data(), c.length), c.count);
    }
}

TEST_F(WireChannelTest, RefusedRecordsLeaveNoDescriptorOpen) {
    // Takes the bytes by value, so each case gets its own patched copy of a valid header.
    auto withField = [](std::vector<uint8_t> bytes, size_t offset, std::vector<uint8_t> value) {
        std::memcpy(bytes.data() + offset, value.data(), value.size());
        return bytes;
    };
    // A count of 1 calls for one four-byte size word after the header. One extra byte or the word
    // missing makes the length disagree with the count.
    std::vector<uint8_t> longer = Header(1);
    longer.resize(longer.size() + 1);
    std::vector<uint8_t> shorter = Header(1);
    shorter.resize(shorter.size() - 4);
    // The sequence is reported once magic and minimum length are right, even if a later check
    // fails; otherwise it stays 0. The count of 65 comes without size words and still gives
    // BAD_HANDLES, so the handle check goes before the length check.
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
        size_t fds;
        WireStatus expected;
        bool sequenceKnown;
    } cases[] = {
        {"bad magic", withField(Header(0), 0, {1, 2, 3, 4}), 0, WireStatus::BAD_MAGIC, false},
        {"version 2", withField(Header(0), 4, {2, 0}), 0, WireStatus::BAD_VERSION, true},
        {"type 9", withField(Header(0), 6, {9, 0}), 0, WireStatus::BAD_TYPE, true},
        {"count 2 with one descriptor", Header(2), 1, WireStatus::BAD_HANDLES, true},
        {"count 1 with two descriptors", Header(1), 2, WireStatus::BAD_HANDLES, true},
        {"count over the cap", withField(Header(0), 40, {65, 0, 0, 0}), 0, WireStatus::BAD_HANDLES, true},
        {"one stray byte", longer, 1, WireStatus::BAD_LENGTH, true},
        {"size word missing", shorter, 1, WireStatus::BAD_LENGTH, true},
        {"ten bytes", std::vector<uint8_t>(10, 0), 1, WireStatus::BAD_LENGTH, false},
        {"record over the maximum", std::vector<uint8_t>(WIRE_MAX_MESSAGE_SIZE + 1, 0), 2,
         WireStatus::TRUNCATED, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Inside the loop, so that a leak is pinned to its case.
        FdLeakCheck leaks;
        std::vector<UniqueFd> owned;
        std::vector<int> fds;
        for (size_t i = 0; i < c.fds; ++i) {
            owned.emplace_back(memfd_create("x", MFD_CLOEXEC));
            fds.push_back(owned.back().Get());
        }
        SendRaw(c.bytes, fds);
        WireMessage got;
        EXPECT_EQ(WireChannel::Receive(b_.Get(), got, 1000), c.expected);
        EXPECT_EQ(got.sequence, c.sequenceKnown ? 77u : 0u);
        got = WireMessage{};  // drops whatever was received
    }
}

TEST_F(WireChannelTest, DescriptorsBeyondTheCapAreClosedByTheReceiver) {
    if (RunsEmulated()) {
        GTEST_SKIP() << "the emulator keeps the descriptors that do not fit the control buffer open and "
                        "reports no truncation; the kernel's behaviour is checked natively";
    }
    FdLeakCheck leaks;
    std::vector<UniqueFd> owned;
    std::vector<int> fds;
    // Linux passes up to 253 descriptors in one message, so the send succeeds and the limit is met
    // only in the receiver's control buffer.
    for (int i = 0; i < 70; ++i) {
        owned.emplace_back(memfd_create("x", MFD_CLOEXEC));
        fds.push_back(owned.back().Get());
    }
    // The header's count matches what is sent, yet the expected status is TRUNCATED: lost
    // descriptors are reported ahead of a count over the limit.
    SendRaw(Header(70), fds);
    WireMessage got;
    EXPECT_EQ(WireChannel::Receive(b_.Get(), got, 1000), WireStatus::TRUNCATED);
}

TEST_F(WireChannelTest, SendRefusesHandleListsItCannotFrame) {
    WireMessage message;
    // Sizes and descriptors agree in number here, so only the limit can be the reason for refusal.
    message.sizes.assign(WIRE_MAX_HANDLES + 1, 1);
    EXPECT_EQ(WireChannel::Send(a_.Get(), message, std::vector<int>(WIRE_MAX_HANDLES + 1, 0), 100),
              WireStatus::BAD_HANDLES);
    // Well under the limit, but two sizes for one descriptor.
    message.sizes = {1, 2};
    EXPECT_EQ(WireChannel::Send(a_.Get(), message, {0}, 100), WireStatus::BAD_HANDLES);
}

TEST_F(WireChannelTest, DeadlinesAndClosedPeers) {
    WireMessage got;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(WireChannel::Receive(b_.Get(), got, 50), WireStatus::AGAIN);
    // The steady clock shows that the wait lasts its full 50 ms and does not end early.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));

    // A full socket: sending gives up at the deadline.
    WireMessage message;
    WireStatus status = WireStatus::OK;
    // Nobody reads the other end, so the queue fills and one send runs into its 20 ms deadline.
    // The bound on the loop keeps the test finite if that does not happen.
    for (int i = 0; i < 100000 && status == WireStatus::OK; ++i) {
        status = WireChannel::Send(a_.Get(), message, {}, 20);
    }
    EXPECT_EQ(status, WireStatus::AGAIN);

    b_.Reset();
    EXPECT_EQ(WireChannel::Send(a_.Get(), message, {}, 100), WireStatus::CLOSED);  // and no SIGPIPE
    // A fresh pair with nothing queued, so the receive meets the closed end and not a record.
    FdPair pair = SocketPair(SOCK_SEQPACKET);
    ASSERT_TRUE(pair.first.Valid());
    pair.second.Reset();
    EXPECT_EQ(WireChannel::Receive(pair.first.Get(), got, 100), WireStatus::CLOSED);
}

}  // namespace
}  // namespace vuna::wire
