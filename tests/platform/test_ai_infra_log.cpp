/*
 * Exercises the log macros and the log library inside the test process. A line travels from a
 * macro or AI_Log_Print to a sink, a file or another target, and the tests compare both what
 * arrived and the length returned. LogCapture is the sink for as long as it lives, so captured
 * lines are read inside its scope. The file and target settings belong to the process, so a test
 * that changes them passes null at the end to undo them.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ai_infra_log.h"
#include "cv_log.h"
#include "log_capture.h"

namespace vuna::test {
void Init();  // logs "Init success" from line 57 of engine_client.cpp
}

namespace {

using vuna::test::LogCapture;

// The whole line can be compared because the #line directive in the logging file pins the number
// to 57, wherever the call really stands.
TEST(LogMacroTest, BuildsTheConventionalLineByteForByte) {
    LogCapture capture;
    vuna::test::Init();
    auto lines = capture.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, 1);
    EXPECT_EQ(lines[0].tag, "ENGINE");
    EXPECT_EQ(lines[0].line, "engine_client.cpp Init(57)::\"[CV]::\" \"Init success\"");
}

// Logs from a constructor and a destructor, with a tag of its own in the first and the default tag
// in the second.
struct Widget {
    Widget() { CV_LOGE_TAG("OTHER", "made %d", 7); }
    ~Widget() { CV_LOGI("gone"); }
};

// The inner block ends the Widget before the lambda runs, so the order is constructor, destructor,
// lambda.
TEST(LogMacroTest, NamesConstructorsDestructorsAndLambdasBare) {
    LogCapture capture;
    { Widget w; }
    auto lambda = [] { CV_LOGI("in lambda %s", "x"); };
    lambda();
    auto lines = capture.Lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].level, 3);
    EXPECT_EQ(lines[0].tag, "OTHER");
    // The line number is left out and the text on either side of it is searched for, so edits that
    // move the code do not break the test.
    EXPECT_NE(lines[0].line.find("test_ai_infra_log.cpp Widget("), std::string::npos) << lines[0].line;
    EXPECT_NE(lines[0].line.find(")::\"[CV]::\" \"made 7\""), std::string::npos) << lines[0].line;
    // The leading space proves the name is bare: a qualified "Widget::~Widget(" would not match.
    EXPECT_NE(lines[1].line.find(" ~Widget("), std::string::npos) << lines[1].line;
    EXPECT_NE(lines[2].line.find(" operator()("), std::string::npos) << lines[2].line;
    EXPECT_EQ(LogCapture::MessageOf(lines[2].line), "in lambda x");
}

TEST(LogLibraryTest, DeliversLongLinesWhole) {
    LogCapture capture;
    std::string big(5000, 'x');
    // The result counts the message alone: 5000 characters plus the 4 of "|end" make 5004.
    EXPECT_EQ(AI_Log_Print(1, "T", "%s|end", big.c_str()), 5004);
    auto lines = capture.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].line, big + "|end");
}

// A temporary file for the logger to append to, removed at the end of the test.
class TempLogFile {
public:
    // mkstemp creates the file and writes the chosen name into path_. The descriptor is closed at
    // once because the logger opens the file by its path.
    TempLogFile() {
        const int fd = mkstemp(path_);
        made_ = fd >= 0;
        if (made_) {
            close(fd);
        }
    }
    ~TempLogFile() { unlink(path_); }
    // A copy would remove the same file a second time, and too early if it died first.
    TempLogFile(const TempLogFile&) = delete;
    TempLogFile& operator=(const TempLogFile&) = delete;
    bool Made() const { return made_; }
    const char* Path() const { return path_; }
    std::vector<std::string> Lines() const {
        std::ifstream in(path_);
        std::vector<std::string> got;
        for (std::string line; std::getline(in, line);) {
            got.push_back(line);
        }
        return got;
    }

private:
    // The text has 20 characters and the terminating null makes 21. It must be a writable array,
    // since mkstemp replaces the six X in place.
    char path_[21] = "/tmp/vuna_log_XXXXXX";
    bool made_ = false;
};

// When the capture ends, its line must be missing from the file, and so must the line logged after
// null has given the file up.
TEST(LogLibraryTest, AppendsToAFileAndFallsBack) {
    TempLogFile file;
    ASSERT_TRUE(file.Made());
    ASSERT_EQ(AI_Log_SetFile(file.Path()), 0);
    AI_Log_Print(3, "TAG", "first %d", 1);
    AI_Log_Print(1, "TAG", "second");
    {
        LogCapture capture;  // a sink takes precedence over the file
        AI_Log_Print(1, "TAG", "to the sink");
        EXPECT_EQ(capture.Lines().size(), 1u);
    }
    ASSERT_EQ(AI_Log_SetFile(nullptr), 0);
    AI_Log_Print(1, "TAG", "to syslog, not the file");
    EXPECT_EQ(file.Lines(), (std::vector<std::string>{"E TAG first 1", "I TAG second"}));
    EXPECT_EQ(AI_Log_SetFile("/nonexistent-dir/x.log"), -1);
}

// A line no destination takes is dropped before it is formatted, and the call returns 0; each
// setting that changes where lines go changes which lines that is.
TEST(LogLibraryTest, LinesNoDestinationTakesAreNotFormatted) {
    TempLogFile file;
    ASSERT_TRUE(file.Made());
    ASSERT_EQ(AI_Log_SetFile(file.Path()), 0);
    EXPECT_EQ(AI_Log_Print(0, "T", "debug %d", 1), 0);  // below the file's threshold
    // "info 1" has six characters; the level letter and tag that the file shows before it are not
    // counted.
    EXPECT_EQ(AI_Log_Print(1, "T", "info %d", 1), 6);
    ASSERT_EQ(AI_Log_SetTarget("none"), 0);
    EXPECT_EQ(AI_Log_Print(3, "T", "error %d", 1), 0);
    {
        LogCapture capture;  // a sink takes every level
        EXPECT_EQ(AI_Log_Print(0, "T", "debug %d", 2), 7);
        EXPECT_EQ(capture.Lines().size(), 1u);
    }
    EXPECT_EQ(AI_Log_Print(3, "T", "error %d", 2), 0);  // the sink gone: "none" again
    // Choosing a file ends the "none" set above. The file is appended to, so "info 1" from before
    // is still there at the final comparison.
    ASSERT_EQ(AI_Log_SetFile(file.Path()), 0);
    EXPECT_EQ(AI_Log_Print(3, "T", "error %d", 3), 7);
    ASSERT_EQ(AI_Log_SetTarget(nullptr), 0);
    EXPECT_EQ(file.Lines(), (std::vector<std::string>{"I T info 1", "E T error 3"}));
}

TEST(LogLibraryTest, LinesFromManyThreadsArriveWhole) {
    LogCapture capture;
    constexpr int threads = 8;
    constexpr int perThread = 500;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([t] {
            for (int i = 0; i < perThread; ++i) {
                AI_Log_Print(1, "T", "thread %d line %d payload %s", t, i, "abcdefghijklmnopqrstuvwxyz");
            }
        });
    }
    // All threads are joined before the lines are read, so no call is still under way when they
    // are counted.
    for (auto& th : pool) {
        th.join();
    }
    auto lines = capture.Lines();
    ASSERT_EQ(lines.size(), static_cast<size_t>(threads * perThread));
    std::set<std::string> distinct;
    for (const auto& l : lines) {
        EXPECT_NE(l.line.find(" payload abcdefghijklmnopqrstuvwxyz"), std::string::npos);
        distinct.insert(l.line);
    }
    // Each pair of thread and line number occurs once, so 8 times 500 calls must give 4000
    // different lines; a repeated line would make the set smaller.
    EXPECT_EQ(distinct.size(), lines.size());
}

}  // namespace
