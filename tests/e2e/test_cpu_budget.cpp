// The cores shared by the onnx engines (ONNX Runtime and OpenCV) of several busy workers, counted
// from /proc: client processes each run a convolution model that asks for 8 threads, and the
// threads of the workers that ran in each 20 ms are counted while all of them are busy.
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine_service.h"
#include "engine_tensor.h"
#include "onnx_models.h"
#include "server_process.h"
#include "unique_fd.h"

namespace vuna::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* ONNX = "libaiengine_plugin_onnx.so";
constexpr int CHANNELS = CONV_MODEL_CHANNELS;
constexpr int SIZE = CONV_MODEL_SIZE;

std::vector<std::shared_ptr<ITensor>> Tensor() {
    std::shared_ptr<INeuralNetworkBuffer> buffer;
    VUNA_CreateNeuralNetworkBuffer(1, CHANNELS, SIZE, SIZE, DATA_TYPE_FLOAT32, buffer);
    if (buffer == nullptr) {
        return {};
    }
    std::memset(buffer->Data(), 0, buffer->Size());
    std::string description;
    return GetTensorUtilForClient()->ConvertNeuralNetworkBuffers({buffer}, description);
}

// A client process: Init with "threads" 8, tells `ready` after its first Process, then runs
// Process back to back until `stop` is readable. Exit status 0 when every call succeeded.
[[noreturn]] void RunClient(int ready, int stop, const char* runtime) {
    std::shared_ptr<IEngineService> client;
    CreateEngineClient("onnx", ONNX, client);
    if (client == nullptr ||
        client->Init(Context{{"model", "convs.onnx"}, {"threads", "8"}, {"runtime", runtime}}) != 0) {
        _exit(2);
    }
    const auto in = Tensor();
    const auto out = Tensor();
    bool told = false;
    for (;;) {
        Context result;
        if (client->Process(Context{}, in, out, result) != 0) {
            _exit(3);
        }
        if (!told) {
            const char one = 1;
            told = write(ready, &one, 1) == 1;
        }
        pollfd done{stop, POLLIN, 0};
        if (poll(&done, 1, 0) == 1) {
            client->Deinit();
            _exit(0);
        }
    }
}

// What each thread of `pids` has done so far, by thread id: its time on a CPU in nanoseconds (the
// scheduler's own sum, -1 where the kernel does not show it) and how often it was switched out.
struct ThreadWork {
    long long runtimeNs = -1;
    long switches = 0;
};
std::map<long, ThreadWork> ThreadsWork(const std::vector<pid_t>& pids) {
    std::map<long, ThreadWork> work;
    for (pid_t pid : pids) {
        std::error_code error;
        for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
            ThreadWork done;
            std::ifstream status(task.path() / "status");
            for (std::string line; std::getline(status, line);) {
                for (const char* key : {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"}) {
                    if (line.rfind(key, 0) == 0) {
                        done.switches += std::stol(line.substr(std::strlen(key)));
                    }
                }
            }
            std::ifstream sched(task.path() / "sched");
            for (std::string line; std::getline(sched, line);) {
                if (line.rfind("se.sum_exec_runtime", 0) == 0 && line.find(':') != std::string::npos) {
                    done.runtimeNs = static_cast<long long>(std::stod(line.substr(line.find(':') + 1)) * 1e6);
                }
            }
            work[std::stol(task.path().filename().string())] = done;
        }
    }
    return work;
}

// The threads that ran at least a fiftieth of a window between two readings `windowNs` apart: the
// workers' own figure of how many of their threads compute at once. Other busy processes on the
// same cores leave each thread less of a core, but every thread that has work still gets a good
// part of one within the window, while a thread that only wakes to find no work does not count.
// Where the kernel shows no CPU time per thread, a thread that was switched at all counts.
int ThreadsThatRan(const std::map<long, ThreadWork>& before, const std::map<long, ThreadWork>& after,
                   long long windowNs) {
    int ran = 0;
    for (const auto& [tid, done] : after) {
        const auto earlier = before.find(tid);
        const ThreadWork start = earlier != before.end() ? earlier->second : ThreadWork{0, 0};
        if (done.runtimeNs >= 0 && start.runtimeNs >= 0) {
            ran += 50 * (done.runtimeNs - start.runtimeNs) >= windowNs ? 1 : 0;
        } else {
            ran += done.switches != start.switches ? 1 : 0;
        }
    }
    return ran;
}

