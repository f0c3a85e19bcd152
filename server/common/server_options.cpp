/*
 * Turns the command line into ServerSettings and writes the help, both from the table OPTIONS.
 * Parse hands getopt_long a copy of the table in that function's own form, gets back a code that
 * is an index into OPTIONS plus an offset, and lets that entry's apply function change the
 * settings. Usage walks the same table, so its order is the order of the help. getopt_long keeps
 * its state in globals, so two threads must not parse at once.
 */
#include "server_options.h"

#include <getopt.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "aiengine_engine_limits.h"
#include "decimal.h"
#include "vuna_version.h"

namespace aiengine {
namespace {

// Messages use this instead of argv[0], so they read the same however the program was started.
constexpr const char* PROGRAM = "aiengine_server";

bool ToU32(const char* text, uint32_t& field) {
    return vuna::ParseDecimal(text, field);
}

bool ToU64(const char* text, uint64_t& field) {
    return vuna::ParseDecimal(text, field);
}

std::string Number(uint64_t value) {
    return std::to_string(value);
}

// One option: its name, the placeholder of its value (null for a flag), what it does, its default
// as --help shows it (null: none to show), and how it goes into the settings (false: bad value).
struct Option {
    // Must begin with "--": LongOptions skips two characters to get the name getopt_long wants.
    const char* name;
    // Also decides the parsing: null becomes no_argument, anything else required_argument.
    const char* value;
    const char* help;
    std::string (*shownDefault)(const ServerSettings&);
    // Null for --help and --version, which Parse has to answer before it reaches the call.
    bool (*apply)(const char* value, ServerSettings& settings);
};

// The lambdas capture nothing, so they convert to plain function pointers. An option given twice
// replaces its earlier value, except --allow-uid, which adds to a list.
const Option OPTIONS[] = {
    {"--runtime-dir", "DIR", "directory of the socket aiengine_server.sock (required)", nullptr,
     [](const char* v, ServerSettings& s) {
         s.runtimeDir = v;
         return true;
     }},
    {"--plugin-dir", "DIR", "the only directory engine plugins are loaded from (required)", nullptr,
     [](const char* v, ServerSettings& s) {
         s.pluginDir = v;
         return true;
     }},
    {"--model-dir", "DIR", "the only directory models are read from; when named, it must exist",
     [](const ServerSettings& s) { return s.modelDir; },
     [](const char* v, ServerSettings& s) {
         s.modelDir = v;
         // Tells a named directory from the default even when both are the same path;
         // CheckServedDirs passes it on as `required`.
         s.modelDirGiven = true;
         return true;
     }},
    {"--cascade-dir", "DIR", "the only directory trained cascades are read from; when named, it must exist",
     [](const ServerSettings& s) { return s.cascadeDir; },
     [](const char* v, ServerSettings& s) {
         s.cascadeDir = v;
         s.cascadeDirGiven = true;
         return true;
     }},
    {"--allow-uid", "UID", "also serve clients of this uid (repeatable)",
     [](const ServerSettings&) { return std::string("only the server's own uid"); },
     [](const char* v, ServerSettings& s) {
         // Parsed into a local first, so a bad number adds nothing to the list.
         uint32_t uid = 0;
         if (!ToU32(v, uid)) {
             return false;
         }
         s.allowUids.push_back(static_cast<uid_t>(uid));
         return true;
     }},
    {"--max-connections", "N", "clients served at once; later ones are closed unanswered",
     [](const ServerSettings& s) { return Number(s.maxConnections); },
     [](const char* v, ServerSettings& s) { return ToU32(v, s.maxConnections); }},
    {"--max-services", "N", "services (engine clients) per connection; more get result 12",
     [](const ServerSettings& s) { return Number(s.maxServicesPerConnection); },
     [](const char* v, ServerSettings& s) { return ToU32(v, s.maxServicesPerConnection); }},
    {"--max-request-bytes", "N", "largest request item buffer; larger ones get result 5",
     [](const ServerSettings& s) { return Number(s.maxRequestBytes); },
     [](const char* v, ServerSettings& s) { return ToU32(v, s.maxRequestBytes); }},
    {"--max-mapped-bytes", "N", "bytes of tensor mappings a connection keeps for later commands",
     [](const ServerSettings& s) { return Number(s.maxMappedBytes); },
     [](const char* v, ServerSettings& s) { return ToU64(v, s.maxMappedBytes); }},
    {"--max-mapped-tensors", "N", "tensor mappings a connection keeps for later commands (0: none)",
     [](const ServerSettings& s) { return Number(s.maxMappedTensors); },
     [](const char* v, ServerSettings& s) { return ToU32(v, s.maxMappedTensors); }},
    {"--max-busy-per-process", "N", "commands of one client process running at once",
     [](const ServerSettings& s) { return Number(s.maxBusyPerProcess); },
     [](const char* v, ServerSettings& s) { return ToU32(v, s.maxBusyPerProcess); }},
    {"--idle-timeout-ms", "MS", "close a connection without a service silent this long (0: never)",
     [](const ServerSettings& s) { return Number(s.idleTimeoutMs); },
     [](const char* v, ServerSettings& s) { return ToU32(v, s.idleTimeoutMs); }},
    {"--worker-memory-max", "BYTES", "data memory (heap, stacks) of the worker of one connection (0: none)",
     [](const ServerSettings& s) { return Number(s.workerMemoryMax); },
     [](const char* v, ServerSettings& s) { return ToU64(v, s.workerMemoryMax); }},
    {"--worker-file-bytes-max", "BYTES", "bytes of client files one worker maps, kept and in flight",
     [](const ServerSettings& s) { return Number(s.workerFileBytesMax); },
     [](const char* v, ServerSettings& s) { return ToU64(v, s.workerFileBytesMax); }},
    {"--file-bytes-max", "BYTES", "bytes of client files all workers together map",
     [](const ServerSettings& s) { return Number(s.fileBytesMax); },
     [](const char* v, ServerSettings& s) { return ToU64(v, s.fileBytesMax); }},
    {"--cpus", "N", "cores the engines of all workers share (0: the CPUs of the server's affinity)",
     [](const ServerSettings& s) { return Number(s.cpus); },
     [](const char* v, ServerSettings& s) { return ToU32(v, s.cpus); }},
    {"--stop-timeout-ms", "MS", "on SIGTERM, how long running commands may take to finish",
     [](const ServerSettings& s) { return Number(s.stopTimeoutMs); },
     [](const char* v, ServerSettings& s) { return ToU32(v, s.stopTimeoutMs); }},
    {"--log-stderr", nullptr, "write the log to standard error, every level",
     [](const ServerSettings&) {
         return std::string("syslog, or warnings and errors on stderr without one");
     },
     [](const char*, ServerSettings& s) {
         // Shares logTarget with --log-file, so the later of the two on the command line wins.
         s.logTarget = "stderr";
         return true;
     }},
    {"--log-file", "PATH", "append the log to PATH, every level", nullptr,
     [](const char* v, ServerSettings& s) {
         s.logTarget = std::string("file:") + v;
         return true;
     }},
    {"--help", nullptr, "print this text and exit", nullptr, nullptr},
    {"--version", nullptr, "print the version and exit", nullptr, nullptr},
};

constexpr size_t OPTION_COUNT = sizeof(OPTIONS) / sizeof(OPTIONS[0]);
// The codes 1, ':' and '?' that getopt_long returns for its own purposes are below 256 too, so
// none can be mistaken for an entry: OPTIONS[0] has code 256, OPTIONS[3] has 259.
constexpr int FIRST_OPTION_CODE = 256;  // getopt_long's code of OPTIONS[i]: past every short option

// The table as getopt_long takes it (names without their "--"), with a null entry at the end.
struct LongOptions {
    // The constructor leaves the extra last entry as zeroed here; getopt_long finds the end of the
    // table by it.
    option entries[OPTION_COUNT + 1] = {};
    LongOptions() {
        for (size_t i = 0; i < OPTION_COUNT; ++i) {
            // The null flag pointer makes getopt_long return the code instead of storing it
            // somewhere. The name points into the literal in OPTIONS, so nothing is copied.
            entries[i] = {OPTIONS[i].name + 2, OPTIONS[i].value != nullptr ? required_argument : no_argument,
                          nullptr, FIRST_OPTION_CODE + static_cast<int>(i)};
        }
    }
};

// Maps a code back to its entry: 258 gives OPTIONS[2], while 1, 0 or a letter gives a negative
// index and so null.
const Option* OptionOf(int code) {
    const int index = code - FIRST_OPTION_CODE;
    return index >= 0 && static_cast<size_t>(index) < OPTION_COUNT ? &OPTIONS[index] : nullptr;
}

// The message has no newline at its end, unlike the texts of --help and --version.
ParseOutcome Bad(std::string& text, const std::string& reason) {
    text = std::string(PROGRAM) + ": " + reason + " (see " + PROGRAM + " --help)";
    return ParseOutcome::BAD_ARGUMENT;
}

}  // namespace

std::string ServerOptions::Usage() {
    // Not the settings parsed so far: "--cpus 4 --help" still shows 0 as the default.
    const ServerSettings defaults;
    std::string text =
        std::string("Usage: ") + PROGRAM + " --runtime-dir DIR --plugin-dir DIR [OPTION]...\n" +
        "Runs engine plugins for vuna engine clients that connect to DIR/aiengine_server.sock,\n"
        "until SIGTERM or SIGINT. Each connection is served by a worker process of its own\n"
        "(aiengine_worker); a worker that crashes or runs out of its budget ends its own\n"
        "client's connection only.\n\nOptions:\n";
    const auto headOf = [](const Option& option) {
        return std::string("  ") + option.name +
               (option.value != nullptr ? std::string(" ") + option.value : "");
    };
    size_t column = 0;  // where every help text starts: past the longest option
    for (const Option& option : OPTIONS) {
        // The 2 leaves a gap after the longest head: "  --worker-file-bytes-max BYTES" has 31
        // characters, so the help texts start at column 33.
        column = std::max(column, headOf(option).size() + 2);
    }
    for (const Option& option : OPTIONS) {
        std::string head = headOf(option);
        // No head is longer than column - 2, so this pads and cannot cut.
        head.resize(column, ' ');
        text += head + option.help;
        if (option.shownDefault != nullptr) {
            const std::string shown = " (default: " + option.shownDefault(defaults) + ")";
            // The default stays on the line up to 100 characters, else it goes below the help text
            // without its leading space. --max-busy-per-process: 33 + 46 + 13 = 92, stays; --cpus:
            // 33 + 77 + 13 = 123, moves.
            text += head.size() + std::strlen(option.help) + shown.size() <= 100
                        ? shown
                        : "\n" + std::string(column, ' ') + shown.substr(1);
        }
        text += "\n";
    }
    // An example of this rule: 8 cores and 3 busy workers give 8 / 3 = 2 threads each, and the
    // remainder 2 gives two of them a third: 3 + 3 + 2 = 8.
    text +=
        "\nCPU budget: while N workers run a command, each engine gets max(1, cores / N) threads,\n"
        "and the remainder (cores mod N) one more to as many of them, at most the \"threads\" it\n"
        "asked for, worked out again for every command: one busy client gets every core, several\n"
        "share them within one thread of each other.\n";
    // Values passed through Number follow their constants; the halves, the 200 ms and the pyramid
    // example are plain text and need changing by hand. The 48 million comes from 3840 * 2160 =
    // 8,294,400 pixels times 1 / (1 - 1 / 1.21), about 5.76, as each level shrinks both sides by
    // 1.1.
    text +=
        "\nFixed limits:\n"
        "  descriptors per message " +
        Number(defaults.maxHandlesPerMessage) +
        ": one carries the request file, so a Process takes at most " +
        Number(defaults.maxHandlesPerMessage - 1) +
        " tensors\n"
        "  encoded \"outPara\" of a reply, and each event: " +
        Number(defaults.maxReplyBytes) +
        " bytes\n"
        "  a reply the client does not take within " +
        Number(static_cast<uint64_t>(defaults.sendTimeoutMs)) + " ms closes its connection\n" +
        "  connections of one client uid, root included: half of --max-connections\n"
        "  client file bytes the workers of one uid map: half of --file-bytes-max\n"
        "  an engine still running 200 ms after its client hung up ends with its worker\n" +
        "\nEngine limits (a call past them fails with result 10 and a log line naming the limit):\n"
        "  vision resize: every side at most " +
        Number(AIE_RESIZE_MAX_SIDE) + " pixels, an output image at most " +
        Number(AIE_RESIZE_MAX_OUTPUT_PIXELS) +
        " pixels,\n"
        "    each output side at most " +
        Number(AIE_RESIZE_MAX_UPSCALE) +
        " times its input side\n"
        "  vision face_detect: scaleFactor at least " AIE_FACE_MIN_SCALE_FACTOR_TEXT
        ", the levels of the image pyramid at most\n"
        "    " +
        Number(AIE_FACE_MAX_PYRAMID_PIXELS) +
        " pixels together (3840x2160 at the default 1.1: 48 million,\n"
        "    about 480 MiB of its worker's memory)\n"
        "  onnx: a model's declared inputs and outputs at most " +
        Number(AIE_ONNX_MAX_TENSOR_BYTES) +
        " bytes together\n"
        "\nThe log goes where AI_LOG and AI_LOG_LEVEL say (syslog | stderr | file:PATH | none;\n"
        "debug | info | warn | error) unless --log-stderr or --log-file is given.\n"
        "Exit status: 0 after a clean stop, 1 when the server cannot start, 2 for a bad argument.\n";
    return text;
}

// Options in the order given ("--opt value" or "--opt=value"; a unique prefix names its option), up
// to a "--"; the server takes no other arguments.
ParseOutcome ServerOptions::Parse(int argc, char** argv, ServerSettings& settings, std::string& text) {
    // The text stays empty for RUN. Settings change option by option, so after another outcome the
    // options already read remain applied.
    text.clear();
    const LongOptions table;
    optind = 0;  // a fresh scan, whoever parsed before
    opterr = 0;  // the messages are ours
    for (;;) {
        // "-": a word that is no option comes back in order as code 1; ":": a missing value is ':'.
        const int code = getopt_long(argc, argv, "-:", table.entries, nullptr);
        if (code == -1) {
            break;
        }
        // For ':' and '?' the option concerned is in optopt, not in the code. A plain word (code
        // 1) yields null here and must be answered before the pointer is used.
        const Option* option = OptionOf(code == ':' || code == '?' ? optopt : code);
        if (code == 1) {
            return Bad(text, std::string("unknown option ") + optarg);
        }
        // The pointer is not null here: "-:" declares no short options, so only a long one from
        // the table can lack its value.
        if (code == ':') {
            return Bad(text, std::string(option->name) + " needs a value " + option->value);
        }
        if (code == '?') {
            // A flag given a value, as in "--help=x", leaves its own code in optopt; an unknown or
            // ambiguous long name leaves 0 there and so a null pointer.
            if (option != nullptr) {
                return Bad(text, std::string(option->name) + " takes no value");
            }
            // An unknown letter (optopt) may sit inside a word; an unknown long option is the word.
            return Bad(text, "unknown option " + (optopt != 0 ? std::string("-") + static_cast<char>(optopt)
                                                              : argv[optind - 1]));
        }
        // The table's full name, not the word typed: "--vers" arrives as --version.
        const std::string name = option->name;
        // Returns at once, so help is given even without the required directories or with a bad
        // argument further on; a bad one before it is reported instead.
        if (name == "--help") {
            text = Usage();
            return ParseOutcome::EXIT_OK;
        }
        if (name == "--version") {
            text = std::string(PROGRAM) + " " + VUNA_VERSION_STRING + "\n";
            return ParseOutcome::EXIT_OK;
        }
        if (!option->apply(optarg, settings)) {
            // Only numeric options get here, as the other apply functions always return true.
            // These four names are the ones parsed by ToU64; a new 64-bit option must join them,
            // or its message would state the 32-bit maximum.
            const char* largest = name == "--max-mapped-bytes" || name == "--worker-memory-max" ||
                                          name == "--worker-file-bytes-max" || name == "--file-bytes-max"
                                      ? "18446744073709551615"
                                      : "4294967295";
            return Bad(text, name + " wants a number from 0 to " + largest + ", not \"" + optarg + "\"");
        }
    }
    // Plain words already came back as code 1, so what is left can only follow a "--"; a "--" with
    // nothing after it is accepted.
    if (optind < argc) {
        return Bad(text, std::string("unknown option ") + argv[optind]);
    }
    // Checked after the scan, so the order of the options does not matter. "--runtime-dir=" with
    // nothing behind it counts as missing too.
    if (settings.runtimeDir.empty() || settings.pluginDir.empty()) {
        return Bad(text, "--runtime-dir and --plugin-dir are required");
    }
    return ParseOutcome::RUN;
}

}  // namespace aiengine
