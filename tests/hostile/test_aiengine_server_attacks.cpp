// Attacks of a hostile client on a shared server, each with a bystander of another uid (as
// nobody, when the tests run as root) that calls before, during and after the attack: the server
// lives, the bystander has no failed call, and the attacker's command is refused or its worker
// ends. The bystander's p99 per phase is printed and recorded; it is not judged here (a loaded
// two-core machine would make that a coin toss).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bystander.h"
#ifdef ATTACK_WITH_ONNX
#include <onnx/onnx_pb.h>
#endif
#include "engine_service.h"
#include "engine_tensor.h"
#include "fd_count.h"
#include "hostile_peers.h"
#include "page_fault_guard.h"
#include "run_as.h"
#include "server_process.h"
#include "server_status.h"
#include "stat_record.h"
#include "temp_dir.h"

namespace vuna::test {
namespace {

constexpr const char* VISION = "libaiengine_plugin_vision.so";
// How long the bystander calls before and after an attack, at the least.
constexpr std::chrono::milliseconds PHASE{300};

class AttackTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Another uid must reach the socket.
        ASSERT_EQ(chmod(tmp_.Path().c_str(), 0755), 0);
        runtimeDir_ = tmp_.Path() + "/run";
        ASSERT_EQ(mkdir(runtimeDir_.c_str(), 0755), 0);
        modelDir_ = tmp_.Path() + "/models";
        ASSERT_EQ(mkdir(modelDir_.c_str(), 0755), 0);
#ifdef ATTACK_WITH_ONNX
        WriteHugeModel(modelDir_ + "/huge.onnx");
#endif
        setenv("AIENGINE_RUNTIME_DIR", runtimeDir_.c_str(), 1);
        ASSERT_TRUE(server_.Start(runtimeDir_, SAMPLE_PLUGIN_DIR, Options({})));
    }
    void TearDown() override {
        unsetenv("AIENGINE_RUNTIME_DIR");
    }

    std::vector<std::string> Options(const std::vector<std::string>& extra) const {
        std::vector<std::string> options{"--allow-uid", std::to_string(geteuid()),
                                         "--allow-uid", std::to_string(NOBODY),
                                         "--log-file",  tmp_.Path() + "/server.log"};
        options.insert(options.end(), extra.begin(), extra.end());
        return options;
    }

    // The server again, with `extra` options.
    bool Restart(const std::vector<std::string>& extra) {
        server_.Stop();
        return server_.Start(runtimeDir_, SAMPLE_PLUGIN_DIR, Options(extra));
    }

    // Of another uid than the test's own when the test may change uid.
    static int OtherUid() {
        return geteuid() == 0 ? static_cast<int>(NOBODY) : -1;
    }

    bool ServerAlive() const {
        int status = 0;
        return server_.Pid() > 0 && waitpid(server_.Pid(), &status, WNOHANG) == 0;
    }

    // The bystander of `attack` was served in every phase without a failed call, and the server
    // outlived the attack; its p99 latency per phase is printed and recorded.
    void ExpectBystanderServedThroughout(const char* attack, const Bystander::Report& report) {
        EXPECT_TRUE(report.complete);
        EXPECT_EQ(report.failed, 0u);
        for (int phase = 0; phase < Bystander::PHASES; ++phase) {
            EXPECT_GT(report.served[phase], 0u) << "phase " << phase;
        }
        EXPECT_TRUE(ServerAlive());
        std::printf(
            "%s: bystander p99 before %.0f us, during %.0f us, after %.0f us; calls %llu / %llu / %llu\n",
            attack, report.p99Us[0], report.p99Us[1], report.p99Us[2],
            static_cast<unsigned long long>(report.served[0]),
            static_cast<unsigned long long>(report.served[1]),
            static_cast<unsigned long long>(report.served[2]));
        RecordProperty("p99BeforeUs", static_cast<int>(report.p99Us[0]));
        RecordProperty("p99DuringUs", static_cast<int>(report.p99Us[1]));
        RecordProperty("p99AfterUs", static_cast<int>(report.p99Us[2]));
    }

