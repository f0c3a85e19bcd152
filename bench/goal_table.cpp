/*
 * Builds the lists that say which benchmark results are set against each other and how the pair is
 * judged. Nothing is measured here: rows refer to cases purely by name, so a name composed here
 * must match the reported one letter for letter. Goals and GrowthSeries take the thread cap from
 * their caller and expand it through ThreadCounts, while the in-process splits come from the CPU
 * affinity through ThreadSplits. Rows are appended in reading order, and a label that starts with
 * two spaces belongs to the row above it.
 */
#include "goal_table.h"

#include <sched.h>
#include <unistd.h>

#include <set>
#include <utility>

namespace vuna::bench {
namespace {

std::string Threaded(int threads) {
    return "ProcessThreads/real_time/threads:" + std::to_string(threads);
}

// The 3 matches the tensor count of the ProcessRoundTrip/3 row, so the floor carries as many
// descriptors as that call.
std::string FloorThreaded(int threads) {
    return "PingPongFloorThreads/3/real_time/threads:" + std::to_string(threads);
}

// A command's two files made and read by `threads` threads of this process (bench_file_threads.cpp).
std::string FilesThreaded(const std::string& name, int threads) {
    return name + "/real_time/threads:" + std::to_string(threads);
}

}  // namespace

int GoalTable::ThreadCap() {
    // Counts the online cores of the machine, not the affinity that AffinityCores reads. A failed
    // sysconf gives -1 and so ends at 1; 7 cores give 3.
    long cores = sysconf(_SC_NPROCESSORS_ONLN);
    return cores >= 2 ? static_cast<int>(cores / 2) : 1;
}

int GoalTable::AffinityCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // Pid 0 asks for the calling thread's own mask. If the call fails the answer is 1, so
    // ThreadSplits never works with zero cores.
    return sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0 ? CPU_COUNT(&set) : 1;
}

std::vector<int> GoalTable::ThreadSplits() {
    const int cores = AffinityCores();
    // The set sorts the values and drops repeats. With 8 cores it holds 1, 2 and 8; with 6 the
    // middle value is 9 / 4 = 2; with 4 the middle value is 1 again, which leaves 1 and 4.
    const std::set<int> splits = {1, (cores + CLIENT_PROCESSES - 1) / CLIENT_PROCESSES, cores};
    return std::vector<int>(splits.begin(), splits.end());
}

std::vector<int> GoalTable::ThreadCounts(int threadCap) {
    std::vector<int> counts;
    // Doubling stops at the last power of two within the cap: a cap of 6 gives 1, 2, 4. A cap
    // below 1 gives an empty list, and then the rows and series built from it are empty too.
    for (int n = 1; n <= threadCap; n *= 2) {
        counts.push_back(n);
    }
    return counts;
}

