// Captures the lines of the log library for a test's lifetime (through its sink).
#ifndef VUNA_TEST_LOG_CAPTURE_H
#define VUNA_TEST_LOG_CAPTURE_H

#include <mutex>
#include <string>
#include <vector>

#include "ai_infra_log.h"

namespace vuna::test {

struct LogLine {
    int level;
    std::string tag;
    std::string line;
};

class LogCapture {
public:
    LogCapture() { AI_Log_SetSink(&LogCapture::Sink, this); }
    ~LogCapture() { AI_Log_SetSink(nullptr, nullptr); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogLine> Lines() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.clear();
    }
    // The message part of each line: the text between `"[CV]::" "` and the closing quote.
    std::vector<std::string> Messages() const
    {
        std::vector<std::string> out;
        for (const LogLine& l : Lines()) {
            out.push_back(MessageOf(l.line));
        }
        return out;
    }
    bool Contains(const std::string& message) const
    {
        for (const std::string& m : Messages()) {
            if (m == message) {
                return true;
            }
        }
        return false;
    }
    static std::string MessageOf(const std::string& line)
    {
        static const std::string marker = "::\"[CV]::\" \"";
        size_t pos = line.find(marker);
        if (pos == std::string::npos || line.empty() || line.back() != '"') {
            return line;
        }
        size_t start = pos + marker.size();
        return line.substr(start, line.size() - 1 - start);
    }

private:
    static void Sink(int level, const char* tag, const char* line, void* context)
    {
        auto* self = static_cast<LogCapture*>(context);
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->lines_.push_back(LogLine{level, tag, line});
    }

    mutable std::mutex mutex_;
    std::vector<LogLine> lines_;
};

}  // namespace vuna::test

#endif
