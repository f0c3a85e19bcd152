// The engines' sandbox: a worker process that has loaded a probe plugin enters it with the worker's
// own steps (the page-fault guard, the sandbox, then the hand-over of its connection and the
// mapping of its regions, all inside it) and serves that connection; each forbidden act of the
// plugin is refused with the errno the sandbox gives, its client gets result 10 at once, and a
// later Init of another plugin still loads it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ai_infra_log.h"
#include "connection.h"
#include "emulation.h"
#include "fd_count.h"
#include "ledger_regions.h"
#include "plugin_host.h"
#include "plugin_registry.h"
#include "sandbox.h"
#include "scoped_mapping.h"
#include "server_commands.h"
#include "server_process.h"
#include "server_status.h"
#include "temp_dir.h"
#include "worker_life.h"
#include "worker_link.h"

namespace vuna::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* PROBE = "libaiengine_plugin_sandbox_probe.so";
constexpr const char* REPORT = "sandbox report: ";

int g_logFd = -1;  // the worker's end of its log pipe

void WriteLine(int, const char*, const char* line, void*) {
    const std::string text = std::string(line) + "\n";
    static_cast<void>(write(g_logFd, text.data(), text.size()));
}

// A plugin directory of copies of the probe, the testkit plugin and, where it is built, the vision
// plugin, whose OpenCV libraries the worker has not loaded before it is sandboxed; a model and a
// cascade directory with a file each; and a directory outside all of them.
class SandboxTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (RunsEmulated()) {
            GTEST_SKIP() << "qemu user mode installs no seccomp filter (it would confine the emulator)";
        }
        for (const char* dir : {"/plugins", "/models", "/cascades", "/outside"}) {
            ASSERT_TRUE(fs::create_directory(root_.Path() + dir));
        }
        fs::copy_file(PROBE_PLUGIN_PATH, Plugins() + "/" + PROBE);
        fs::copy_file(TESTKIT_PLUGIN_PATH, Plugins() + "/" + PLUGIN);
        if (std::string(VISION_PLUGIN_PATH).size() > 0) {
            fs::copy_file(VISION_PLUGIN_PATH, Plugins() + "/libaiengine_plugin_vision.so");
        }
        for (const char* file : {"/models/m.onnx", "/cascades/c.xml", "/outside/secret"}) {
            std::ofstream(root_.Path() + file) << "bytes";
        }
        StartWorker();
    }
    void TearDown() override {
        if (worker_ <= 0) {
            return;  // skipped or failed before the worker started
        }
        client_.Close();
        int status = 0;
        ASSERT_EQ(waitpid(worker_, &status, 0), worker_);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "worker status " << status << "\n"
                                                                   << log_;
    }
    std::string Plugins() const { return root_.Path() + "/plugins"; }
    std::string Path(const char* relative) const { return root_.Path() + relative; }

    // The worker: loads the probe, enters the sandbox, writes its report to the log, takes the
    // hand-over of its connection and serves it.
    void StartWorker() {
        vuna::FdPair pair = vuna::SocketPair(SOCK_SEQPACKET);     // the client's end, the worker's
        vuna::FdPair control = vuna::SocketPair(SOCK_SEQPACKET);  // the broker's end, the worker's
        vuna::FdPair logPipe = vuna::Pipe();
        ASSERT_TRUE(pair.first.Valid() && control.first.Valid() && logPipe.first.Valid());
        worker_ = fork();
        ASSERT_GE(worker_, 0);
        if (worker_ == 0) {
            pair.first.Reset();
            pair.second.Reset();
            control.first.Reset();
            logPipe.first.Reset();
            g_logFd = logPipe.second.Release();
            AI_Log_SetSink(&WriteLine, nullptr);
            aiengine::ServerSettings settings;
            settings.pluginDir = Plugins();
            settings.modelDir = Path("/models");
            settings.cascadeDir = Path("/cascades");
            aiengine::PluginHost host(settings.modelDir, settings.cascadeDir);
            aiengine::PluginRegistry plugins(settings.pluginDir, &host);
            const AiePluginApi* api = nullptr;
            if (!host.Open(true, true) || !plugins.Open() ||
                plugins.Load(PROBE, api) != aiengine::SERVER_OK) {
                _exit(2);
            }
            aiengine::SandboxReport report;
            const bool entered = aiengine::EnterWorkerSandbox(settings, report);
            const std::string line = std::string(REPORT) + (entered ? "entered" : "failed") +
                                     " landlock=" + std::to_string(report.landlockAbi) +
                                     " files=" + std::to_string(report.filesConfined) +
                                     " calls=" + std::to_string(report.callsFiltered) +
                                     " tracing=" + std::to_string(report.tracingRefused);
            WriteLine(0, "", line.c_str(), nullptr);
            if (!entered) {
                _exit(3);
            }
            aiengine::HandOver taken;
            aiengine::WorkerRegions regions;
            if (!aiengine::TakeHandOver(control.second.Get(), taken) || !regions.Map(taken)) {
                _exit(4);
            }
            aiengine::Connection connection(std::move(taken.files.connection), settings, plugins);
            connection.Run();
            _exit(0);
        }
        control.second.Reset();
        UniqueFd controlFd = std::move(control.first);
        UniqueFd workerEnd = std::move(pair.second);
        logPipe.second.Reset();
        logPipe_ = std::move(logPipe.first);
        client_.Adopt(std::move(pair.first));
        ASSERT_TRUE(ReadLogUntil(REPORT)) << log_;
        const size_t at = log_.find(REPORT);
        report_ = log_.substr(at, log_.find('\n', at) - at);
        ASSERT_NE(report_.find("entered"), std::string::npos) << report_;
        // The broker's side of the hand-over: the connection with the worker's, its client
        // process's and the service's regions.
        UniqueFd workerFd, processFd, serviceFd;
        ScopedMapping worker, process, service;
        ASSERT_TRUE(aiengine::LedgerRegions::MakeWorker(workerFd, worker));
        ASSERT_TRUE(aiengine::LedgerRegions::MakeClientProcess(processFd, process));
        ASSERT_TRUE(aiengine::LedgerRegions::MakeService(1, serviceFd, service));
        aiengine::Handover handover;
        handover.connection = 1;
        ASSERT_TRUE(aiengine::WorkerLink::Send(
            controlFd.Get(), handover, aiengine::SentFiles{workerEnd, workerFd, processFd, serviceFd}));
        ASSERT_TRUE(ReadReplyId(SendInit(client_, 0, {}, PROBE, "probe"), probe_)) << log_;
    }
    // Reads the worker's log until it holds `text`, for at most five seconds.
    bool ReadLogUntil(const std::string& text) {
        for (int waited = 0; log_.find(text) == std::string::npos; waited += 100) {
            pollfd p{logPipe_.Get(), POLLIN, 0};
            if (waited >= 5000 || poll(&p, 1, 100) < 0) {
                return false;
            }
            char buffer[4096];
            const ssize_t n =
                (p.revents & (POLLIN | POLLHUP)) != 0 ? read(logPipe_.Get(), buffer, sizeof(buffer)) : 0;
            if (n > 0) {
                log_.append(buffer, static_cast<size_t>(n));
            } else if (n == 0 && (p.revents & POLLHUP) != 0) {
                return false;
            }
        }
        return true;
    }
    bool Offers(const char* what) const {
        return report_.find(std::string(what) + "=1") != std::string::npos;
    }

    struct Case {
        const char* what;
        std::string path;
        int refusal;  // the errno the act meets, 0: allowed
    };
    // Runs each case on the probe: an allowed act is answered 0; a refused one 10, within the
    // client's deadline, with the engine's 100 + errno in the worker's log.
    void Expect(const std::vector<Case>& cases) {
        for (const Case& c : cases) {
            Context in{{"try", c.what}};
            if (!c.path.empty()) {
                in.Set("path", c.path);
            }
            const RawReply reply = SendProcess(client_, probe_, in, {}, {}, 0, 0);
            ASSERT_EQ(reply.wire, wire::WireStatus::OK) << c.what << ": no answer";
            if (c.refusal == 0) {
                EXPECT_EQ(reply.status, aiengine::SERVER_OK) << c.what << " " << c.path << "\n" << log_;
                continue;
            }
            EXPECT_EQ(reply.status, aiengine::SERVER_E_ENGINE_FAILED) << c.what << " " << c.path;
            EXPECT_TRUE(ReadLogUntil("failed PROCESS with " + std::to_string(100 + c.refusal)))
                << c.what << " " << c.path << "\n"
                << log_;
            log_.clear();
        }
    }

    FdLeakCheck leaks_;  // first, so that it looks after every other member has closed its own
    TempDir root_;
    pid_t worker_ = -1;
    UniqueFd logPipe_;
    std::string log_;
    std::string report_;
    RawClient client_;
    uint64_t probe_ = 0;
};

