/*
 * Command line of aiengine_server. Every option, its value, its help text and its default are in
 * one table (server_options.cpp), from which --help is printed; add an option there.
 */
#ifndef AIENGINE_SERVER_OPTIONS_H
#define AIENGINE_SERVER_OPTIONS_H

#include <string>

#include "server_settings.h"

namespace aiengine {

enum class ParseOutcome {
    RUN,           // `settings` are filled: start the server
    EXIT_OK,       // --help or --version: print `text` on standard output and exit 0
    BAD_ARGUMENT,  // print `text` (one line) on standard error and exit 2
};

class ServerOptions {
public:
    ServerOptions() = delete;

    static ParseOutcome Parse(int argc, char** argv, ServerSettings& settings, std::string& text);
    // The --help text, with the defaults of a fresh ServerSettings.
    static std::string Usage();
};

}  // namespace aiengine

#endif
