#include "server_process.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "conv_model.h"

namespace vuna::bench {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto START_LIMIT = std::chrono::seconds(10);
constexpr auto STOP_LIMIT = std::chrono::seconds(10);
constexpr auto POLL_STEP = std::chrono::milliseconds(10);

struct State {
    bool tried = false;
    std::string error;
    pid_t pid = -1;
    std::string runtimeDir;
};

State& Server() {
    static State state;
    return state;
}

std::string ExecutableDir() {
    char path[4096];
    ssize_t len = readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (len <= 0) {
        return ".";
    }
    path[len] = '\0';
    std::string text(path);
    return text.substr(0, text.rfind('/'));
}

bool Exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

// Child side of the fork: the server dies with the suite, whatever kills the suite.
[[noreturn]] void ExecServer(const std::string& binary, const std::string& runtimeDir,
                             const std::string& pluginDir, const std::string& modelDir, pid_t parent) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) {
        _exit(127);
    }
    execl(binary.c_str(), binary.c_str(), "--runtime-dir", runtimeDir.c_str(), "--plugin-dir",
          pluginDir.c_str(), "--model-dir", modelDir.c_str(), static_cast<char*>(nullptr));
    _exit(127);
}

// Waits for the socket; false (with the reason) when the server exits or takes too long.
bool WaitReady(State& s, const std::string& socket) {
    const auto deadline = Clock::now() + START_LIMIT;
    while (Clock::now() < deadline) {
        if (Exists(socket)) {
            return true;
        }
        int status = 0;
        if (waitpid(s.pid, &status, WNOHANG) == s.pid) {
            s.pid = -1;
            s.error = "aiengine_server exited before it was ready (status " + std::to_string(status) + ")";
            return false;
        }
        std::this_thread::sleep_for(POLL_STEP);
    }
    s.error = "aiengine_server did not create " + socket + " within 10 s";
    return false;
}

void Start(State& s) {
    const std::string dir = ExecutableDir();
    const std::string binary = dir + "/aiengine_server";
    const std::string pluginDir = dir + "/../lib/aiengine/plugins";
    if (!Exists(binary) || !Exists(pluginDir + "/libaiengine_plugin_echo.so")) {
        s.error = "no " + binary + " or no echo plugin in " + pluginDir;
        return;
    }
    char pattern[] = "/tmp/vuna_bench.XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        s.error = "mkdtemp failed, errno " + std::to_string(errno);
        return;
    }
    s.runtimeDir = pattern;
    // The generated convolution model is the one model the server offers.
    const std::string modelDir = s.runtimeDir + "/models";
    const std::string model = ConvModel::Bytes();
    if (mkdir(modelDir.c_str(), 0700) != 0 ||
        !std::ofstream(modelDir + "/" + CONV_MODEL_NAME, std::ios::binary)
             .write(model.data(), static_cast<std::streamsize>(model.size()))) {
        s.error = "cannot write the model into " + modelDir;
        return;
    }
    const pid_t parent = getpid();
    s.pid = fork();
    if (s.pid == 0) {
        ExecServer(binary, s.runtimeDir, pluginDir, modelDir, parent);
    }
    if (s.pid < 0) {
        s.error = "fork failed, errno " + std::to_string(errno);
        return;
    }
    if (WaitReady(s, s.runtimeDir + "/aiengine_server.sock")) {
        setenv("AIENGINE_RUNTIME_DIR", s.runtimeDir.c_str(), 1);
    }
}

}  // namespace

const std::string& ServerProcess::Ensure() {
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);
    State& s = Server();
    if (!s.tried) {
        s.tried = true;
        Start(s);
    }
    return s.error;
}

void ServerProcess::Stop() {
    State& s = Server();
    if (s.pid > 0) {
        kill(s.pid, SIGTERM);
        const auto deadline = Clock::now() + STOP_LIMIT;
        while (waitpid(s.pid, nullptr, WNOHANG) == 0) {
            if (Clock::now() >= deadline) {
                kill(s.pid, SIGKILL);
                waitpid(s.pid, nullptr, 0);
                break;
            }
            std::this_thread::sleep_for(POLL_STEP);
        }
        s.pid = -1;
    }
    if (!s.runtimeDir.empty()) {
        // The server removes its socket on SIGTERM; after SIGKILL it is still there.
        unlink((s.runtimeDir + "/aiengine_server.sock").c_str());
        unlink((s.runtimeDir + "/models/" + CONV_MODEL_NAME).c_str());
        rmdir((s.runtimeDir + "/models").c_str());
        rmdir(s.runtimeDir.c_str());
        s.runtimeDir.clear();
    }
}

}  // namespace vuna::bench