// Processes that spin on every core until they are killed: other busy processes of the machine.
class Hogs {
public:
    explicit Hogs(int count) {
        for (int i = 0; i < count; ++i) {
            const pid_t pid = fork();
            if (pid == 0) {
                close_range(3, ~0u, 0);  // holds none of the test's pipes open
                for (volatile uint64_t n = 0;; n = n + 1) {
                }
            }
            pids_.push_back(pid);
        }
    }
    ~Hogs() {
        for (pid_t pid : pids_) {
            if (pid > 0) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        }
    }
    Hogs(const Hogs&) = delete;
    Hogs& operator=(const Hogs&) = delete;

private:
    std::vector<pid_t> pids_;
};

struct Load {
    int clientsFailed = 0;
    int sessionsMade = 0;      // ONNX Runtime sessions the engines made, from the server's log
    std::vector<int> samples;  // threads that ran in each window, sorted
    int Quantile(double q) const {
        return samples.empty() ? -1
                               : samples[static_cast<size_t>(q * static_cast<double>(samples.size() - 1))];
    }
};

class CpuBudgetTest : public ::testing::Test {
protected:
    void SetUp() override {
        runtimeDir_ = tmp_.Path() + "/run";
        models_ = tmp_.Path() + "/models";
        fs::create_directories(runtimeDir_);
        fs::create_directories(models_);
        WriteConvModel(models_ + "/convs.onnx");
        setenv("AIENGINE_RUNTIME_DIR", runtimeDir_.c_str(), 1);
    }
    void TearDown() override { unsetenv("AIENGINE_RUNTIME_DIR"); }

    // `clients` busy client processes against a server with --cpus `cpus`, sampled for `seconds`,
    // beside `hogs` other busy processes.
    Load Run(const char* runtime, int cpus, int clients, double seconds, int hogs) {
        Load load;
        const std::string log = tmp_.Path() + "/server-" + std::to_string(++runs_) + ".log";
        ServerProcess server;
        EXPECT_TRUE(
            server.Start(runtimeDir_, ONNX_PLUGIN_DIR,
                         {"--model-dir", models_, "--cpus", std::to_string(cpus), "--log-file", log}));
        FdPair ready = Pipe();  // first: read end, second: write end
        FdPair stop = Pipe();
        EXPECT_TRUE(ready.first.Valid());
        EXPECT_TRUE(stop.first.Valid());
        std::vector<pid_t> children;
        for (int i = 0; i < clients; ++i) {
            const pid_t child = fork();
            if (child == 0) {
                ready.first.Reset();
                stop.second.Reset();  // the parent's close is the stop
                RunClient(ready.second.Get(), stop.first.Get(), runtime);
            }
            children.push_back(child);
        }
        ready.second.Reset();
        int started = 0;
        for (char byte; started < clients && read(ready.first.Get(), &byte, 1) == 1;) {
            ++started;
        }
        EXPECT_EQ(started, clients);
        const Hogs others(hogs);
        const std::vector<pid_t> workers = server.Workers();
        EXPECT_EQ(workers.size(), static_cast<size_t>(clients));
        // Windows of 20 ms, back to back: shorter than a command, so that a grant that changes from
        // one command to the next is not counted twice, and long enough for every thread that has
        // work to run at least once beside a busy process per core.
        constexpr int STEP_MS = 20;
        constexpr int WINDOW_STEPS = 1;
        std::vector<std::map<long, ThreadWork>> readings;
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        for (auto next = std::chrono::steady_clock::now(); next < end;
             next += std::chrono::milliseconds(STEP_MS)) {
            std::this_thread::sleep_until(next);
            readings.push_back(ThreadsWork(workers));
            if (readings.size() > WINDOW_STEPS) {
                load.samples.push_back(ThreadsThatRan(readings[readings.size() - 1 - WINDOW_STEPS],
                                                      readings.back(), 1000000LL * STEP_MS * WINDOW_STEPS));
            }
        }
        stop.second.Reset();  // every client sees its stop
        stop.first.Reset();
        for (pid_t child : children) {
            int status = 0;
            waitpid(child, &status, 0);
            load.clientsFailed += WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
        }
        ready.first.Reset();
        std::sort(load.samples.begin(), load.samples.end());
        server.Stop();
        std::ifstream lines(log);
        for (std::string line; std::getline(lines, line);) {
            load.sessionsMade += line.find("a session of ") != std::string::npos ? 1 : 0;
        }
        return load;
    }