TEST_F(SandboxTest, ExecAndNetworkSocketsAreRefusedWithEpermOnEveryThread) {
    if (!Offers("calls")) {
        GTEST_SKIP() << "built without libseccomp: " << report_;
    }
    Expect({
        {"exec", "", EPERM},
        {"thread:exec", "", EPERM},
        {"socket_inet", "", EPERM},
        {"socket_inet6", "", EPERM},
        {"socketpair_inet", "", EPERM},
        {"thread:socket_inet", "", EPERM},
        {"socket_unix", "", 0},
        {"thread:socket_unix", "", 0},
    });
}

TEST_F(SandboxTest, PtraceIsRefusedWithEperm) {
    if (!Offers("tracing")) {
        GTEST_SKIP() << "ptrace stays open (no libseccomp, or AddressSanitizer's leak checker): " << report_;
    }
    Expect({{"ptrace", "", EPERM}, {"thread:ptrace", "", EPERM}});
}

TEST_F(SandboxTest, FilesOpenOnlyForReadingUnderThePluginModelAndCascadeDirectories) {
    if (!Offers("files")) {
        GTEST_SKIP() << "the kernel offers no Landlock: " << report_;
    }
    Expect({
        {"read", Path("/models/m.onnx"), 0},
        {"read", Path("/cascades/c.xml"), 0},
        {"read", Plugins() + "/" + PLUGIN, 0},
        {"read", "/etc/ld.so.cache", 0},
        {"read", Path("/outside/secret"), EACCES},
        {"thread:read", Path("/outside/secret"), EACCES},
        {"read", "/etc/passwd", EACCES},
        {"create", Path("/models/new"), EACCES},
        {"create", Path("/outside/new"), EACCES},
    });
    EXPECT_FALSE(fs::exists(Path("/models/new")));
}

