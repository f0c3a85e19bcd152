// The log library's destinations and threshold as a program meets them: AI_LOG and AI_LOG_LEVEL
// read once, the program's own choice above them, and the default that never drops lines silently.
// Each case runs log_probe in a fresh process, because the environment is read at first use.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "child_run.h"
#include "fd_count.h"
#include "staged_tree.h"

namespace vuna::test {
namespace {

using Lines = std::vector<std::string>;

// The four lines the probe logs, one for each level from 0 to 3, as stderr, a file and syslog show
// them. The tests name the lines they expect by these letters.
const std::string D = "D PROBE line 0";
const std::string I = "I PROBE line 1";
const std::string W = "W PROBE line 2";
const std::string E = "E PROBE line 3";

// A file that does not exist reads as empty text, so a case that expects no file lines need not
// care whether the file was created.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Replaces every "@" by the case's directory.
std::string In(const std::string& text, const std::string& dir) {
    std::string out;
    for (char c : text) {
        // With the directory /tmp/x, "file:@/out.log" becomes "file:/tmp/x/out.log". The tables
        // can so name paths that are known only at run time.
        out += c == '@' ? dir : std::string(1, c);
    }
    return out;
}

// Probe starts log_probe with the given settings and returns its exit status and output. Files it
// writes land in dir_, which all cases of one test share.
class LogSwitchTest : public ::testing::Test {
protected:
    ChildResult Probe(const std::vector<std::string>& env, const std::vector<std::string>& args,
                      std::function<bool()> beforeExec = nullptr) {
        ChildInvocation invocation;
        invocation.argv = {LOG_PROBE_PATH};
        for (const std::string& arg : args) {
            invocation.argv.push_back(In(arg, dir_.Root()));
        }
        // These two names come first and the case's own settings are added after them.
        invocation.env = {"AI_LOG", "AI_LOG_LEVEL"};  // nothing of the test's own environment
        for (const std::string& entry : env) {
            invocation.env.push_back(In(entry, dir_.Root()));
        }
        invocation.beforeExec = std::move(beforeExec);
        invocation.emulator = TestEmulator();
        return RunChild(invocation);
    }
    Lines FileLines(const std::string& name) { return LinesOf(ReadFile(dir_.Root() + "/" + name)); }