std::vector<Goal> GoalTable::Goals(int threadCap) {
    // Each row names the case first and its floor second; swapping them inverts the ratio. The
    // last number is used by the scaling kinds alone, hence 0 here. For FASTER_AT_LEAST with 50, a
    // stream copy of 10 ms allows the case at most 200 us.
    std::vector<Goal> goals = {
        {"item buffer, 1 item of 1 MiB", "ItemsOurs/1048576", "ItemsFloor/1048576", GoalKind::RATIO_AT_MOST,
         1.1, 0},
        {"item buffer, 1 item of 64 KiB", "ItemsOurs/65536", "ItemsFloor/65536", GoalKind::RATIO_AT_MOST, 1.1,
         0},
        {"item buffer, 64 items of 16 B", "SmallItemsOurs/64", "SmallItemsFloor/64", GoalKind::RATIO_AT_MOST,
         2.0, 0},
        {"Context 16 x (16 B key, 64 B value)", "ContextOurs/16", "ContextFloor/16", GoalKind::RATIO_AT_MOST,
         1.5, 0},
        {"PROCESS request through a memfd", "HandleOurs/0", "HandleFloor/0", GoalKind::RATIO_AT_MOST, 1.15,
         0},
        {"Process, 2 in + 1 out tensors, echo", "ProcessRoundTrip/3/real_time", "PingPongFloor/3/real_time",
         GoalKind::RATIO_AT_MOST, 1.3, 0},
        {"Process 64 MiB vs 4 KiB tensor", "ProcessTensorBytes/67108864/real_time",
         "ProcessTensorBytes/4096/real_time", GoalKind::RATIO_AT_MOST, 1.2, 0},
        {"Process 64 MiB vs SOCK_STREAM copy", "ProcessTensorBytes/67108864/real_time",
         "StreamCopyFloor/67108864/real_time", GoalKind::FASTER_AT_LEAST, 50.0, 0},
        {"image buffer 1920x1080 RGB888", "ImageBufferOurs/1920/1080", "ImageBufferFloor/1920/1080",
         GoalKind::RATIO_AT_MOST, 1.5, 0},
    };
#ifdef VUNA_BENCH_ONNX
    // With a limit of 1.05, a network that takes 20 ms in process may take up to 21 ms through the
    // road.
    goals.push_back({"ONNX 4-conv 1x3x224x224, all cores, road/in process", "OnnxConvRoad/0/real_time",
                     "OnnxConvInProcess/0/real_time", GoalKind::RATIO_AT_MOST, 1.05, 0});
    goals.push_back({"ONNX 4-conv 1x3x224x224, 1 thread, road/in process", "OnnxConvRoad/1/real_time",
                     "OnnxConvInProcess/1/real_time", GoalKind::RATIO_AT_MOST, 1.05, 0});
    goals.push_back({"ONNX 4-conv, all cores, paced 33 ms, road/in process", "OnnxConvRoadPaced/0/real_time",
                     "OnnxConvInProcessPaced/0/real_time", GoalKind::RATIO_AT_MOST, 1.05, 0});
    goals.push_back({"ONNX 4-conv, 1 thread, paced 33 ms, road/in process", "OnnxConvRoadPaced/1/real_time",
                     "OnnxConvInProcessPaced/1/real_time", GoalKind::RATIO_AT_MOST, 1.05, 0});
    // This row and the next split the all-cores ratio above into two factors whose product is that
    // ratio. If the pause alone costs 1.10 and the road takes 0.95 of the paused time, the road
    // row shows 1.045.
    goals.push_back({"ONNX in process, calls 200 us apart / back to back",
                     "OnnxConvInProcessPaused/0/real_time", "OnnxConvInProcess/0/real_time",
                     GoalKind::DIAGNOSTIC, 0, 0});
    goals.push_back({"ONNX road / in process with calls 200 us apart", "OnnxConvRoad/0/real_time",
                     "OnnxConvInProcessPaused/0/real_time", GoalKind::DIAGNOSTIC, 0, 0});
#endif
#ifdef VUNA_BENCH_ONNX
    // The same networks on the ONNX Runtime engine, against ONNX Runtime in process with the
    // engine's session options and thread count; then how much faster that engine is than the
    // OpenCV one on the same road.
    struct Net {
        const char* label;
        const char* name;        // the cases' capture
        const char* openCvRoad;  // the case of the OpenCV engine through the road
    };
    const Net ortNets[] = {{"4-conv", "conv", "OnnxConvRoad/"}, {"face net", "face", "OnnxFaceRoad/"}};
    // The second string is the thread argument inside the case name, where 0 selects all cores.
    const std::pair<const char*, const char*> ortThreads[] = {{"all cores", "0"}, {"1 thread", "1"}};
    for (const Net& net : ortNets) {
        for (const char* paced : {"", "Paced"}) {
            for (const auto& threads : ortThreads) {
                // Composes names such as OrtRoadPaced/face/1/real_time; the road and the
                // in-process case share this ending, so both sides of a row run the same network
                // with the same thread argument.
                const std::string suffix = std::string("/") + net.name + "/" + threads.second + "/real_time";
                goals.push_back({std::string("ONNX Runtime ") + net.label + ", " + threads.first +
                                     (paced[0] != '\0' ? ", paced 33 ms" : "") + ", road/in process",
                                 std::string("OrtRoad") + paced + suffix,
                                 std::string("OrtInProcess") + paced + suffix, GoalKind::RATIO_AT_MOST, 1.05,
                                 0});
            }
        }
    }
    for (const Net& net : ortNets) {
        for (const auto& threads : ortThreads) {
            // The OpenCV engine stands in the case's place and ONNX Runtime in the floor's, so a
            // ratio of 3 means ONNX Runtime took a third of the time.
            goals.push_back({std::string("ONNX ") + net.label + ", " + threads.first +
                                 ", road: OpenCV engine / ONNX Runtime engine",
                             net.openCvRoad + std::string(threads.second) + "/real_time",
                             std::string("OrtRoad/") + net.name + "/" + threads.second + "/real_time",
                             GoalKind::DIAGNOSTIC, 0, 0});
        }
    }
#endif
    // Client processes, each with its own client and connection (bench_processes.cpp).
    const std::string processes = std::to_string(CLIENT_PROCESSES);
    // At 0.8 with 4 processes, the total calls per second must reach 3.2 times those of one
    // process.
    goals.push_back({processes + " client processes, echo 4 KiB / " + processes + " x 1",
                     "ProcessesEcho/" + processes + "/real_time", "ProcessesEcho/1/real_time",
                     GoalKind::SCALING_AT_LEAST, 0.8, CLIENT_PROCESSES});
#ifdef VUNA_BENCH_ONNX
    // Per network and runtime: the road's OpenCV or ONNX Runtime engine against the best split of
    // the same runtime in process.
    struct Runtime {
        const char* label;    // put after the network's name in the rows
        const char* road;     // the road's case
        const char* process;  // the in-process case
    };
    std::vector<Runtime> runtimes = {{"", "ProcessesRoad/", "ProcessesInProcess/"}};
    runtimes.push_back({" (ONNX Runtime)", "ProcessesOrtRoad/", "ProcessesOrtInProcess/"});
    const std::pair<const char*, const char*> nets[] = {{"4-conv", "conv"}, {"face net", "face"}};
    for (const Runtime& runtime : runtimes) {
        for (const auto& net : nets) {
            const std::string name = std::string(net.first) + runtime.label;
            const std::string road = std::string(runtime.road) + net.second + "/real_time";
            // The thread count is 1 although several processes run: both sides already report the
            // throughput of the same number of processes, so the goal is simply road / in process
            // of at least 0.9.
            Goal best{processes + " processes " + name + ", road / best in process",
                      road,
                      "",
                      GoalKind::SCALING_AT_LEAST,
                      0.9,
                      1};
            // One choice per split, for example ProcessesOrtInProcess/face/2/real_time. The road
            // has to hold against whichever split turns out fastest.
            for (int threads : ThreadSplits()) {
                best.floorChoices.push_back(std::string(runtime.process) + net.second + "/" +
                                            std::to_string(threads) + "/real_time");
            }
            // Gives the row a floor to name when no split was measured. ThreadSplits always
            // contains 1, so front() exists and is the split with one thread.
            best.floorName = best.floorChoices.front();
            goals.push_back(best);
            // Case and floor are the same benchmark, because the row compares two counters of one
            // run, the slowest and the fastest client. With a fastest p99 of 10 ms the slowest may
            // reach 15 ms.
            Goal p99{"  " + name + ", slowest client's p99 / fastest's",
                     road,
                     road,
                     GoalKind::RATIO_AT_MOST,
                     1.5,
                     0};
            p99.caseCounter = "p99_slowest_ns";
            p99.floorCounter = "p99_fastest_ns";
            goals.push_back(p99);
            // Shows each split by itself below the best-of row. The label takes its thread count
            // from a second ThreadSplits call, so index i fits only while both calls return the
            // same list, that is, while the affinity stays unchanged.
            for (size_t i = 0; i < best.floorChoices.size(); ++i) {
                goals.push_back({"  road / in process, " + processes + " x " +
                                     std::to_string(ThreadSplits()[i]) + " threads",
                                 road, best.floorChoices[i], GoalKind::SCALING_DIAGNOSTIC, 0, 1});
            }
        }
    }
#endif
    // The client threads of one process scale no further than their commands' own files and
    // mappings let them (the interface makes and maps two files per command): a watch row, with
    // the goal on how close it stays to the mapped files' own scaling at the same count.
    for (int n : ThreadCounts(threadCap)) {
        // One thread is the base of the comparison, so a row for it would only set the case
        // against itself.
        if (n > 1) {
            goals.push_back({"Process, " + std::to_string(n) + " client threads (watch)", Threaded(n),
                             Threaded(1), GoalKind::SCALING_DIAGNOSTIC, 0, n});
            // Needs four names: case and floor at n threads, then both at one thread. If the files
            // reach 3.0 times their single-thread rate and the case 2.8 times, the value is 1.07
            // and passes; at 2.5 times it is 1.2 and fails.
            goals.push_back({"  its files' scaling / ours, " + std::to_string(n) + " threads", Threaded(n),
                             FilesThreaded("CommandFilesMapped", n), GoalKind::SCALING_WITHIN_FLOOR, 1.1, n,
                             Threaded(1), FilesThreaded("CommandFilesMapped", 1)});
        }
    }
    // Reads as the number of Process calls one connection costs: 500 us against 50 us gives 10.
    goals.push_back({"connect + first Init of a client on a running server / Process",
                     "ConnectAndFirstInit/real_time", "ProcessRoundTrip/3/real_time", GoalKind::DIAGNOSTIC, 0,
                     0});
#ifdef VUNA_BENCH_ONNX
    // A new connection whose first Init loads a model, against one whose engine has nothing to load.
    std::vector<std::pair<const char*, const char*>> inits = {{"OpenCV", "opencv"}};
    // The second string becomes the end of the capture name, as in
    // ConnectAndInitModel/conv_ort/real_time.
    inits.push_back({"ONNX Runtime", "ort"});
    for (const auto& runtime : inits) {
        // The first element spells out its type so that the loop can deduce the element type of
        // the list; two bare brace pairs would not compile.
        for (const std::pair<const char*, const char*>& net :
             {std::pair<const char*, const char*>{"4-conv", "conv"}, {"face net", "face"}}) {
            goals.push_back(
                {std::string("connect + Init of the ") + net.first + ", " + runtime.first + " / echo",
                 std::string("ConnectAndInitModel/") + net.second + "_" + runtime.second + "/real_time",
                 "ConnectAndFirstInit/real_time", GoalKind::DIAGNOSTIC, 0, 0});
        }
    }
#endif
    // Both sides exchange the same three-tensor message, so the ratio shows what passing the reply
    // through another thread adds.
    goals.push_back({"ping-pong, reply via reader thread", "PingPongHandoff/3/real_time",
                     "PingPongFloor/3/real_time", GoalKind::DIAGNOSTIC, 0, 0});
    for (int n : ThreadCounts(threadCap)) {
        if (n > 1) {
            goals.push_back({"ping-pong floor, " + std::to_string(n) + " threads", FloorThreaded(n),
                             FloorThreaded(1), GoalKind::SCALING_DIAGNOSTIC, 0, n});
        }
    }
    // How the threads of one process scale when every command maps and unmaps its two files, and
    // when the same files are written and read without a mapping.
    const std::pair<const char*, const char*> files[] = {
        {"command files mapped", "CommandFilesMapped"}, {"command files pwrite/pread", "CommandFilesPwrite"}};
    // Each variant is measured against itself at one thread, so the rows compare how the two ways
    // scale, not which of them is faster.
    for (const auto& variant : files) {
        for (int n : ThreadCounts(threadCap)) {
            if (n > 1) {
                goals.push_back({std::string(variant.first) + ", " + std::to_string(n) + " threads",
                                 FilesThreaded(variant.second, n), FilesThreaded(variant.second, 1),
                                 GoalKind::SCALING_DIAGNOSTIC, 0, n});
            }
        }
    }
    return goals;
}

