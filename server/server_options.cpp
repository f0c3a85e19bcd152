/*
 * Turns the command line into ServerSettings, reading it as option and value pairs. Directory
 * options are stored as text; any other option goes through ParseNumber and then ApplyNumber,
 * which also rejects unknown names. Parsing stops at the first error, leaving earlier options
 * already applied.
 */
#include "server_options.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "server_log.h"

namespace aiengine {
namespace {

bool ParseNumber(const char* text, uint64_t max, uint64_t& value) {
    // strtoull itself would skip blanks and accept a sign, turning "-1" into a huge value, so the
    // first character must be a digit.
    if (text == nullptr || text[0] < '0' || text[0] > '9') {
        return false;
    }
    char* end = nullptr;
    unsigned long long parsed = std::strtoull(text, &end, 10);
    // "12x" stops at the x and is refused. Overflow yields ULLONG_MAX, which exceeds the
    // UINT32_MAX passed by Parse.
    if (*end != '\0' || parsed > max) {
        return false;
    }
    value = parsed;
    return true;
}

bool ApplyNumber(const std::string& option, uint64_t value, ServerSettings& settings) {
    if (option == "--allow-uid") {
        // Repeating this option adds another uid, while for the others the last value wins.
        settings.allowUids.push_back(static_cast<uid_t>(value));
    } else if (option == "--max-connections") {
        settings.maxConnections = static_cast<uint32_t>(value);
    } else if (option == "--max-services") {
        settings.maxServicesPerConnection = static_cast<uint32_t>(value);
    } else if (option == "--max-request-bytes") {
        settings.maxRequestBytes = static_cast<uint32_t>(value);
    } else if (option == "--stop-timeout-ms") {
        settings.stopTimeoutMs = static_cast<uint32_t>(value);
    } else {
        return false;
    }
    return true;
}

}  // namespace

bool ServerOptions::Parse(int argc, char** argv, ServerSettings& settings) {
    // With argc 4, i takes 1 and 3; the option at 3 has no value and is refused.
    for (int i = 1; i < argc; i += 2) {
        const std::string option = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (value == nullptr) {
            SERVER_LOGE("option %s needs a value", option.c_str());
            return false;
        }
        uint64_t number = 0;
        if (option == "--runtime-dir") {
            settings.runtimeDir = value;
        } else if (option == "--plugin-dir") {
            settings.pluginDir = value;
        } else if (option == "--model-dir") {
            settings.modelDir = value;
            settings.modelDirGiven = true;
        } else if (!ParseNumber(value, UINT32_MAX, number) || !ApplyNumber(option, number, settings)) {
            SERVER_LOGE("bad option %s %s", option.c_str(), value);
            return false;
        }
    }
    // An empty directory argument counts as missing too.
    if (settings.runtimeDir.empty() || settings.pluginDir.empty()) {
        SERVER_LOGE("--runtime-dir and --plugin-dir are required");
        return false;
    }
    return true;
}

}  // namespace aiengine
