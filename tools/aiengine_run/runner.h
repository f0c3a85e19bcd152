// One run of aiengine_run: the engine initialised with the configuration, asked what it exchanges,
// the inputs checked against that, one Process (or --repeat of them), the outputs reported, saved
// and compared with the model in process, and the engine deinitialised.
#ifndef AIENGINE_RUN_RUNNER_H
#define AIENGINE_RUN_RUNNER_H

#include <memory>
#include <vector>

#include "engine_service.h"
#include "run_description.h"
#include "run_failure.h"
#include "run_options.h"
#include "run_report.h"
#include "run_tensors.h"

namespace aiengine_run {

class Runner {
public:
    explicit Runner(const Options& o) : o_(o), report_(o.json) {}

    // The exit status: 0, or EXIT_RUN_FAILED after the failure's line.
    int Run();

private:
    bool Execute(Failure& failure);
    bool LoadInputs(std::vector<Tensor>& inputs, Failure& failure);
    // The engine client, initialised with the configuration.
    bool Connect(Failure& failure);
    bool MakeOutputs(std::vector<Tensor>& outputs, Failure& failure);
    // --describe: the engine's description, reported, or the failure that it gave none.
    bool ReportDescription(int32_t described, Failure& failure);
    // The outputs the engine describes when none were given, and the tensors checked against the
    // description before anything runs.
    bool CheckAgainstDescription(const std::vector<Tensor>& inputs, std::vector<Tensor>& outputs,
                                 Failure& failure);
    // The Process calls (--repeat of them) with their latencies; outPara of the last.
    bool ProcessRuns(const std::vector<Tensor>& inputs, const std::vector<Tensor>& outputs,
                     vuna::Context& outPara, Latency& latency, Failure& failure);
    // The progress line on a terminal after run `run` (from 0).
    void ShowProgress(long run, const Latency& latency) const;
    bool Save(const std::vector<Tensor>& outputs, Failure& failure);
    bool Compare(const std::vector<Tensor>& inputs, const std::vector<Tensor>& outputs, Failure& failure);
    // Deinit's own failure is reported only when the run went well so far.
    bool Deinit(bool ok);

    const Options& o_;
    std::shared_ptr<vuna::IEngineService> client_;
    Description description_;
    Report report_;
};

}  // namespace aiengine_run

#endif
