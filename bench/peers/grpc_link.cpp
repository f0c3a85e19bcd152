/*
 * Makes unary gRPC calls to a child server over a Unix socket. Open starts the child, waits for
 * its socket file, then connects a channel and creates the stub; Prepare fills a request that each
 * RoundTrip sends unchanged. RoundTrip uses the stub unchecked, so Open must have succeeded, and a
 * failed Open leaves its directory for Close to remove.
 */
#include "grpc_link.h"

#include <grpcpp/grpcpp.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace vuna::bench::peers {
namespace {

constexpr auto CONNECT_LIMIT = std::chrono::seconds(20);

}  // namespace

std::string GrpcLink::Open() {
    Close();
    char pattern[] = "/tmp/vuna_bench_peers_grpc.XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        return "mkdtemp failed";
    }
    dir_ = pattern;
    const std::string socket = dir_ + "/peer.sock";
    std::string error = server_.Start({ExecutableDir() + "/vuna_peer_grpc", "--socket", socket},
                                      ExecutableDir() + "/vuna_peer_grpc.log");
    if (error.empty()) {
        error = server_.WaitForPath(socket, CONNECT_LIMIT);
    }
    if (!error.empty()) {
        return error;
    }
    grpc::ChannelArguments args;
    // gRPC limits received messages to 4 MiB by default, which a 64 MiB scale_add reply would
    // exceed.
    args.SetMaxReceiveMessageSize(INT_MAX);
    args.SetMaxSendMessageSize(INT_MAX);
    auto channel = grpc::CreateCustomChannel("unix:" + socket, grpc::InsecureChannelCredentials(), args);
    if (!channel->WaitForConnected(std::chrono::system_clock::now() + CONNECT_LIMIT)) {
        return "no gRPC connection to " + socket + " within 20 s";
    }
    stub_ = PeerService::NewStub(channel);
    return std::string();
}

void GrpcLink::Prepare(PeerWork work, uint64_t bytes) {
    request_.set_work(static_cast<uint32_t>(work));
    std::string* payload = request_.mutable_payload();
    payload->resize(bytes);
    const float one = 1.0f;
    // Writes whole floats only: with bytes = 10 it fills offsets 0 and 4 and leaves the last two
    // bytes alone.
    for (uint64_t i = 0; i + sizeof(one) <= bytes; i += sizeof(one)) {
        std::memcpy(&(*payload)[i], &one, sizeof(one));
    }
}

bool GrpcLink::RoundTrip() {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(ROUND_TRIP_LIMIT_MS));
    PeerReply reply;
    const grpc::Status status = stub_->RoundTrip(&context, request_, &reply);
    if (!status.ok()) {
        error_ = "gRPC call failed: " + status.error_message();
        return false;
    }
    // Echo replies carry only the length, so the payload size is compared for scale_add alone.
    if (reply.bytes() != request_.payload().size() ||
        (request_.work() == static_cast<uint32_t>(PeerWork::SCALE_ADD) &&
         reply.payload().size() != request_.payload().size())) {
        error_ = "the gRPC reply does not match the request";
        return false;
    }
    return true;
}

void GrpcLink::Close() {
    stub_.reset();
    server_.Stop();
    if (!dir_.empty()) {
        // rmdir removes only an empty directory, so the socket file has to go first.
        unlink((dir_ + "/peer.sock").c_str());
        rmdir(dir_.c_str());
        dir_.clear();
    }
}

}  // namespace vuna::bench::peers
