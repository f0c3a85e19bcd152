/*
 * Calls into a plugin. The plugin interface is C, but a plugin written in C++ may still let an
 * exception out of an entry point: CallPlugin catches whatever comes out, so that nothing unwinds
 * into the server's own frames, and hands back what it was for the caller's log line.
 */
#ifndef AIENGINE_PLUGIN_CALL_H
#define AIENGINE_PLUGIN_CALL_H

#include <cstdio>
#include <exception>

namespace aiengine {

// What a plugin let out, on one log line.
struct PluginThrew {
    char what[256] = "";
};

// Runs `call`; false with `threw` set when an exception came out of it.
template <typename Call>
bool CallPlugin(Call&& call, PluginThrew& threw) noexcept {
    try {
        call();
        return true;
    } catch (const std::exception& e) {
        std::snprintf(threw.what, sizeof(threw.what), "%s", e.what());
    } catch (...) {
        std::snprintf(threw.what, sizeof(threw.what), "an exception of unknown type");
    }
    for (char* c = threw.what; *c != '\0'; ++c) {
        if (*c == '\n' || *c == '\r') {
            *c = ' ';
        }
    }
    return false;
}

}  // namespace aiengine

#endif
