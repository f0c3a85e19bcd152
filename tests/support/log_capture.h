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

// The fields of one line of the library's framing `file function(line)::"[CV]::" "message"`.
struct LineFields {
    std::string file;
    std::string function;
    int line = -1;
    std::string message;
};

// Splits `line` of the framing `file function(line)<marker>message<closing>` into its fields; false
// when it is not framed that way. The function may hold parentheses itself ("operator()"): the line
// number's are the last before the marker.
inline bool ParseFramedLine(const std::string& line, const std::string& marker, const std::string& closing,
                            LineFields& fields) {
    const size_t space = line.find(' ');
    const size_t close = space == std::string::npos ? std::string::npos : line.find(marker, space);
    const size_t open = close == std::string::npos ? std::string::npos : line.rfind('(', close);
    const size_t start = close + marker.size();
    if (open == std::string::npos || open <= space || close == open + 1 ||
        line.size() < start + closing.size() ||
        line.compare(line.size() - closing.size(), closing.size(), closing) != 0) {
        return false;
    }
    const std::string number = line.substr(open + 1, close - open - 1);
    if (number.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    fields.file = line.substr(0, space);
    fields.function = line.substr(space + 1, open - space - 1);
    fields.line = std::stoi(number);
    fields.message = line.substr(start, line.size() - closing.size() - start);
    return true;
}

// A line of the client library: `file function(line)::"[CV]::" "message"`.
inline bool ParseLine(const std::string& line, LineFields& fields) {
    return ParseFramedLine(line, ")::\"[CV]::\" \"", "\"", fields);
}

// A line of the transport or the server: `file function(line): message`.
inline bool ParsePlainLine(const std::string& line, LineFields& fields) {
    return ParseFramedLine(line, "): ", "", fields);
}

// True when `line` is framed and comes from `file` and `function` with exactly `message`.
inline bool LineIs(const std::string& line, const std::string& file, const std::string& function,
                   const std::string& message) {
    LineFields fields;
    return ParseLine(line, fields) && fields.file == file && fields.function == function &&
           fields.message == message;
}

class LogCapture {
public:
    LogCapture() { AI_Log_SetSink(&LogCapture::Sink, this); }
    ~LogCapture() { AI_Log_SetSink(nullptr, nullptr); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogLine> Lines() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.clear();
    }
    // The message part of each line: the text between `"[CV]::" "` and the closing quote.
    std::vector<std::string> Messages() const {
        std::vector<std::string> out;
        for (const LogLine& l : Lines()) {
            out.push_back(MessageOf(l.line));
        }
        return out;
    }
    bool Contains(const std::string& message) const {
        for (const std::string& m : Messages()) {
            if (m == message) {
                return true;
            }
        }
        return false;
    }
    // The message of a line: of the client library's framing `file function(line)::"[CV]::" "..."`,
    // or of the transport's and server's `file function(line): ...`; any other line whole.
    static std::string MessageOf(const std::string& line) {
        static const std::string marker = "::\"[CV]::\" \"";
        size_t pos = line.find(marker);
        if (pos != std::string::npos && line.back() == '"') {
            size_t start = pos + marker.size();
            return line.substr(start, line.size() - 1 - start);
        }
        LineFields fields;
        return ParsePlainLine(line, fields) ? fields.message : line;
    }

private:
    static void Sink(int level, const char* tag, const char* line, void* context) {
        auto* self = static_cast<LogCapture*>(context);
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->lines_.push_back(LogLine{level, tag, line});
    }

    mutable std::mutex mutex_;
    std::vector<LogLine> lines_;
};

}  // namespace vuna::test

#endif
