// aiengine_server started by systemd-socket-activate, which holds the listening socket before the
// server exists: the first client connects and sends its command while no server runs yet.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "fd_count.h"
#include "raw_client.h"
#include "run_as.h"
#include "server_commands.h"
#include "server_process.h"
#include "staged_tree.h"
#include "stat_format.h"
#include "unix_listeners.h"

namespace vuna::test {
namespace {

namespace fs = std::filesystem;

// systemd-socket-activate listening on `socket`, with `command` as the service program.
class Activator {
public:
    Activator(const std::string& socketPath, bool seqpacket, const std::vector<std::string>& command) {
        std::vector<std::string> args = {SYSTEMD_SOCKET_ACTIVATE, "-l", socketPath};
        if (seqpacket) {
            args.insert(args.begin() + 1, "--seqpacket");
        }
        args.insert(args.end(), command.begin(), command.end());
        pid_ = Spawn(ExecImage(std::move(args), {}));
    }
    ~Activator() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    // Exit status of the program (systemd-socket-activate becomes it), -1 when it did not exit
    // within `limit`.
    int Wait(std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        int status = 0;
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > end) {
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    pid_t Pid() const { return pid_; }
    int Stop() {
        kill(pid_, SIGTERM);
        return Wait(std::chrono::seconds(10));
    }

private:
    pid_t pid_ = -1;
};

// Waits (up to 10 s) until `holder` listens on `path`: the socket file appears at bind, before
// the listen, and a client connecting in between is refused.
bool WaitForListener(const std::string& path, pid_t holder) {
    for (int i = 0; i < 1000 && !ListensOn(path, holder); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return ListensOn(path, holder);
}

// The words before the server's path: in a cross build the emulator (one program, which execs
// itself into the server and keeps the pid), named to the server for its workers too; none otherwise.
std::vector<std::string> EmulatorWords(const std::string& emulator = AIENGINE_EMULATOR) {
    if (!RunsEmulated()) {
        return {};
    }
    return {"/usr/bin/env", "AIENGINE_WORKER_EMULATOR=" + emulator, emulator};
}

class SocketActivationTest : public ::testing::Test {
protected:
    // The server behind a gate: the shell keeps the activator's pid (LISTEN_PID) and becomes the
    // server only once the gate file exists.
    std::vector<std::string> GatedServer() const {
        std::vector<std::string> command = {
            "/bin/sh", "-c", "while [ ! -e \"$0\" ]; do sleep 0.01; done; shift; exec \"$@\"", gate_, "--"};
        for (const std::string& word : EmulatorWords()) {
            command.push_back(word);
        }
        command.insert(command.end(),
                       {AIENGINE_SERVER_PATH, "--runtime-dir", runtime_, "--plugin-dir", TESTKIT_PLUGIN_DIR});
        return command;
    }

    TempDir tmp_;
    std::string runtime_ = tmp_.Path();
    std::string socket_ = tmp_.Path() + "/aiengine_server.sock";
    std::string gate_ = tmp_.Path() + "/gate";
};

TEST_F(SocketActivationTest, FirstClientConnectsBeforeTheServerRuns) {
    FdLeakCheck leaks;
    Activator activator(socket_, true, GatedServer());
    ASSERT_TRUE(WaitForListener(socket_, activator.Pid()));
    RawClient client;
    ASSERT_TRUE(client.Connect(socket_));
    // The INIT waits in the socket while no server exists; the gate opens 200 ms later.
    std::thread opener([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::ofstream(gate_).put('1');
    });
    RawReply init = SendInit(client, 0);
    opener.join();
    EXPECT_EQ(init.status, 0);
    uint64_t id = 0;
    EXPECT_TRUE(ReadReplyId(init, id));
    EXPECT_TRUE(fs::exists(runtime_ + "/" + aiengine::STAT_SOCKET_NAME));
    client.Close();
    EXPECT_EQ(activator.Stop(), 0);
    // The socket was handed over, so it is not the server's to remove; its own statistics socket is.
    EXPECT_TRUE(fs::exists(socket_));
    EXPECT_FALSE(fs::exists(runtime_ + "/" + aiengine::STAT_SOCKET_NAME));
}

TEST_F(SocketActivationTest, AStreamSocketIsRefused) {
    std::ofstream(gate_).put('1');
    Activator activator(socket_, false, GatedServer());
    ASSERT_TRUE(WaitForListener(socket_, activator.Pid()));
    // The activator runs the program on the first connection; handed a stream socket, the server
    // must refuse it and exit.
    UniqueFd client(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_.c_str(), sizeof(addr.sun_path) - 1);
    ASSERT_EQ(connect(client.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    EXPECT_EQ(activator.Wait(std::chrono::seconds(10)), 1);
}

// How the packaged unit runs: root (the service manager) makes the socket, the server runs as a
// user of its own and serves a client of a third uid on its allow list. The client sees root as
// the socket's peer, which is what lets the client transport trust a server that is not its uid.
TEST_F(SocketActivationTest, ServerOfItsOwnUserServesAnotherUserThroughARootSocket) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to run the server and the client as other uids";
    }
    constexpr uid_t SERVER_UID = 1;  // daemon
    // What the two users run must be reachable by them, libraries included: the build's run path
    // may point into a directory they cannot enter, so the staged libraries come first.
    StagedTree tree;
    const std::string server = StageServer(tree);
    const std::string plugins = tree.AddDirectory(TESTKIT_PLUGIN_DIR, "plugins");
    ASSERT_TRUE(tree.Ok() && !server.empty() && !plugins.empty() && tree.AddLibraries(BUILD_LIB_DIR));
    // The runtime directory belongs to the server's user, as RuntimeDirectory= makes it.
    ASSERT_EQ(chown(runtime_.c_str(), SERVER_UID, SERVER_UID), 0);
    // env gives the copy its libraries and the sanitizers' suppressions files of the copy.
    std::vector<std::string> command = {"/usr/bin/setpriv", "--reuid=1", "--regid=1", "--clear-groups",
                                        "/usr/bin/env"};
    for (const std::string& entry : tree.ChildEnv()) {
        command.push_back(entry);
    }
    // The emulator's script too, from the staged tree: the build's may be out of the users' reach.
    for (const std::string& word : EmulatorWords(RunsEmulated() ? tree.AddProgram(AIENGINE_EMULATOR) : "")) {
        ASSERT_FALSE(word.empty());
        command.push_back(word);
    }
    command.insert(command.end(), {server, "--runtime-dir", runtime_, "--plugin-dir", plugins, "--allow-uid",
                                   std::to_string(NOBODY)});
    Activator activator(socket_, true, command);
    ASSERT_TRUE(WaitForListener(socket_, activator.Pid()));
    ASSERT_EQ(chmod(socket_.c_str(), 0666), 0);  // SocketMode=0666 of the unit
    const std::string socketPath = socket_;
    EXPECT_TRUE(AsNobody([&socketPath] {
        RawClient client;
        uid_t peer = 12345;
        return client.Connect(socketPath) && wire::WireChannel::PeerUid(client.Socket(), peer) && peer == 0 &&
               SendInit(client, 0).status == 0;
    }));
    std::ifstream status("/proc/" + std::to_string(activator.Pid()) + "/status");
    std::string line;
    while (std::getline(status, line) && line.rfind("Uid:", 0) != 0) {
    }
    EXPECT_EQ(line.substr(0, 7), "Uid:\t1\t") << line;
    EXPECT_EQ(activator.Stop(), 0);
}

}  // namespace
}  // namespace vuna::test