    std::string Log() const {
        return FileText(tmp_.Path() + "/server.log");
    }

#ifdef ATTACK_WITH_ONNX
    // An Identity model whose fixed input shape has 2^33 float elements (32 GiB).
    static void WriteHugeModel(const std::string& path) {
        ::onnx::ModelProto model;
        model.set_ir_version(7);
        model.add_opset_import()->set_version(13);
        auto& graph = *model.mutable_graph();
        graph.set_name("huge");
        auto& node = *graph.add_node();
        node.set_op_type("Identity");
        node.add_input("x");
        node.add_output("y");
        for (auto* info : {graph.add_input(), graph.add_output()}) {
            info->set_name(info == &graph.input(0) ? "x" : "y");
            auto& tensor = *info->mutable_type()->mutable_tensor_type();
            tensor.set_elem_type(::onnx::TensorProto::FLOAT);
            tensor.mutable_shape()->add_dim()->set_dim_value(int64_t{1} << 33);
        }
        std::ofstream(path, std::ios::binary) << model.SerializeAsString();
    }
#endif

    TempDir tmp_;
    std::string runtimeDir_;
    std::string modelDir_;
    ServerProcess server_;
};

std::shared_ptr<IImageBuffer> GreyImage(int32_t height, int32_t width) {
    std::shared_ptr<IImageBuffer> buffer;
    VUNA_CreateImageBuffer(1, height, width, IMAGE_FORMAT_GRAY8, 0, 0, buffer);
    if (buffer != nullptr) {
        auto* bytes = static_cast<uint8_t*>(buffer->Data());
        for (uint32_t i = 0; i < buffer->Size(); ++i) {
            bytes[i] = static_cast<uint8_t>(i * 2654435761u >> 24);
        }
    }
    return buffer;
}

Context Describe(const std::shared_ptr<IImageBuffer>& input, const std::shared_ptr<IImageBuffer>& output) {
    std::string in;
    std::string out;
    ITensorUtil* util = GetTensorUtilForClient();
    util->ConvertImageBuffers({input}, in);
    Context context{{"inputDescription", in}};
    if (output != nullptr) {
        util->ConvertImageBuffers({output}, out);
        context.Set("outputDescription", out);
    }
    return context;
}

// An engine asked for work and memory out of all proportion to what the client pays: face
// detection with a scale factor of 1.0001 on a 320x240 grey image (75 KiB), and a resize of one
// pixel to a row of 2^28 (the client pays 256 MiB of output, the engine would take gigabytes).
TEST_F(AttackTest, DisproportionateEngineWorkStaysInTheAttackersWorker) {
    const struct {
        const char* name;
        const char* type;
        Context config;
        int32_t inHeight, inWidth;
        int32_t outHeight, outWidth;  // 0: no output
    } attacks[] = {
        {"face_detect, scaleFactor 1.0001", "face_detect", {{"scaleFactor", "1.0001"}}, 240, 320, 0, 0},
        {"resize 1x1 to 1x2^28", "resize", {}, 1, 1, 1, 1 << 28},
    };
    for (const auto& attack : attacks) {
        SCOPED_TRACE(attack.name);
        Bystander bystander(server_.SocketPath(), OtherUid());  // forked before this process has threads
        ASSERT_TRUE(bystander.AwaitServed());
        std::this_thread::sleep_for(PHASE);
        {
            std::shared_ptr<IEngineService> client;
            CreateEngineClient(attack.type, VISION, client);
            ASSERT_NE(client, nullptr);
            auto input = GreyImage(attack.inHeight, attack.inWidth);
            std::shared_ptr<IImageBuffer> output;
            if (attack.outWidth > 0) {
                VUNA_CreateImageBuffer(1, attack.outHeight, attack.outWidth, IMAGE_FORMAT_GRAY8, 0, 0,
                                       output);
                ASSERT_NE(output, nullptr);
            }
            ASSERT_NE(input, nullptr);
            bystander.NextPhase();
            const int init = client->Init(attack.config);
            int result = init;
            if (init == 0) {
                Context out;
                std::vector<std::shared_ptr<ITensor>> outputs;
                if (output != nullptr) {
                    outputs.push_back(output);
                }
                result = client->Process(Describe(input, output), {input}, outputs, out);
            }
            std::printf("%s: Init %d, result %d\n", attack.name, init, result);
            EXPECT_NE(result, 0);  // refused, failed in its worker, or its worker ended
            bystander.NextPhase();
            std::this_thread::sleep_for(PHASE);
        }
        ExpectBystanderServedThroughout(attack.name, bystander.Finish());
    }
}

