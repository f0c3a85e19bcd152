// The command line of aiengine_run: the engine, its configuration, the tensors and what to report.
#ifndef AIENGINE_RUN_OPTIONS_H
#define AIENGINE_RUN_OPTIONS_H

#include <string>
#include <vector>

#include "engine_service.h"

namespace aiengine_run {

// The exit statuses besides 0.
constexpr int EXIT_RUN_FAILED = 1;
constexpr int EXIT_USAGE = 2;

struct Options {
    std::string service;
    std::string plugin;
    vuna::Context config;
    vuna::Context params;
    std::vector<std::string> inputs;
    std::vector<std::string> outputs;
    std::string runtimeDir;
    std::string saveDir;
    std::string compareModel;
    double tolerance = 1e-6;
    long repeat = 1;
    bool json = false;
    bool verbose = false;
    bool describe = false;
};

// Reads the command line into `o`. 0 to run; otherwise the exit status, after its line on
// standard error. --help and --version print their text and give 0 with `done` set.
int ParseOptions(int argc, char** argv, Options& o, bool& done);

}  // namespace aiengine_run

#endif
