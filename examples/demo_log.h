// Takes the library's log lines while the demo runs (through AI_Log_SetSink, as an application
// would), appends them to a file when one is named, and counts them by level for the summary.
#ifndef VUNA_DEMO_LOG_H
#define VUNA_DEMO_LOG_H

#include <cstdio>
#include <mutex>
#include <string>

#include "ai_infra_log.h"

namespace demo {

class DemoLog {
public:
    // `path` may be null: the lines are then only counted.
    explicit DemoLog(const char* path) : file_(path != nullptr ? std::fopen(path, "w") : nullptr) {
        AI_Log_SetSink(&DemoLog::Take, this);
    }
    ~DemoLog() {
        AI_Log_SetSink(nullptr, nullptr);
        if (file_ != nullptr) {
            std::fclose(file_);
        }
    }
    DemoLog(const DemoLog&) = delete;
    DemoLog& operator=(const DemoLog&) = delete;

    int Lines() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    int Errors() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return errors_;
    }
    // The first error line, which says why a failed call failed; empty when there was none.
    std::string FirstError() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return firstError_;
    }

private:
    // Called for every line of the library and the transport, on whichever thread logs it.
    static void Take(int level, const char* tag, const char* line, void* context) {
        auto* self = static_cast<DemoLog*>(context);
        std::lock_guard<std::mutex> lock(self->mutex_);
        ++self->lines_;
        self->errors_ += level == AI_LOG_LEVEL_ERROR ? 1 : 0;
        if (level == AI_LOG_LEVEL_ERROR && self->firstError_.empty()) {
            self->firstError_ = std::string(tag) + " " + line;
        }
        if (self->file_ != nullptr) {
            std::fprintf(self->file_, "%d %s %s\n", level, tag, line);
        }
    }

    mutable std::mutex mutex_;
    std::FILE* file_;
    int lines_ = 0;
    int errors_ = 0;
    std::string firstError_;
};

}  // namespace demo

#endif
