// What every fault test checks: the error lines, in order, and nothing left open or mapped.
#ifndef VUNA_TEST_FAULT_SUPPORT_H
#define VUNA_TEST_FAULT_SUPPORT_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fault_injector.h"
#include "fd_count.h"
#include "log_capture.h"

namespace vuna::test {

// Mappings of shared-memory files: request and reply files, heap buffers.
inline size_t SharedMappings() {
    return MappingCount("memfd:") + MappingCount("dmabuf") + MappingCount("/dev/dma_heap");
}

// True when `message` is `pattern`, or starts with it when the pattern ends in "...".
inline bool MessageMatches(const std::string& message, const std::string& pattern) {
    const std::string dots = "...";
    if (pattern.size() >= dots.size() &&
        pattern.compare(pattern.size() - dots.size(), dots.size(), dots) == 0) {
        return message.compare(0, pattern.size() - dots.size(), pattern, 0, pattern.size() - dots.size()) ==
               0;
    }
    return message == pattern;
}

// `expected` occurs among the logged messages in this order (other lines may come between),
// each at error level.
inline void ExpectErrorsInOrder(const LogCapture& log, const std::vector<std::string>& expected) {
    const std::vector<LogLine> lines = log.Lines();
    size_t next = 0;
    for (const LogLine& line : lines) {
        if (next < expected.size() && MessageMatches(LogCapture::MessageOf(line.line), expected[next])) {
            EXPECT_EQ(line.level, 3) << expected[next];
            ++next;
        }
    }
    std::string all;
    for (const LogLine& line : lines) {
        all += "\n  " + line.tag + ": " + LogCapture::MessageOf(line.line);
    }
    EXPECT_EQ(next, expected.size()) << "missing \"" << (next < expected.size() ? expected[next] : "")
                                     << "\" in:" << all;
}

// Arms one fault for a scope, checks that it fired, and leaves every call disarmed.
class ArmedFault {
public:
    ArmedFault(FaultCall call, unsigned skip, int error) : call_(call) {
        FaultReset();
        FaultArm(call, skip, error);
    }
    ~ArmedFault() {
        EXPECT_EQ(FaultInjected(call_), 1u) << "the armed call was never made";
        FaultReset();
    }
    ArmedFault(const ArmedFault&) = delete;
    ArmedFault& operator=(const ArmedFault&) = delete;

private:
    FaultCall call_;
};

}  // namespace vuna::test

#endif