    TempDir tmp_;
    std::string runtimeDir_;
    std::string models_;
    int runs_ = 0;
};

// With each runtime of the onnx engine: four busy clients that each wish for 8 threads, with a
// budget of 2 cores: each engine is granted max(1, 2 / 4) = 1 thread, and the remainder gives as many
// as two of them a thread more, so the engines run at most 6 threads; the same clients with a budget
// that binds nobody run 32. Counted is what the workers' own threads did (the threads that computed
// a fiftieth of each 20 ms), alone on the machine and beside a busy process per core: the median
// window is held to the engines' bound plus two, and without the budget must pass that bound, which
// a kept budget never does (it runs 32 alone; beside the busy processes OpenCV's pool leaves most of
// the work to the calling thread and runs about 10).
TEST_F(CpuBudgetTest, BusyWorkersRunNoMoreEngineThreadsThanTheirShares) {
    constexpr int CLIENTS = 4;
    cpu_set_t set;
    CPU_ZERO(&set);
    const int cores = sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : 1;
    const struct {
        const char* name;
        int cpus;
        int hogs;
        bool bounded;
    } cases[] = {
        {"budget 2", 2, 0, true},
        {"budget 2 beside a busy process per core", 2, cores, true},
        {"budget 64", 64, 0, false},
        {"budget 64 beside a busy process per core", 64, cores, false},
    };
    for (const char* runtime : {"onnxruntime", "opencv"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(runtime) + ", " + c.name);
            const Load load = Run(runtime, c.cpus, CLIENTS, 2.0, c.hogs);
            std::printf("%s, %s: engine threads running at once, median %d p95 %d max %d\n", runtime, c.name,
                        load.Quantile(0.5), load.Quantile(0.95), load.Quantile(1.0));
            EXPECT_EQ(load.clientsFailed, 0);
            ASSERT_FALSE(load.samples.empty());
            if (c.bounded) {
                EXPECT_LE(load.Quantile(0.5), CLIENTS + 2);
            } else if (cores >= 2 * CLIENTS) {
                // The count sees engines that are not held back, where there are cores for them (on
                // a few cores the pools mostly wait their turn asleep, and the count says little).
                EXPECT_GT(load.Quantile(0.5), CLIENTS + 2);
            } else {
                std::printf("unbounded load not judged: %d cores, fewer than %d\n", cores, 2 * CLIENTS);
            }
        }
    }
}

// Four busy ONNX Runtime clients on 8 cores: the grant of each call swings with how many of the
// others are inside a call at that moment (8, 4, 3 or 2 threads). An engine keeps a session for each
// of a few counts and makes one at most once a second while a kept one fits the grant: over 2 s the
// four workers make at most the sessions they keep (4 each) and three more each, where a session per
// new grant made hundreds.
TEST_F(CpuBudgetTest, SwingingGrantsMakeFewOnnxRuntimeSessions) {
    constexpr int CLIENTS = 4;
    constexpr int KEPT = 4;
    const Load load = Run("onnxruntime", 8, CLIENTS, 2.0, 0);
    EXPECT_EQ(load.clientsFailed, 0);
    std::printf("sessions made by %d workers in 2 s: %d\n", CLIENTS, load.sessionsMade);
    EXPECT_GE(load.sessionsMade, CLIENTS);  // every worker made one at Init: the log shows them
    EXPECT_LE(load.sessionsMade, CLIENTS * (KEPT + 3));
}

}  // namespace
}  // namespace vuna::test
