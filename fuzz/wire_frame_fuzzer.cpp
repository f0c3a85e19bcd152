// Frame decoding of the socket protocol, as both ends receive: one raw record with up to 79
// descriptors attached is sent over a SOCK_SEQPACKET pair and taken with WireChannel::Receive.
// Whatever the record, exactly one is consumed and no descriptor outlives the message; a record
// that is accepted agrees with its header and, sent again with WireChannel::Send, comes back
// with the same fields and the same files.
//
// Input: byte 0 the descriptor count (b % 80), byte 1 the first descriptor kind, the rest the
// record (at most 512 bytes, more than the receiver takes).
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fd_kinds.h"
#include "fuzz_fail.h"
#include "fuzz_input.h"
#include "open_fds.h"
#include "raw_record.h"
#include "wire_channel.h"

namespace {

using vuna::UniqueFd;
using vuna::wire::WireChannel;
using vuna::wire::WireMessage;
using vuna::wire::WireStatus;

using vuna::fuzz::Fail;

struct Pair {
    int send = -1;
    int receive = -1;
    // Kept for the whole run: the fuzzer's one socket pair.
    Pair() {
        vuna::FdPair fds = vuna::SocketPair(SOCK_SEQPACKET);
        if (!fds.first.Valid()) {
            Fail("no socket pair");
        }
        send = fds.first.Release();
        receive = fds.second.Release();
    }
};

bool SendRaw(int socket, const std::vector<uint8_t>& record, const std::vector<UniqueFd>& fds) {
    std::vector<int> raw;
    for (const UniqueFd& fd : fds) {
        raw.push_back(fd.Get());
    }
    return vuna::test::SendRawRecord(socket, record, raw, MSG_DONTWAIT) ==
           static_cast<ssize_t>(record.size());
}

bool SameFile(int a, int b) {
    struct stat sa {
    }, sb{};
    return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

void CheckResend(const Pair& pair, const WireMessage& got, const std::vector<uint8_t>& record) {
    if (got.fds.size() != got.sizes.size() || got.fds.size() > vuna::wire::WIRE_MAX_HANDLES ||
        record.size() != vuna::wire::WIRE_HEADER_SIZE + 4 * got.sizes.size()) {
        Fail("accepted message disagrees with its record");
    }
    std::vector<int> raw;
    for (const UniqueFd& fd : got.fds) {
        raw.push_back(fd.Get());
    }
    WireMessage back;
    if (WireChannel::Send(pair.send, got, raw, 0) != WireStatus::OK ||
        WireChannel::Receive(pair.receive, back, 0) != WireStatus::OK) {
        Fail("accepted message does not survive a resend");
    }
    if (back.type != got.type || back.sequence != got.sequence || back.serviceId != got.serviceId ||
        back.flags != got.flags || back.clientCode != got.clientCode || back.command != got.command ||
        back.status != got.status || back.sizes != got.sizes || back.fds.size() != got.fds.size()) {
        Fail("resent message differs");
    }
    for (size_t i = 0; i < got.fds.size(); ++i) {
        if (!SameFile(got.fds[i].Get(), back.fds[i].Get())) {
            Fail("resent descriptor names another file");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const Pair pair;
    const size_t fdsBefore = vuna::test::OpenFdCount();
    {
        vuna::fuzz::FuzzInput in(data, size);
        const size_t count = in.Byte() % 80;
        const uint8_t kind = in.Byte();
        const std::vector<uint8_t> record = in.Bytes(512);
        std::vector<UniqueFd> fds;
        std::vector<UniqueFd> keep;
        for (size_t i = 0; i < count; ++i) {
            fds.push_back(vuna::fuzz::MakeFd(
                static_cast<vuna::fuzz::FdKind>((kind + i) % vuna::fuzz::FD_KIND_COUNT), {1, 2, 3}, keep));
        }
        if (!SendRaw(pair.send, record, fds)) {
            return 0;  // nothing queued (an empty record carries nothing either)
        }
        WireMessage got;
        const WireStatus status = WireChannel::Receive(pair.receive, got, 0);
        if (status == WireStatus::OK) {
            CheckResend(pair, got, record);
        }
        char probe;
        if (recv(pair.receive, &probe, 1, MSG_DONTWAIT) != -1 || errno != EAGAIN) {
            Fail("more or less than one record consumed");
        }
    }
    if (vuna::test::OpenFdCount() != fdsBefore) {
        Fail("descriptors left open after the message was dropped");
    }
    return 0;
}