// A hole punched into an output memfd again and again while scale_add writes it, after the
// server's checks found none. Where workers guard the client files they map (userfaultfd), the
// engine's first store into a punched page ends the attacker's worker (its command: the client
// library's -103), and no page is faulted in. Elsewhere each write fault allocates a page of the
// client's file, charged to the service, and a kept mapping holds those pages once the client has
// closed its descriptor. Either way what the attacker's workers can fault in is what their
// mappings reach: the claims of their commands and kept mappings, within --worker-file-bytes-max
// each and --file-bytes-max together. A worker writes nothing past its claim, a command past
// either bound is refused unrun, and the mappings a closed file keeps are counted until the worker
// ends.
TEST_F(AttackTest, HolesPunchedIntoAnOutputWhileItIsWrittenStayWithinTheFileBudgets) {
    constexpr uint32_t MIB = 1u << 20;
    constexpr uint32_t CLAIM = 8 * MIB;     // of the input, and of the output
    constexpr off_t FILE_SIZE = 2 * CLAIM;  // the output file: its claim, then as much again
    constexpr int ROUNDS = 24;
    const EngineKind NN{SAMPLE_PLUGIN_DIR, "scale_add", "libaiengine_plugin_nn.so"};
    // A command of 2 claims fits a worker, 3 claims' worth do not; the workers of one uid hold
    // 2.5 claims at most, half of the service's 5.
    ASSERT_TRUE(Restart({"--worker-file-bytes-max", std::to_string(3 * CLAIM - 1), "--file-bytes-max",
                         std::to_string(5 * CLAIM)}));
    FdLeakCheck leaks;
    Bystander bystander(server_.SocketPath(), OtherUid());
    ASSERT_TRUE(bystander.AwaitServed());
    std::this_thread::sleep_for(PHASE);
    const std::vector<char> ones(FILE_SIZE, 1);
    // A sealed memfd of `size` bytes, the first `written` of them written (the rest a hole).
    const auto memfd = [&](off_t size, off_t written) {
        UniqueFd fd = MakeMemfd(0, 0, false);
        const bool made = fd.Valid() && ftruncate(fd.Get(), size) == 0 &&
                          pwrite(fd.Get(), ones.data(), static_cast<size_t>(written), 0) == written &&
                          fcntl(fd.Get(), F_ADD_SEALS, F_SEAL_SHRINK) == 0;
        return made ? std::move(fd) : UniqueFd();
    };
    const auto open = [&](RawClient& client, uint64_t& id) {
        return client.Connect(server_.SocketPath()) && ReadReplyId(SendInit(client, NN), id);
    };
    // The command's result; WORKER_ENDED when its worker ended under it (the connection closed).
    constexpr int32_t WORKER_ENDED = -103;
    const auto scaleAdd = [](RawClient& client, uint64_t id, int in, int out, uint32_t size) {
        const RawReply reply = SendProcess(client, id, {in, out}, {size, size}, Context{{"k", "v"}}, 1);
        return reply.wire == wire::WireStatus::CLOSED ? WORKER_ENDED : reply.status;
    };
    // How many workers the server has seen end other than cleanly; once it has counted one, it has
    // also given back what that worker held of the file budgets.
    const auto workersEnded = [&] {
        std::istringstream lines(ReadRecord(runtimeDir_ + "/aiengine_stat.sock"));
        std::string word;
        std::string how;
        uint64_t count = 0;
        uint64_t total = 0;
        while (lines >> word) {
            if (word == "ended" && lines >> how >> count && how != "clean") {
                total += count;
            }
        }
        return total;
    };
    int guardError = 0;
    const bool guarded = aiengine::PageFaultGuard::Open(&guardError);
    aiengine::PageFaultGuard::Close();
    {
        RawClient attacker;
        uint64_t id = 0;
        ASSERT_TRUE(open(attacker, id));
        UniqueFd in = memfd(CLAIM, CLAIM);
        UniqueFd out = memfd(FILE_SIZE, CLAIM);
        ASSERT_TRUE(in.Valid() && out.Valid());
        bystander.NextPhase();
        int served = 0;
        int refused = 0;
        int ended = 0;
        uint64_t punches = 0;
        for (int round = 0; round < ROUNDS; ++round) {
            // The claim whole again, then punched all over (and past it) from a moment after the
            // command went, in steps of 250 us, until its reply is in.
            ASSERT_EQ(pwrite(out.Get(), ones.data(), CLAIM, 0), static_cast<ssize_t>(CLAIM));
            std::atomic<bool> answered{false};
            std::thread puncher([&] {
                std::this_thread::sleep_for(std::chrono::microseconds(250 * (round % 8)));
                while (!answered.load()) {
                    if (fallocate(out.Get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, FILE_SIZE) == 0) {
                        ++punches;
                    }
                }
            });
            const int32_t status = scaleAdd(attacker, id, in.Get(), out.Get(), CLAIM);
            answered.store(true);
            puncher.join();
            // Served (unguarded: its writes faulted the punched pages in again; guarded: no punch
            // reached the claim before the engine was done), refused for a hole punched before the
            // checks, or, guarded, its worker ended at the first store into a punched page. The
            // attacker then connects again, once the server has given back what the worker held.
            EXPECT_TRUE(status == 0 || status == aiengine::SERVER_E_TENSOR_REFUSED ||
                        (guarded && status == WORKER_ENDED))
                << status;
            served += status == 0 ? 1 : 0;
            refused += status == aiengine::SERVER_E_TENSOR_REFUSED ? 1 : 0;
            if (status == WORKER_ENDED) {
                ++ended;
                for (int i = 0; i < 200 && workersEnded() < static_cast<uint64_t>(ended); ++i) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
                ASSERT_EQ(workersEnded(), static_cast<uint64_t>(ended));
                ASSERT_TRUE(open(attacker, id));
            }
        }
        // The worker wrote its claim and nothing past it: the pages of the file are those of the
        // claim at most, past it all stays a hole.
        struct stat st {};
        ASSERT_EQ(fstat(out.Get(), &st), 0);
        EXPECT_LE(static_cast<uint64_t>(st.st_blocks) * 512, uint64_t{CLAIM});
        EXPECT_EQ(lseek(out.Get(), CLAIM, SEEK_DATA), -1);
        std::printf(
            "output punched %llu times during %d commands: %d served, %d refused for a hole, %d workers "
            "ended\n",
            static_cast<unsigned long long>(punches), ROUNDS, served, refused, ended);
        if (guarded) {
            EXPECT_GT(ended, 0);
        } else {
            std::printf(
                "client files unguarded here (userfaultfd: errno %d): no worker is ended for a punch\n",
                guardError);
            EXPECT_GT(served, 0);
        }

        // A claim past the worker's bound, of a file grown to hold it: refused unrun.
        UniqueFd grownIn = memfd(FILE_SIZE, FILE_SIZE);
        ASSERT_TRUE(grownIn.Valid());
        ASSERT_EQ(pwrite(out.Get(), ones.data(), ones.size(), 0), FILE_SIZE);
        const int32_t grown = scaleAdd(attacker, id, grownIn.Get(), out.Get(), FILE_SIZE);
        std::printf("claims of 2 x %lld bytes past the worker's bound: %d\n",
                    static_cast<long long>(FILE_SIZE), grown);
        EXPECT_EQ(grown, aiengine::SERVER_E_LIMIT);
        // The same claims with an output file of a page whose pages past its end are reserved:
        // growing it to hold its claim takes an instant, and so can happen between the count of a
        // command's file bytes and its checks (here a moment after the command went, or before).
        // Refused either way, never served.
        int racedServed = 0;
        for (int attempt = 0; attempt < 40; ++attempt) {
            UniqueFd shortOut = memfd(4096, 4096);
            ASSERT_TRUE(shortOut.Valid());
            ASSERT_EQ(fallocate(shortOut.Get(), FALLOC_FL_KEEP_SIZE, 0, FILE_SIZE), 0);
            std::thread grower([&] {
                if (attempt > 0) {
                    std::this_thread::sleep_for(std::chrono::microseconds(20 * attempt));
                }
                static_cast<void>(ftruncate(shortOut.Get(), FILE_SIZE));
            });
            if (attempt == 0) {
                grower.join();  // grown before it goes
            }
            const int32_t raced = scaleAdd(attacker, id, grownIn.Get(), shortOut.Get(), FILE_SIZE);
            if (grower.joinable()) {
                grower.join();
            }
            // Counted as grown: past the bound; counted before it grew: past its file then.
            EXPECT_TRUE(raced == aiengine::SERVER_E_LIMIT ||
                        (attempt > 0 && raced == aiengine::SERVER_E_TENSOR_REFUSED))
                << "attempt " << attempt << ": " << raced;
            racedServed += raced == 0 ? 1 : 0;
        }
        std::printf("claims past the worker's bound, their output file grown as they went: %d of 40 served\n",
                    racedServed);

        // The attacker's first worker keeps the mappings of 2 claims, whose files it then closes:
        // they stay counted. More workers of the attacker's uid, each asking to keep 2 quarter
        // claims, fill what is left of the uid's half of the service's bound (one of them) and are
        // refused past it, leaving the other half to the bystander's uid, until the first ends.
        ASSERT_EQ(scaleAdd(attacker, id, in.Get(), out.Get(), CLAIM), 0);
        in.Reset();
        out.Reset();
        grownIn.Reset();
        constexpr uint32_t SMALL = CLAIM / 4;
        std::vector<RawClient> fillers(8);
        UniqueFd smallIn = memfd(SMALL, SMALL);
        UniqueFd smallOut = memfd(SMALL, SMALL);
        ASSERT_TRUE(smallIn.Valid() && smallOut.Valid());
        int filled = 0;
        int32_t refusal = 0;
        for (RawClient& filler : fillers) {
            uint64_t fillerId = 0;
            ASSERT_TRUE(open(filler, fillerId));
            // A file of its own for each: a kept mapping is the worker's, whatever else maps it.
            UniqueFd fillerIn = memfd(SMALL, SMALL);
            UniqueFd fillerOut = memfd(SMALL, SMALL);
            const int32_t status = scaleAdd(filler, fillerId, fillerIn.Get(), fillerOut.Get(), SMALL);
            if (status != 0) {
                refusal = status;
                break;
            }
            ++filled;
        }
        std::printf(
            "workers of the attacker's uid keeping 2 x %u bytes besides the first's 2 x %u: %d, then %d\n",
            SMALL, CLAIM, filled, refusal);
        EXPECT_EQ(filled, 1);
        EXPECT_EQ(refusal, aiengine::SERVER_E_LIMIT);
        RawClient late;
        uint64_t lateId = 0;
        ASSERT_TRUE(open(late, lateId));
        attacker.Close();
        int32_t last = -1;
        for (int i = 0; i < 200 && (last = scaleAdd(late, lateId, smallIn.Get(), smallOut.Get(), SMALL)) != 0;
             ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(last, 0);  // the first worker's 2 claims are the uid's again once it has ended
        bystander.NextPhase();
        std::this_thread::sleep_for(PHASE);
    }
    ExpectBystanderServedThroughout("holes punched into an output while it is written", bystander.Finish());
}

#ifdef ATTACK_WITH_ONNX
// A model in the model directory whose declared input takes 32 GiB: the client's Init is refused
// (or fails in the attacker's worker); nobody else notices.
TEST_F(AttackTest, AModelOfHugeShapesStaysInTheAttackersWorker) {
    Bystander bystander(server_.SocketPath(), OtherUid());
    ASSERT_TRUE(bystander.AwaitServed());
    std::this_thread::sleep_for(PHASE);
    {
        std::shared_ptr<IEngineService> client;
        CreateEngineClient("onnx", "libaiengine_plugin_onnx.so", client);
        ASSERT_NE(client, nullptr);
        bystander.NextPhase();
        const int init = client->Init(Context{{"model", "huge.onnx"}});
        std::printf("onnx model of 2^33 elements: Init %d\n", init);
        EXPECT_NE(init, 0);
        bystander.NextPhase();
        std::this_thread::sleep_for(PHASE);
    }
    ExpectBystanderServedThroughout("onnx model of 2^33 elements", bystander.Finish());
}
#endif

// One uid holding every connection it can, each with a service (3 processes of 64 connections):
// it gets half of them, and a client of another uid connects, and is served, all the while.
TEST_F(AttackTest, OneUidHoldingConnectionsCannotLockOutAnother) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to attack as another uid";
    }
    Bystander bystander(server_.SocketPath(), -1);  // root; the attacker is nobody
    ASSERT_TRUE(bystander.AwaitServed());
    std::this_thread::sleep_for(PHASE);
    FdPair ready = Pipe();  // first: read end, second: write end
    ASSERT_TRUE(ready.first.Valid());
    std::vector<pid_t> holders;
    for (int p = 0; p < 3; ++p) {
        const pid_t pid = fork();
        if (pid == 0) {
            ready.first.Reset();
            if (!DropToUid(NOBODY)) {
                _exit(1);
            }
            std::vector<RawClient> clients(64);
            int held = 0;
            for (RawClient& client : clients) {
                uint64_t id = 0;
                held += client.Connect(server_.SocketPath()) && ReadReplyId(SendInit(client), id) ? 1 : 0;
            }
            const char byte = static_cast<char>(held);
            static_cast<void>(write(ready.second.Get(), &byte, 1));
            for (;;) {
                pause();
            }
        }
        holders.push_back(pid);
    }
    ready.second.Reset();
    bystander.NextPhase();
    int held = 0;
    for (size_t p = 0; p < holders.size(); ++p) {
        char byte = 0;
        ASSERT_EQ(read(ready.first.Get(), &byte, 1), 1);
        held += static_cast<unsigned char>(byte);
    }
    ready.first.Reset();
    EXPECT_EQ(held, 64);  // half of --max-connections, whatever the number of processes
    RawClient late;
    ASSERT_TRUE(late.Connect(server_.SocketPath()));
    EXPECT_EQ(SendInit(late).status, 0);
    for (pid_t pid : holders) {
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
    }
    bystander.NextPhase();
    std::this_thread::sleep_for(PHASE);
    ExpectBystanderServedThroughout("3 processes x 64 connections", bystander.Finish());
}

}  // namespace
}  // namespace vuna::test
