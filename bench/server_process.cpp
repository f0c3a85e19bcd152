/*
 * Starts one aiengine_server on demand and keeps it for the whole suite. Ensure() runs Start()
 * once, and Start() writes the generated models into a fresh temporary directory before it
 * launches the binary. Both outcomes stay in one shared State, which Stop() uses to end the
 * process and delete the directory. Stop() takes no lock, so it must not overlap with Ensure(),
 * and it leaves `tried` set, so no later call starts a second server.
 */
#include "server_process.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "conv_model.h"
#include "support/server_process.h"

namespace vuna::bench {
namespace {

struct State {
    bool tried = false;
    std::string error;
    std::unique_ptr<test::ServerProcess> server;
    std::string runtimeDir;
};

State& Server() {
    static State state;
    return state;
}

// readlink adds no terminator, so one byte is kept back for it. An executable at /b/bin/suite
// gives "/b/bin", and the plugins are then sought in /b/bin/../lib/aiengine/plugins.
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

void Start(State& s) {
    const std::string dir = ExecutableDir();
    const std::string binary = dir + "/aiengine_server";
    const std::string pluginDir = dir + "/../lib/aiengine/plugins";
    if (!Exists(binary) || !Exists(pluginDir + "/libaiengine_plugin_echo.so")) {
        s.error = "no " + binary + " or no echo plugin in " + pluginDir;
        return;
    }
    // A writable array, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/vuna_bench.XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        s.error = "mkdtemp failed, errno " + std::to_string(errno);
        return;
    }
    // Recorded before the remaining steps, so Stop() also removes the directory of a start that
    // failed halfway.
    s.runtimeDir = pattern;
    // The generated models are the models the server offers.
    const std::string modelDir = s.runtimeDir + "/models";
    if (mkdir(modelDir.c_str(), 0700) != 0) {
        s.error = "cannot make " + modelDir;
        return;
    }
    for (const NetModel* net : {&ConvNet(), &FaceNet()}) {
        const std::string model = net->bytes();
        if (!std::ofstream(modelDir + "/" + net->fileName, std::ios::binary)
                 .write(model.data(), static_cast<std::streamsize>(model.size()))) {
            s.error = "cannot write the model into " + modelDir;
            return;
        }
    }
    // The server dies with the suite, whatever kills the suite.
    s.server = std::make_unique<test::ServerProcess>(binary);
    s.server->DieWithParent();
    // VUNA_BENCH_SERVER_LOG=FILE appends the log of the server and its workers, every level, to FILE.
    std::vector<std::string> args = {"--model-dir", modelDir};
    if (const char* log = getenv("VUNA_BENCH_SERVER_LOG")) {
        args.insert(args.end(), {"--log-file", log});
    }
    if (!s.server->Start(s.runtimeDir, pluginDir, args)) {
        s.error = "aiengine_server exited or did not accept connections on " + s.server->SocketPath() +
                  " within 10 s";
        s.server.reset();
        return;
    }
    // Set only once the server accepts connections; the final 1 replaces a value inherited from
    // the environment.
    setenv("AIENGINE_RUNTIME_DIR", s.runtimeDir.c_str(), 1);
}

}  // namespace

const std::string& ServerProcess::Ensure() {
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);
    State& s = Server();
    if (!s.tried) {
        // Set before the attempt, so a failed start is not repeated, with its wait of up to 10 s,
        // for each case.
        s.tried = true;
        Start(s);
    }
    return s.error;
}

void ServerProcess::Stop() {
    State& s = Server();
    if (s.server != nullptr) {
        static_cast<void>(s.server->Stop());  // SIGTERM, then SIGKILL after 10 s
        s.server.reset();
    }
    if (!s.runtimeDir.empty()) {
        // The server removes its socket on SIGTERM; after SIGKILL it is still there.
        std::error_code ignored;
        std::filesystem::remove_all(s.runtimeDir, ignored);
        // An empty path makes a second Stop() do nothing.
        s.runtimeDir.clear();
    }
}

}  // namespace vuna::bench
