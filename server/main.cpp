// aiengine_server --runtime-dir DIR --plugin-dir DIR [--model-dir DIR] [--allow-uid UID]...
#include <signal.h>
#include <unistd.h>

#include "server.h"
#include "server_options.h"

int main(int argc, char** argv) {
    // Before any thread exists: the stop signals are taken through a signalfd, and a client that
    // vanishes must never kill us with SIGPIPE.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    signal(SIGPIPE, SIG_IGN);

    aiengine::ServerSettings settings;
    if (!aiengine::ServerOptions::Parse(argc, argv, settings)) {
        return 2;
    }
    aiengine::Server server(std::move(settings));
    const int status = server.Run();
    if (server.LeftThreadsBehind()) {
        _exit(status);  // a connection thread still runs on the server's state: nothing is destroyed
    }
    return status;
}
