#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "server_log.h"

namespace aiengine {
namespace {

struct Kept {
    std::mutex mutex;
    bool taken = false;
    std::string text;
};

Kept& State() {
    static Kept* kept = new Kept();  // never destroyed: errors may be logged from exit handlers
    return *kept;
}

}  // namespace

void FirstError::Note(const char* format, ...) {
    Kept& kept = State();
    std::lock_guard<std::mutex> lock(kept.mutex);
    if (kept.taken) {
        return;
    }
    char buffer[512];
    va_list args;
    va_start(args, format);
    const int length = std::vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    if (length >= 0) {
        kept.taken = true;
        kept.text = buffer;  // a longer message is cut at the buffer's size
    }
}

std::string FirstError::Text() {
    Kept& kept = State();
    std::lock_guard<std::mutex> lock(kept.mutex);
    return kept.text;
}

}  // namespace aiengine
