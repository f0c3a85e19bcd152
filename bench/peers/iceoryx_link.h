/*
 * The near end of the iceoryx ping-pong, with its responder process (vuna_peer_iceoryx). A round
 * trip loans a request chunk, writes its header, publishes it, waits for the reply (blocking in a
 * wait set, or spinning on take() in poll mode) and releases the reply. The payload bytes are not
 * written per round trip, as our client does not rewrite a tensor per Process either.
 */
#ifndef VUNA_BENCH_PEERS_ICEORYX_LINK_H
#define VUNA_BENCH_PEERS_ICEORYX_LINK_H

#include <cstdint>
#include <memory>
#include <string>

#include "child_process.h"
#include "iceoryx_posh/popo/untyped_publisher.hpp"
#include "iceoryx_posh/popo/untyped_subscriber.hpp"
#include "iceoryx_posh/popo/wait_set.hpp"
#include "peer_work.h"

namespace vuna::bench::peers {

class IceoryxLink {
public:
    enum class Wait { WAIT_SET, POLL };

    explicit IceoryxLink(Wait wait) : wait_(wait) {}
    ~IceoryxLink() { Close(); }
    IceoryxLink(const IceoryxLink&) = delete;
    IceoryxLink& operator=(const IceoryxLink&) = delete;

    // Starts the responder and connects to it (the runtime must be up). Empty on success.
    std::string Open();
    // One request of `bytes` payload and its reply; false with Error() set on failure.
    bool RoundTrip(PeerWork work, uint64_t bytes);
    const std::string& Error() const { return error_; }
    void Close();

private:
    bool Fail(const std::string& why);
    const void* AwaitReply();
    std::string AwaitConnection();

    Wait wait_;
    std::string error_;
    uint64_t sequence_ = 0;
    ChildProcess responder_;
    std::unique_ptr<iox::popo::UntypedPublisher> publisher_;
    std::unique_ptr<iox::popo::UntypedSubscriber> subscriber_;
    std::unique_ptr<iox::popo::WaitSet<>> waitSet_;
};

}  // namespace vuna::bench::peers

#endif
