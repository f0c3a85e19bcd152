// What a run reports: each step's results as lines of text on standard output, or all of them as
// one JSON object printed at the end (--json).
#ifndef AIENGINE_RUN_REPORT_H
#define AIENGINE_RUN_REPORT_H

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "engine_service.h"
#include "run_description.h"
#include "run_failure.h"
#include "run_tensors.h"

namespace aiengine_run {

// A number as the report prints it ("%.6g").
std::string Number(double v);

// The latencies of the runs of one Process, in milliseconds.
struct Latency {
    std::vector<double> ms;
    double Percentile(double p) const;
};

// How the outputs of the server compare with the same model run in this process.
struct Comparison {
    uint64_t values = 0;
    uint64_t matching = 0;
    double largest = 0;
    std::string runtime;  // "ONNX Runtime, 8 threads", "OpenCV DNN"
};

class Report {
public:
    explicit Report(bool json) : json_(json) {}

    void Engine(const std::string& service, const std::string& plugin);
    void Describe(const Description& description);
    void Outputs(const std::vector<Tensor>& outputs, const vuna::Context& outPara);
    void Latencies(const Latency& latency);
    void SavedFiles(const std::vector<std::string>& files);
    // The comparison of the server's outputs with `model` run with the runtime the engine named
    // ("runtime", empty for none), within `tolerance`.
    void Compared(const std::string& model, const std::string& runtime, const Comparison& c,
                  double tolerance);
    // Ends the report: the failure's line on standard error, and the JSON object on standard output.
    void Finish(bool ok, const Failure& failure);

private:
    using Json = nlohmann::ordered_json;

    static Json PortsJson(const std::vector<Port>& ports);
    void OutputLine(size_t index, const Tensor& t);

    const bool json_;
    Json report_;
};

}  // namespace aiengine_run

#endif
