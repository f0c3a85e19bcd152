// What aiengine_server says to the person who starts it: --help and --version, one line and exit 2
// for a bad argument, exit 1 and the reason when it cannot start, and where its log goes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "child_run.h"
#include "fd_count.h"
#include "server_process.h"
#include "staged_tree.h"
#include "temp_dir.h"
#include "vuna_version.h"

namespace vuna::test {
namespace {

// Starts the server program as a child process with chosen arguments and environment, then checks
// its exit status and the text on its two output streams, mostly word for word. RunServer puts the
// program's path in front of the arguments and passes AI_LOG=none unless a test gives another
// environment. The command-line tests need nothing else, while the start tests take a new runtime
// directory from a fixture. Where a server has to stay up during a check, ServerProcess starts it,
// and the test stops it before reading its log file.
ChildResult RunServer(const std::vector<std::string>& args,
                      const std::vector<std::string>& env = {"AI_LOG=none"}) {
    ChildInvocation invocation;
    invocation.argv = {AIENGINE_SERVER_PATH};
    invocation.argv.insert(invocation.argv.end(), args.begin(), args.end());
    invocation.env = env;
    invocation.emulator = AIENGINE_EMULATOR;
    return RunChild(invocation);
}

// A file that cannot be opened gives an empty string, not an error, so callers notice it only
// through what they then look for in the text.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST(ServerCommandLineTest, HelpListsEveryOptionWithItsDefaultAndVersionPrintsTheVersion) {
    FdLeakCheck leaks;
    const ChildResult help = RunServer({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.err, "");
    for (const char* option : {"--runtime-dir DIR", "--plugin-dir DIR", "--model-dir DIR", "--allow-uid UID",
                               "--max-connections N", "--max-services N", "--max-request-bytes N",
                               "--max-busy-per-process N", "--idle-timeout-ms MS", "--stop-timeout-ms MS",
                               "--log-stderr", "--log-file PATH", "--help", "--version"}) {
        // The line break and two spaces in front tie the match to the start of an option's line,
        // and the space behind stops a longer name from matching: "--help" is not found in
        // "--helpful".
        EXPECT_TRUE(Contains(help.out, std::string("\n  ") + option + " ")) << option << "\n" << help.out;
    }
    // Two of these phrases depend on layout: "at most" must end its line, with 67108864 after four
    // spaces on the next. Wrapping the help text differently breaks the match even if no word
    // changes.
    for (const char* shown :
         {"(default: 128)", "(default: 32)", "(default: 1048576)", "(default: 5000)", "at most 63 tensors",
          "Exit status: 0", "every side at most 16384 pixels", "scaleFactor at least 1.01",
          "at most\n    67108864 pixels together", "inputs and outputs at most 1073741824 bytes together"}) {
        EXPECT_TRUE(Contains(help.out, shown)) << shown;
    }
    const ChildResult version = RunServer({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, std::string("aiengine_server ") + VUNA_VERSION_STRING + "\n");
}

TEST(ServerCommandLineTest, ABadArgumentIsOneLineAndStatusTwo) {
    // Each line is the whole of standard error without its final newline, which the comparison
    // adds. The numeric cases sit just outside the range: 4294967296 is one more than the largest
    // 32-bit value, and -1 is one less than zero.
    const struct {
        std::vector<std::string> args;
        std::string line;
    } cases[] = {
        {{"--bogus"}, "aiengine_server: unknown option --bogus (see aiengine_server --help)"},
        {{"runtime"}, "aiengine_server: unknown option runtime (see aiengine_server --help)"},
        {{"--runtime-dir"}, "aiengine_server: --runtime-dir needs a value DIR (see aiengine_server --help)"},
        {{"--runtime-dir", "/tmp"},
         "aiengine_server: --runtime-dir and --plugin-dir are required (see aiengine_server --help)"},
        {{"--max-services", "x"},
         "aiengine_server: --max-services wants a number from 0 to 4294967295, not \"x\" (see "
         "aiengine_server --help)"},
        {{"--max-connections", "4294967296"},
         "aiengine_server: --max-connections wants a number from 0 to 4294967295, not \"4294967296\" (see "
         "aiengine_server --help)"},
        {{"--allow-uid", "-1"},
         "aiengine_server: --allow-uid wants a number from 0 to 4294967295, not \"-1\" (see aiengine_server "
         "--help)"},
        // --opt=value is --opt value; "--" ends the options, and the server takes no other words.
        {{"--runtime-dir=/tmp"},
         "aiengine_server: --runtime-dir and --plugin-dir are required (see aiengine_server --help)"},
        {{"--max-services=+1"},
         "aiengine_server: --max-services wants a number from 0 to 4294967295, not \"+1\" (see "
         "aiengine_server --help)"},
        {{"--log-stderr=yes"}, "aiengine_server: --log-stderr takes no value (see aiengine_server --help)"},
        {{"--runtime-dir", "/tmp", "--", "--plugin-dir", "/tmp"},
         "aiengine_server: unknown option --plugin-dir (see aiengine_server --help)"},
        {{"-x"}, "aiengine_server: unknown option -x (see aiengine_server --help)"},
    };
    for (const auto& c : cases) {
        // Names the failing case by its expected message, since all cases share the same
        // expectations.
        SCOPED_TRACE(c.line);
        FdLeakCheck leaks;
        const ChildResult run = RunServer(c.args);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, c.line + "\n");
    }
}

// The manual page lists each option of --help once, and no other.
TEST(ServerCommandLineTest, TheManualPageListsEveryOptionOnce) {
    const ChildResult help = RunServer({"--help"});
    ASSERT_EQ(help.status, 0);
    std::vector<std::string> options;
    std::istringstream helpLines(help.out);
    for (std::string line; std::getline(helpLines, line);) {
        // Option lines are those indented by exactly two spaces before the dashes, so continuation
        // lines with a deeper indent are passed over.
        if (line.rfind("  --", 0) == 0) {
            // Cuts the name at the first space after the indent: in "  --log-file PATH" that space
            // is at 12, so 10 characters from position 2 give "--log-file".
            options.push_back(line.substr(2, line.find(' ', 2) - 2));
        }
    }
    // An entry of the OPTIONS section: ".TP", then ".B" or ".BI" with the option's name.
    std::vector<std::string> entries;
    std::istringstream page(ReadFile(AIENGINE_MAN_PAGE));
    bool inOptions = false;
    std::string previous;
    // The loop's own step updates previous, so it holds the line directly above, and an entry
    // counts only when .TP stands immediately before it.
    for (std::string line; std::getline(page, line); previous = line) {
        if (line.rfind(".SH", 0) == 0) {
            // Any section heading sets this again, so the entries stop at the next .SH after
            // OPTIONS.
            inOptions = line == ".SH OPTIONS";
        } else if (inOptions && previous == ".TP" &&
                   (line.rfind(".B \\-\\-", 0) == 0 || line.rfind(".BI \\-\\-", 0) == 0)) {
            // Drops the request word and then whatever follows the name, such as the argument of a
            // .BI line.
            std::string name = line.substr(line.find(' ') + 1);
            name = name.substr(0, name.find(' '));
            // The page writes each dash as a backslash and a dash. Erasing just the backslash
            // turns "\-\-log\-file" into "--log-file", and every pass shortens the name, so the
            // loop ends.
            for (size_t at; (at = name.find("\\-")) != std::string::npos;) {
                name.erase(at, 1);
            }
            entries.push_back(name);
        }
    }
    // Without this, two empty lists would compare equal and the test would pass having checked
    // nothing.
    ASSERT_FALSE(options.empty()) << help.out;
    // Sorting makes the order in the page irrelevant but keeps duplicates, so an option listed
    // twice still makes the lists differ.
    std::sort(options.begin(), options.end());
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, options);
}

class ServerStartTest : public ::testing::Test {
protected:
    void SetUp() override {
        runtimeDir_ = tmp_.Path() + "/run";
        // A fatal failure here keeps the test body from running without its runtime directory.
        ASSERT_EQ(mkdir(runtimeDir_.c_str(), 0755), 0);
    }
    TempDir tmp_;
    std::string runtimeDir_;
};

TEST_F(ServerStartTest, WhatStopsTheStartIsSaidWithStatusOne) {
    FdLeakCheck leaks;
    // Whatever the log's destination: the reason reaches standard error.
    ChildResult run = RunServer({"--runtime-dir", runtimeDir_, "--plugin-dir", tmp_.Path() + "/none"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "aiengine_server: plugin directory [" + tmp_.Path() + "/none] is not a directory\n");

    // The plugin directory is a good one this time, so the runtime directory is the only thing
    // wrong and the message does not depend on which is checked first.
    run = RunServer({"--runtime-dir", tmp_.Path() + "/none", "--plugin-dir", TESTKIT_PLUGIN_DIR});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "aiengine_server: runtime directory [" + tmp_.Path() + "/none] is not a directory\n");

    ServerProcess live;
    const std::string liveLog = tmp_.Path() + "/live.log";
    ASSERT_TRUE(live.Start(runtimeDir_, TESTKIT_PLUGIN_DIR, {"--log-file", liveLog}));
    run = RunServer({"--runtime-dir", runtimeDir_, "--plugin-dir", TESTKIT_PLUGIN_DIR});
    EXPECT_EQ(run.status, 1);
    // The first socket it would make, its statistics socket, is held by the live server.
    EXPECT_EQ(run.err,
              "aiengine_server: [" + runtimeDir_ +
                  "/aiengine_stat.sock] is in use (a live server listens on it, or it is not a socket)\n");
    // Stopping comes before the log is read, so lines written during the stop are checked too. It
    // also leaves the missing log directory as the only obstacle for the last run below.
    EXPECT_EQ(live.Stop(), 0) << "the live server is untouched";
    // Its check that the socket is live is no failure of the live server's: no error line there.
    std::ifstream log(liveLog);
    for (std::string line; std::getline(log, line);) {
        EXPECT_NE(line.rfind("E ", 0), 0u) << line;
    }

    run = RunServer({"--runtime-dir", runtimeDir_, "--plugin-dir", TESTKIT_PLUGIN_DIR, "--log-file",
                     tmp_.Path() + "/none/server.log"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "aiengine_server: cannot open the log file " + tmp_.Path() +
                           "/none/server.log: No such file or directory\n");
}

TEST_F(ServerStartTest, ARuntimeDirectoryItCannotWriteIsSaid) {
    std::string server = AIENGINE_SERVER_PATH;
    std::string emulator = AIENGINE_EMULATOR;
    std::vector<std::string> env = {"AI_LOG=none"};
    // Declared outside the branch because the child runs from this tree after the branch has
    // ended.
    StagedTree copy;  // for another uid: the build tree may be out of its reach
    int uid = -1;
    std::string readOnly = runtimeDir_;
    if (geteuid() == 0) {  // root writes anywhere: run a copy as nobody in a directory of root's
        uid = 65534;
        server = StageServer(copy);
        emulator = emulator.empty() ? "" : copy.AddProgram(emulator);
        ASSERT_TRUE(copy.Ok() && !server.empty() && copy.AddLibraries(BUILD_LIB_DIR));
        for (const std::string& entry : copy.ChildEnv()) {
            env.push_back(entry);
        }
        readOnly = copy.Root();
    } else {
        // Without root, taking the write bit from the test's own directory is enough to make
        // creating the socket fail.
        ASSERT_EQ(chmod(readOnly.c_str(), 0555), 0);
    }
    FdLeakCheck leaks;
    ChildInvocation invocation;
    // "/" is a directory any uid can reach, so the plugin directory does not become the reason for
    // the failure.
    invocation.argv = {server, "--runtime-dir", readOnly, "--plugin-dir", "/"};
    invocation.env = env;
    invocation.uid = uid;
    invocation.emulator = emulator;
    const ChildResult run = RunChild(invocation);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err,
              "aiengine_server: cannot create [" + readOnly + "/aiengine_stat.sock]: Permission denied\n");
    // Gives back the mode from SetUp before the fixture's temporary directory goes. The checks
    // above are EXPECT, not ASSERT, so this is reached even when they fail.
    chmod(runtimeDir_.c_str(), 0755);
}

TEST_F(ServerStartTest, LogOptionsWinOverTheEnvironment) {
    FdLeakCheck leaks;
    // --log-stderr: every level, although AI_LOG asks for nothing.
    ChildResult run =
        RunServer({"--runtime-dir", runtimeDir_, "--plugin-dir", tmp_.Path() + "/none", "--log-stderr"},
                  {"AI_LOG=none", "AI_LOG_LEVEL"});
    EXPECT_EQ(run.status, 1);
    std::vector<std::string> lines = LinesOf(run.err);
    // Fatal, because lines[0] is read next.
    ASSERT_EQ(lines.size(), 2u) << run.err;
    // The text between the parentheses is left unchecked: this matches up to the opening one, and
    // the next check starts at the closing one.
    EXPECT_EQ(lines[0].rfind("E AIENGINE_SERVER served_dirs.cpp OpenServedDir(", 0), 0u) << lines[0];
    EXPECT_TRUE(Contains(lines[0], "): plugin directory [" + tmp_.Path() + "/none] is not a directory"));

    // --log-file: the information lines of a whole run, start to stop.
    const std::string log = tmp_.Path() + "/server.log";
    ServerProcess server;
    ASSERT_TRUE(server.Start(runtimeDir_, TESTKIT_PLUGIN_DIR, {"--log-file", log}));
    // The log is read only after the stop, since its "stopped" line is among those expected.
    EXPECT_EQ(server.Stop(), 0);
    const std::string text = ReadFile(log);
    EXPECT_TRUE(Contains(text, "I AIENGINE_SERVER server.cpp Run(")) << text;
    EXPECT_TRUE(Contains(text, "): serving on [" + runtimeDir_ + "/aiengine_server.sock]")) << text;
    EXPECT_TRUE(Contains(text, "): stopped\n")) << text;
}

}  // namespace
}  // namespace vuna::test