// Another plugin, and the shared libraries it needs, load after the sandbox is in force.
TEST_F(SandboxTest, ALaterInitLoadsAnotherPluginAndItsLibraries) {
    uint64_t testkit = 0;
    ASSERT_TRUE(ReadReplyId(SendInit(client_, 0), testkit)) << log_;
    EXPECT_EQ(SendProcess(client_, testkit, {}, {}, {}, 0, 0).status, aiengine::SERVER_OK);
    if (std::string(VISION_PLUGIN_PATH).empty()) {
        GTEST_SKIP() << "no vision plugin in this build: the testkit plugin alone loads nothing but the "
                        "C library";
    }
    const RawReply vision = SendInit(client_, 0, {}, "libaiengine_plugin_vision.so", "resize");
    EXPECT_EQ(vision.status, aiengine::SERVER_OK) << log_;
}

// Through the server: the worker that serves a connection is in the sandbox, so a forbidden act of
// its engine fails the client's call with 10, logged with the errno it met, and the worker lives on.
TEST(SandboxThroughTheServer, AWorkersEngineIsRefusedAndItsClientGetsTen) {
    if (!SANDBOX_FILTERS_CALLS) {
        GTEST_SKIP() << "built without libseccomp: exec and sockets stay open";
    }
    FdLeakCheck leaks;
    TempDir runtime;
    ServerProcess server;
    const std::string log = runtime.Path() + "/server.log";
    ASSERT_TRUE(server.Start(runtime.Path(), TESTKIT_PLUGIN_DIR, {"--log-file", log}));
    RawClient client;
    ASSERT_TRUE(client.Connect(server.SocketPath()));
    uint64_t probe = 0;
    ASSERT_TRUE(ReadReplyId(SendInit(client, 0, {}, PROBE, "probe"), probe));
    const auto logged = [&log](const std::string& text) {
        const std::string all = FileText(log);
        return all.find(text) != std::string::npos;
    };
    for (const char* what : {"exec", "socket_inet"}) {
        const RawReply reply = SendProcess(client, probe, {{"try", what}}, {}, {}, 0, 0);
        ASSERT_EQ(reply.wire, wire::WireStatus::OK) << what;
        EXPECT_EQ(reply.status, aiengine::SERVER_E_ENGINE_FAILED) << what;
    }
    EXPECT_EQ(SendProcess(client, probe, {{"try", "socket_unix"}}, {}, {}, 0, 0).status, aiengine::SERVER_OK);
    EXPECT_TRUE(logged("failed PROCESS with " + std::to_string(100 + EPERM)));
    EXPECT_EQ(server.Stop(), 0);
}

}  // namespace
}  // namespace vuna::test
