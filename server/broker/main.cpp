// aiengine_server: see --help (server_options.cpp) for the command line.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ai_infra_log.h"
#include "server.h"
#include "server_log.h"
#include "server_options.h"

int main(int argc, char** argv) {
    // Before any thread exists: the stop signals are taken through a signalfd, and a client that
    // vanishes must never kill us with SIGPIPE.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGCHLD);  // the broker learns of its workers' ends through its signalfd
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    signal(SIGPIPE, SIG_IGN);

    aiengine::ServerSettings settings;
    std::string text;
    // Its workers are started with the same options, as given (option parsing may reorder argv).
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    switch (aiengine::ServerOptions::Parse(argc, argv, settings, text)) {
        case aiengine::ParseOutcome::EXIT_OK:
            std::fputs(text.c_str(), stdout);
            return 0;
        case aiengine::ParseOutcome::BAD_ARGUMENT:
            std::fprintf(stderr, "%s\n", text.c_str());
            return 2;
        case aiengine::ParseOutcome::RUN:
            break;
    }
    settings.arguments = arguments;
    if (!settings.logTarget.empty() && AI_Log_SetTarget(settings.logTarget.c_str()) != 0) {
        const std::string file = settings.logTarget.substr(settings.logTarget.find(':') + 1);
        std::fprintf(stderr, "aiengine_server: cannot open the log file %s: %s\n", file.c_str(),
                     std::strerror(errno));
        return 1;
    }
    aiengine::Server server(std::move(settings));
    const int status = server.Run();
    if (status != 0) {
        const std::string reason = aiengine::FirstError::Text();
        std::fprintf(stderr, "aiengine_server: %s\n",
                     reason.empty() ? "cannot start (see the log)" : reason.c_str());
    }
    return status;
}
