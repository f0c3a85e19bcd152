// vuna_peer_grpc --socket PATH: the far end of the gRPC cases, a synchronous gRPC server on the
// Unix-domain socket PATH. Echo requests get a reply holding only the payload length; scale_add
// requests get the scale_add result of the whole payload. Runs until SIGTERM/SIGINT or
// PEER_LIFETIME_SECONDS, then shuts the server down and exits 0.
#include <grpcpp/grpcpp.h>
#include <signal.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "peer_service.grpc.pb.h"
#include "peer_work.h"

namespace {

using namespace vuna::bench::peers;

constexpr int MESSAGE_LIMIT = 256 << 20;

class PeerServiceImpl final : public PeerService::Service {
public:
    grpc::Status RoundTrip(grpc::ServerContext* /*context*/, const PeerRequest* request,
                           PeerReply* reply) override {
        const std::string& payload = request->payload();
        reply->set_bytes(payload.size());
        if (request->work() == static_cast<uint32_t>(PeerWork::SCALE_ADD)) {
            std::string* out = reply->mutable_payload();
            out->resize(payload.size());
            ScaleAdd(reinterpret_cast<const unsigned char*>(payload.data()),
                     reinterpret_cast<unsigned char*>(out->data()), payload.size());
        }
        return grpc::Status::OK;
    }
};

// Blocks until SIGTERM or SIGINT arrives or the lifetime ends. The signals are blocked in every
// thread (the mask is set before gRPC starts its threads), so only this wait sees them.
void AwaitStop(const sigset_t& stopSignals) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(PEER_LIFETIME_SECONDS);
    const timespec step{1, 0};
    while (std::chrono::steady_clock::now() < deadline) {
        if (sigtimedwait(&stopSignals, nullptr, &step) >= 0) {
            return;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || std::strcmp(argv[1], "--socket") != 0) {
        return 2;
    }
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    PeerServiceImpl service;
    grpc::ServerBuilder builder;
    builder.AddListeningPort(std::string("unix:") + argv[2], grpc::InsecureServerCredentials());
    builder.SetMaxReceiveMessageSize(MESSAGE_LIMIT);
    builder.SetMaxSendMessageSize(MESSAGE_LIMIT);
    builder.RegisterService(&service);
    std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
    if (server == nullptr) {
        return 1;
    }
    AwaitStop(stopSignals);
    server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
    server->Wait();
    return 0;
}