std::vector<Series> GoalTable::GrowthSeries(int threadCap) {
    // Names and sizes are parallel lists: entry i of one was measured at entry i of the other, so
    // a new size has to be added to both.
    std::vector<Series> series = {
        {"item buffer, one item",
         "bytes",
         {"ItemsOurs/4096", "ItemsOurs/65536", "ItemsOurs/1048576"},
         {4096, 65536, 1048576}},
        {"item buffer, 16 B items",
         "items",
         {"SmallItemsOurs/16", "SmallItemsOurs/64", "SmallItemsOurs/256"},
         {16, 64, 256}},
        {"Context encode + decode",
         "entries",
         {"ContextOurs/4", "ContextOurs/16", "ContextOurs/64"},
         {4, 16, 64}},
        {"PROCESS request through a memfd",
         "inPara entries",
         {"HandleOurs/0", "HandleOurs/16", "HandleOurs/256"},
         {0, 16, 256}},
        {"Process round trip",
         "tensors",
         {"ProcessRoundTrip/1/real_time", "ProcessRoundTrip/3/real_time", "ProcessRoundTrip/12/real_time"},
         {1, 3, 12}},
        {"Process, one input tensor",
         "tensor bytes",
         {"ProcessTensorBytes/4096/real_time", "ProcessTensorBytes/1048576/real_time",
          "ProcessTensorBytes/67108864/real_time"},
         {4096, 1048576, 67108864}},
        {"SOCK_STREAM copy (floor)",
         "bytes",
         {"StreamCopyFloor/4096/real_time", "StreamCopyFloor/1048576/real_time",
          "StreamCopyFloor/67108864/real_time"},
         {4096, 1048576, 67108864}},
        {"image buffer create + release",
         "pixels",
         {"ImageBufferOurs/640/480", "ImageBufferOurs/1920/1080", "ImageBufferOurs/3840/2160"},
         {640.0 * 480, 1920.0 * 1080, 3840.0 * 2160}},
    };
    // Filled apart from the fixed series because its length depends on the cap; a cap of 4 gives
    // points at 1, 2 and 4 threads. Here the one-thread point is kept, as growth needs a start.
    Series threads{"Process per client thread", "client threads", {}, {}};
    for (int n : ThreadCounts(threadCap)) {
        threads.names.push_back(Threaded(n));
        threads.sizes.push_back(n);
    }
    series.push_back(threads);
    return series;
}

}  // namespace vuna::bench