    StagedTree dir_;
};

// Every case states what must arrive at all three places, so an empty list is a check too: it
// proves that lines did not also go there.
struct SwitchCase {
    const char* name;
    std::vector<std::string> env;
    std::vector<std::string> args;
    Lines stderrLines;
    Lines fileLines;  // of @/out.log
    Lines sinkLines;
};

// The "read once" case expects six lines: the probe switches the variables to none and error
// between its two rounds, and the second round must still log I, W and E to stderr.
TEST_F(LogSwitchTest, EnvironmentAndProgramChooseWhereLinesGo) {
    const std::vector<SwitchCase> cases = {
        {"stderr, info by default", {"AI_LOG=stderr"}, {}, {I, W, E}, {}, {}},
        {"stderr at debug", {"AI_LOG=stderr", "AI_LOG_LEVEL=debug"}, {}, {D, I, W, E}, {}, {}},
        {"stderr at info", {"AI_LOG=stderr", "AI_LOG_LEVEL=info"}, {}, {I, W, E}, {}, {}},
        {"stderr at warn", {"AI_LOG=stderr", "AI_LOG_LEVEL=warn"}, {}, {W, E}, {}, {}},
        {"stderr at error", {"AI_LOG=stderr", "AI_LOG_LEVEL=error"}, {}, {E}, {}, {}},
        {"a file", {"AI_LOG=file:@/out.log"}, {}, {}, {I, W, E}, {}},
        {"a file at warn", {"AI_LOG=file:@/out.log", "AI_LOG_LEVEL=warn"}, {}, {}, {W, E}, {}},
        {"none", {"AI_LOG=none", "AI_LOG_LEVEL=debug"}, {}, {}, {}, {}},
        {"read once", {"AI_LOG=stderr"}, {"again"}, {I, W, E, I, W, E}, {}, {}},
        // The program's choice wins over the environment's.
        {"file over stderr", {"AI_LOG=stderr"}, {"file", "@/out.log"}, {}, {I, W, E}, {}},
        {"target over none", {"AI_LOG=none"}, {"target", "stderr"}, {I, W, E}, {}, {}},
        {"target file over stderr", {"AI_LOG=stderr"}, {"target", "file:@/out.log"}, {}, {I, W, E}, {}},
        {"the threshold holds for the program's file",
         {"AI_LOG_LEVEL=error"},
         {"file", "@/out.log"},
         {},
         {E},
         {}},
        {"a sink over everything, every level",
         {"AI_LOG=file:@/out.log", "AI_LOG_LEVEL=error"},
         {"sink", "target", "stderr"},
         {},
         {},
         {"sink 0 PROBE line 0", "sink 1 PROBE line 1", "sink 2 PROBE line 2", "sink 3 PROBE line 3"}},
    };
    for (const SwitchCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The logger appends, so the lines of an earlier case would otherwise show up in this one.
        unlink((dir_.Root() + "/out.log").c_str());
        // Declared inside the loop so that each case is checked for left-over descriptors by
        // itself.
        FdLeakCheck leaks;
        const ChildResult run = Probe(c.env, c.args);
        // The probe exits with 3 when a call of the log library refuses and with 2 for an argument
        // it does not know; comparing output would then mean little, so the test stops here.
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(LinesOf(run.err), c.stderrLines);
        EXPECT_EQ(FileLines("out.log"), c.fileLines);
        // The probe writes to standard output only from its sink, so this output is empty unless
        // the case installs one.
        EXPECT_EQ(LinesOf(run.out), c.sinkLines);
    }
}

// An unusable setting must cost no lines: the program still exits 0, the note comes first, and the
// lines from info up follow on stderr.
TEST_F(LogSwitchTest, UnusableChoicesSayWhyAndFallBackToStderr) {
    const struct {
        const char* name;
        std::vector<std::string> env;
        // The first AI_LOG in each note is the tag; the name after it is the variable the message
        // speaks of.
        std::string note;
        Lines lines;
    } cases[] = {
        {"unknown target",
         {"AI_LOG=loud"},
         "W AI_LOG AI_LOG: unknown target \"loud\" (syslog, stderr, file:PATH or none); writing to stderr",
         {I, W, E}},
        {"a file that cannot be opened",
         {"AI_LOG=file:@/missing/out.log"},
         "W AI_LOG AI_LOG: cannot open @/missing/out.log: No such file or directory; writing to stderr",
         {I, W, E}},
        {"unknown level",
         {"AI_LOG=stderr", "AI_LOG_LEVEL=loud"},
         "W AI_LOG AI_LOG_LEVEL: unknown level \"loud\" (debug, info, warn or error)",
         {I, W, E}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FdLeakCheck leaks;
        const ChildResult run = Probe(c.env, {});
        ASSERT_EQ(run.status, 0) << run.err;
        // The note goes through the same replacement as the settings, because the message quotes
        // the path with the real directory in it.
        Lines expected = {In(c.note, dir_.Root())};
        expected.insert(expected.end(), c.lines.begin(), c.lines.end());
        EXPECT_EQ(LinesOf(run.err), expected);
    }
    // The program's own calls refuse and leave the destination as it was.
    const ChildResult refused = Probe({"AI_LOG=stderr"}, {"target", "loud"});
    // The probe leaves as soon as a call refuses, before it logs its lines, so the status is what
    // shows the refusal.
    EXPECT_EQ(refused.status, 3);
    EXPECT_EQ(Probe({"AI_LOG=stderr"}, {"file", "@/missing/out.log"}).status, 3);
}

// Runs the probe in a mount namespace of its own whose /dev holds only what `dev` holds, so the
// test decides whether a syslog socket exists at /dev/log. Skips where namespaces are not allowed.
class SyslogSwitchTest : public LogSwitchTest {
protected:
    // A failed assertion here makes gtest skip the test body, so no probe runs with an empty
    // directory name.
    void SetUp() override {
        dev_ = dir_.AddWritableDirectory("dev");
        ASSERT_FALSE(dev_.empty());
    }
    // A datagram socket at <dev>/log, as syslogd keeps one.
    void Listen() {
        // SOCK_CLOEXEC keeps the test's socket out of the probe, which must reach it through
        // /dev/log like any other program.
        listener_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // The address starts zeroed and the copy stops one byte short of the field, so the path
        // ends in a null. The directory name must be short enough to fit with "/log" after it.
        std::strncpy(addr.sun_path, (dev_ + "/log").c_str(), sizeof(addr.sun_path) - 1);
        ASSERT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    }
    void TearDown() override {
        // Only tests that call Listen have a socket; in the others the value is still -1.
        if (listener_ >= 0) {
            close(listener_);
        }
    }
    ChildResult ProbeWithDev(const std::vector<std::string>& env) {
        const std::string dev = dev_;
        // Handed to Probe as the step before exec, and the order matters. unshare gives the
        // process its own mount table, making "/" private stops mounts from spreading back to the
        // machine, and only then is the directory bound over /dev. The first failure ends the
        // chain with false, and the tests below take status 125 to mean that the namespace could
        // not be set up.
        ChildResult run = Probe(env, {}, [dev] {
            return unshare(CLONE_NEWNS) == 0 &&
                   mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                   mount(dev.c_str(), "/dev", nullptr, MS_BIND, nullptr) == 0;
        });
        return run;
    }
    // Every datagram that arrived, as "<level letter> <tag> <line>" after syslog's own header.
    Lines Received() {
        Lines lines;
        char buffer[2048];
        // The probe has ended by now, so its datagrams are already queued. MSG_DONTWAIT makes recv
        // return -1 once the queue is empty instead of waiting for more.
        for (ssize_t n; (n = recv(listener_, buffer, sizeof(buffer), MSG_DONTWAIT)) > 0;) {
            const std::string datagram(buffer, static_cast<size_t>(n));
            const size_t body = datagram.find("vuna[");
            const size_t colon = datagram.find("]: ", body);
            lines.push_back(body == std::string::npos || colon == std::string::npos
                                ? "?" + datagram
                                : datagram.substr(colon + 3));
        }
        return lines;
    }

    std::string dev_;
    int listener_ = -1;
};

TEST_F(SyslogSwitchTest, DefaultUsesSyslogWhereItAcceptsAConnection) {
    // The socket is opened before the leak check starts, since it stays open until TearDown and
    // would otherwise count as left behind.
    Listen();
    FdLeakCheck leaks;
    // No setting at all and an explicit "syslog" must behave alike when the socket is there.
    for (const std::vector<std::string>& env : {std::vector<std::string>{}, {"AI_LOG=syslog"}}) {
        const ChildResult run = ProbeWithDev(env);
        if (run.status == 125) {
            GTEST_SKIP() << "no mount namespace for a syslog socket of the test's own";
        }
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(LinesOf(run.err), Lines{});
        // Received empties the queue, so the second round sees only its own lines.
        EXPECT_EQ(Received(), (Lines{I, W, E}));
    }
}

// Listen is not called, so the /dev the probe sees has no log socket. With nothing set, the change
// to stderr is silent and the info line is dropped.
TEST_F(SyslogSwitchTest, WithoutSyslogWarningsAndErrorsGoToStderr) {
    FdLeakCheck leaks;
    ChildResult run = ProbeWithDev({});
    if (run.status == 125) {
        GTEST_SKIP() << "no mount namespace to hide the machine's syslog socket";
    }
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(LinesOf(run.err), (Lines{W, E}));
    // A level asked for still counts; syslog asked for but absent is said and replaced.
    EXPECT_EQ(LinesOf(ProbeWithDev({"AI_LOG_LEVEL=debug"}).err), (Lines{D, I, W, E}));
    // Syslog was asked for by name this time, so a note comes first and the info line is kept.
    run = ProbeWithDev({"AI_LOG=syslog"});
    EXPECT_EQ(LinesOf(run.err),
              (Lines{"W AI_LOG AI_LOG: no syslog socket accepts a connection at /dev/log; writing to stderr",
                     I, W, E}));
}

}  // namespace
}  // namespace vuna::test
