/*
 * Turns the command line into Options in two passes. ParseOptions first lets getopt_long deliver
 * the options one by one to TakeOption, which hands those with an argument to TakeArgument. It
 * then takes the service type and plugin, and TakeOperands sorts what remains into configuration
 * entries and inputs. The passes share getopt's globals (optarg, optind, optopt), so their order
 * matters. A usage error prints its own line and comes back as EXIT_USAGE.
 */
#include "run_options.h"

#include <getopt.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "decimal.h"
#include "real_number.h"
#include "tensor_types.h"
#include "vuna_version.h"

namespace aiengine_run {
namespace {

// Numbered from 1000, above the character codes, so options with only a long form cannot collide
// with a short letter.
enum { OPT_TOLERANCE = 1000, OPT_VERSION };

// A long option returns the letter of its short form, so both reach the same case. A new option
// also needs its case in TakeOption, its text in Usage and, with a short form, its letter in the
// string given to getopt_long. The entry of zeros ends the table, as getopt_long requires.
const option LONG_OPTIONS[] = {
    {"input", required_argument, nullptr, 'i'},
    {"output", required_argument, nullptr, 'o'},
    {"param", required_argument, nullptr, 'p'},
    {"runtime-dir", required_argument, nullptr, 'r'},
    {"save", required_argument, nullptr, 's'},
    {"repeat", required_argument, nullptr, 'n'},
    {"compare-in-process", required_argument, nullptr, 'c'},
    {"tolerance", required_argument, nullptr, OPT_TOLERANCE},
    {"json", no_argument, nullptr, 'j'},
    {"describe", no_argument, nullptr, 'd'},
    {"verbose", no_argument, nullptr, 'v'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, OPT_VERSION},
    {nullptr, 0, nullptr, 0},
};

// The two lists at the end come from the type and format tables, so they follow those tables
// without a change here.
void Usage(std::FILE* to) {
    std::fprintf(to,
                 "usage: aiengine_run [OPTIONS] SERVICE_TYPE PLUGIN [KEY=VALUE...] [INPUT...]\n"
                 "  KEY=VALUE            an entry of the engine's configuration (cfgPara)\n"
                 "  INPUT, -i INPUT      FILE.npy, FILE:TYPE:SHAPE (raw bytes), IMAGE or IMAGE:FORMAT\n"
                 "  -o, --output DESC    an output tensor: TYPE:SHAPE (float32:1x1000) or\n"
                 "                       FORMAT:WIDTHxHEIGHT[xBATCH] (gray8:640x480); once per output\n"
                 "                       (default: the buffers the engine describes)\n"
                 "  -d, --describe       print the engine's inputs and outputs and run nothing\n"
                 "  -p, --param KEY=VALUE  an entry of the request's parameters (inPara)\n"
                 "  -r, --runtime-dir DIR  the server's socket directory (default $AIENGINE_RUNTIME_DIR\n"
                 "                       or /run/aiengine)\n"
                 "  -s, --save DIR       write each output as DIR/output_<i>.npy\n"
                 "  -n, --repeat N       run N times and report p50, p90 and p99 latency\n"
                 "  -c, --compare-in-process MODEL  run MODEL (an .onnx file) in this process with the\n"
                 "                       runtime the engine ran (ONNX Runtime with the engine's thread\n"
                 "                       count, or OpenCV DNN) and compare its outputs with the server's\n"
                 "      --tolerance T    largest difference counted as matching (default 1e-6)\n"
                 "  -j, --json           print one JSON object instead of text\n"
                 "  -v, --verbose        print the client library's log lines on standard error\n"
                 "  -h, --help           this text; --version: the client library's version\n"
                 "TYPE: %s\nFORMAT: %s\n",
                 ElementTypeNames().c_str(), PixelFormatNames().c_str());
}

bool KeyValue(const std::string& arg, vuna::Context& into) {
    // The first '=' splits, so "a=b=c" sets a to "b=c" and "a=" sets an empty value. "=x" has no
    // key and is refused.
    const size_t eq = arg.find('=');
    if (eq == std::string::npos || eq == 0) {
        return false;
    }
    into.Set(arg.substr(0, eq), arg.substr(eq + 1));
    return true;
}

// Takes the argument `arg` of option `c`, one of those that have one: 0, or EXIT_USAGE after its
// line on standard error.
int TakeArgument(int c, const char* arg, Options& o) {
    switch (c) {
        case 'i':
            o.inputs.push_back(arg);
            return 0;
        case 'o':
            o.outputs.push_back(arg);
            return 0;
        case 'p':
            if (!KeyValue(arg, o.params)) {
                std::fprintf(stderr, "aiengine_run: --param takes KEY=VALUE, not '%s'\n", arg);
                return EXIT_USAGE;
            }
            return 0;
        case 'r':
            o.runtimeDir = arg;
            return 0;
        case 's':
            o.saveDir = arg;
            return 0;
        case 'n':
            // The parser gets the bounds as well, so text that is no number and a count out of
            // range such as 0 end in the same message.
            if (!vuna::ParseDecimal(arg, o.repeat, 1L, 100000000L)) {
                std::fprintf(stderr, "aiengine_run: --repeat takes a count from 1 to 100000000, not '%s'\n",
                             arg);
                return EXIT_USAGE;
            }
            return 0;
        case 'c':
            o.compareModel = arg;
            return 0;
        default:  // OPT_TOLERANCE, the last one with an argument
            // Written as a negated >= so that a NaN, for which every such comparison is false, is
            // refused along with negative numbers.
            if (!ParseRealNumber(arg, o.tolerance) || !(o.tolerance >= 0)) {
                std::fprintf(stderr, "aiengine_run: --tolerance takes a number of 0 or more, not '%s'\n",
                             arg);
                return EXIT_USAGE;
            }
            return 0;
    }
}

// Takes option `c` (with its argument, if it has one): 0 to go on, or the exit status, with
// `done` set after --help and --version.
int TakeOption(int c, char** argv, Options& o, bool& done) {
    switch (c) {
        case 'j':
            o.json = true;
            return 0;
        case 'd':
            o.describe = true;
            return 0;
        case 'v':
            o.verbose = true;
            return 0;
        case 'h':
            Usage(stdout);
            // The status is 0 here as it is for an ordinary option, so `done` alone tells the
            // caller to stop.
            done = true;
            return 0;
        case OPT_VERSION:
            std::printf("aiengine_run (vuna engine client %s)\n", VUNA_VERSION_STRING);
            done = true;
            return 0;
        case 'i':
        case 'o':
        case 'p':
        case 'r':
        case 's':
        case 'n':
        case 'c':
        case OPT_TOLERANCE:
            return TakeArgument(c, optarg, o);
        default:  // '?': an unknown option, or one without its argument
            // getopt leaves the offending letter in optopt, and 0 for an unknown long option. The
            // test for 0 is needed because strchr finds the terminating null of the list when
            // asked for 0.
            std::fprintf(stderr, "aiengine_run: %s '%s'; aiengine_run --help lists the options\n",
                         optopt != 0 && std::strchr("ioprsnc", optopt) != nullptr ? "missing argument of"
                                                                                  : "unknown option",
                         argv[optind - 1]);
            return EXIT_USAGE;
    }
}

// The arguments after the plugin: KEY=VALUE entries of the configuration until the first input
// (an argument with no '=', a '/' before its '=', or the name of an existing file).
void TakeOperands(int argc, char** argv, Options& o) {
    // Once set it stays set, so every argument after the first input is an input, even one of the
    // form KEY=VALUE.
    bool inInputs = false;
    for (; optind < argc; ++optind) {
        const std::string arg = argv[optind];
        struct stat st;
        // With no '/' in the argument, find gives npos, which is greater than any position, so
        // "threads=4" is an entry. So is "model=/m/a.onnx", with '=' at 5 and '/' at 6, while
        // "out/a=1.npy" is an input. KeyValue comes last because it stores the entry; when it
        // refuses one such as "=x", the argument becomes an input.
        if (!inInputs && arg.find('=') != std::string::npos && arg.find('/') > arg.find('=') &&
            stat(arg.c_str(), &st) != 0 && KeyValue(arg, o.config)) {
            continue;
        }
        inInputs = true;
        o.inputs.push_back(arg);
    }
}

}  // namespace

int ParseOptions(int argc, char** argv, Options& o, bool& done) {
    done = false;
    // Silences getopt's own messages, since TakeOption prints the line for a bad option.
    opterr = 0;
    int c;
    // A colon marks a letter that takes an argument. When the loop ends with -1, optind stands at
    // the first argument that is no option, which the code below relies on.
    while ((c = getopt_long(argc, argv, "i:o:p:r:s:n:c:jvhd", LONG_OPTIONS, nullptr)) != -1) {
        const int status = TakeOption(c, argv, o, done);
        // Stops at the first error, and also at --help or --version, so options after those are
        // not looked at.
        if (status != 0 || done) {
            return status;
        }
    }
    // Checked before the two reads below, which would otherwise run past the arguments.
    if (argc - optind < 2) {
        std::fprintf(stderr,
                     "aiengine_run: give SERVICE_TYPE and PLUGIN (such as: aiengine_run onnx "
                     "libaiengine_plugin_onnx.so model=NAME.onnx INPUT.npy); --help lists the options\n");
        return EXIT_USAGE;
    }
    o.service = argv[optind++];
    o.plugin = argv[optind++];
    // Inputs given with -i are already in o.inputs by now, so they come before those given as
    // operands, wherever they stood on the command line.
    TakeOperands(argc, argv, o);
    return 0;
}

}  // namespace aiengine_run
