/*
 * Carries out one run: load the inputs, connect to the engine, make the outputs, ask for the
 * engine's description, process one or more times, then report, save and compare. Steps return
 * false with the reason in `failure`, and Run passes the outcome to the report and turns it into
 * the exit status. Once Init has succeeded, Execute leaves through Deinit on success and failure
 * alike. client_ and description_ are shared by the steps, so Connect and AskDescription must come
 * before the steps that read them.
 */
#include "runner.h"

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "aiengine_plugin_values.h"
#include "run_compare.h"

namespace aiengine_run {

int Runner::Run() {
    Failure failure;
    const bool ok = Execute(failure);
    report_.Finish(ok, failure);
    return ok ? 0 : EXIT_RUN_FAILED;
}

bool Runner::Execute(Failure& failure) {
    report_.Engine(o_.service, o_.plugin);
    // Set before the client is created, replacing a value already in the environment.
    if (!o_.runtimeDir.empty()) {
        setenv("AIENGINE_RUNTIME_DIR", o_.runtimeDir.c_str(), 1);
    }
    std::vector<Tensor> inputs(o_.inputs.size());
    // Inputs are loaded first, so a bad file ends the run before any engine is contacted. Neither
    // failure goes through Deinit, since Init has not succeeded at this point.
    if (!LoadInputs(inputs, failure) || !Connect(failure)) {
        return false;
    }
    std::vector<Tensor> outputs(o_.outputs.size());
    if (!MakeOutputs(outputs, failure)) {
        return Deinit(false);
    }
    // A failure here does not end a normal run: without a description, CheckAgainstDescription
    // skips its comparisons and Process is still called. Only --describe needs the answer.
    const int32_t described = AskDescription(*client_, inputs, outputs, description_);
    if (o_.describe) {
        return ReportDescription(described, failure);
    }
    vuna::Context outPara;
    Latency latency;
    if (!CheckAgainstDescription(inputs, outputs, failure) ||
        !ProcessRuns(inputs, outputs, outPara, latency, failure)) {
        return Deinit(false);
    }
    report_.Outputs(outputs, outPara);
    if (o_.repeat > 1) {
        report_.Latencies(latency);
    }
    // Saving comes before comparing, so the files exist for inspection even when the comparison
    // fails.
    if (!Save(outputs, failure) || (!o_.compareModel.empty() && !Compare(inputs, outputs, failure))) {
        return Deinit(false);
    }
    return Deinit(true);
}

bool Runner::LoadInputs(std::vector<Tensor>& inputs, Failure& failure) {
    for (size_t i = 0; i < inputs.size(); ++i) {
        // Cleared for each input, so a buffer failure quotes an error of this input and not one
        // left by an earlier step.
        g_log.firstError.clear();
        if (!LoadInput(o_.inputs[i], inputs[i], failure)) {
            return false;
        }
    }
    return true;
}

bool Runner::Connect(Failure& failure) {
    g_log.firstError.clear();
    vuna::CreateEngineClient(o_.service, o_.plugin, client_);
    if (!client_) {
        failure.text = "no engine client (out of memory)";
        return false;
    }
    const int32_t init = client_->Init(o_.config);
    if (init != 0) {
        failure = EngineFailure("Init", init, o_);
        return false;
    }
    return true;
}

bool Runner::MakeOutputs(std::vector<Tensor>& outputs, Failure& failure) {
    for (size_t i = 0; i < outputs.size(); ++i) {
        if (!MakeOutput(o_.outputs[i], i, outputs[i], failure)) {
            return false;
        }
    }
    return true;
}

bool Runner::ReportDescription(int32_t described, Failure& failure) {
    // Availability decides, not the result: a call that succeeded may still have returned no
    // description. `described` only selects which message is given.
    if (!description_.available) {
        failure = described != 0
                      ? EngineFailure("Process with \"describe\"", described, o_)
                      : Failure{"the engine does not describe itself (its reply has no \"inputs\")"};
        return Deinit(false);
    }
    report_.Describe(description_);
    return Deinit(true);
}

bool Runner::CheckAgainstDescription(const std::vector<Tensor>& inputs, std::vector<Tensor>& outputs,
                                     Failure& failure) {
    if (description_.available) {
        // Adds outputs only when the command line gave none, so the start index is 0 and there is
        // one output for each described port. Outputs given with -o are left as they are and only
        // checked below.
        for (size_t i = outputs.size(); o_.outputs.empty() && i < description_.outputs.size(); ++i) {
            outputs.emplace_back();
            if (!OutputFromPort(description_.outputs[i], i, outputs.back(), failure)) {
                return false;
            }
        }
        std::string mismatch = Mismatch(description_.inputs, inputs, "input");
        if (mismatch.empty()) {
            mismatch = Mismatch(description_.outputs, outputs, "output");
        }
        if (!mismatch.empty()) {
            failure.text = mismatch;
            return false;
        }
    }
    // Without a description an empty output list is accepted, but a comparison would then have
    // nothing to compare.
    if (outputs.empty() && o_.compareModel.size() > 0) {
        failure.text = "--compare-in-process needs the outputs: give each with -o TYPE:SHAPE";
        return false;
    }
    return true;
}

// The same buffers serve all runs, so afterwards `outputs` holds the data of the last one, and
// outPara is likewise that of the last run. The first failing run ends the loop.
bool Runner::ProcessRuns(const std::vector<Tensor>& inputs, const std::vector<Tensor>& outputs,
                         vuna::Context& outPara, Latency& latency, Failure& failure) {
    vuna::Context inPara = o_.params;
    AddTensorDescriptions(inputs, AIE_INPUT_DESCRIPTION_KEY, inPara);
    AddTensorDescriptions(outputs, AIE_OUTPUT_DESCRIPTION_KEY, inPara);
    std::vector<std::shared_ptr<vuna::ITensor>> in, out;
    for (const Tensor& t : inputs) {
        in.push_back(t.Buffer());
    }
    for (const Tensor& t : outputs) {
        out.push_back(t.Buffer());
    }
    const bool progress = o_.repeat > 1 && isatty(STDERR_FILENO) == 1;
    for (long run = 0; run < o_.repeat; ++run) {
        outPara = vuna::Context{};
        g_log.firstError.clear();
        // Only Process lies between the two readings. steady_clock is not moved by changes to the
        // system time.
        const auto start = std::chrono::steady_clock::now();
        const int32_t result = client_->Process(inPara, in, out, outPara);
        const auto end = std::chrono::steady_clock::now();
        if (result != 0) {
            if (progress) {
                // Wipes the progress line so that the failure message starts on an empty one.
                std::fprintf(stderr, "\r\033[K");
            }
            failure = EngineFailure(
                o_.repeat > 1 ? "Process (run " + std::to_string(run + 1) + ")" : "Process", result, o_);
            return false;
        }
        latency.ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
        if (progress) {
            ShowProgress(run, latency);
        }
    }
    return true;
}

void Runner::ShowProgress(long run, const Latency& latency) const {
    // `run` counts from 0. With 25 runs the line is drawn for runs 1, 11, 21 and 25, and the last
    // one is erased at once to leave the terminal clear for what follows.
    if (run + 1 == o_.repeat || run % 10 == 0) {
        std::fprintf(stderr, "\r\033[Krun %ld/%ld  last %.3f ms", run + 1, o_.repeat, latency.ms.back());
        if (run + 1 == o_.repeat) {
            std::fprintf(stderr, "\r\033[K");
        }
    }
}

bool Runner::Save(const std::vector<Tensor>& outputs, Failure& failure) {
    if (o_.saveDir.empty()) {
        return true;
    }
    std::vector<std::string> files;
    if (!SaveOutputs(outputs, o_.saveDir, files, failure)) {
        return false;
    }
    // Adds to entries that Report::Outputs has already made, so Execute calls Save after it.
    report_.SavedFiles(files);
    return true;
}

// Runs the model in process with the runtime the engine ran ("onnxruntime", "opencv"; an engine
// that names none is compared with OpenCV) and compares the outputs.
bool Runner::Compare(const std::vector<Tensor>& inputs, const std::vector<Tensor>& outputs,
                     Failure& failure) {
    Comparison c;
    if (!CompareInProcess(o_, inputs, outputs, description_, c, failure)) {
        return false;
    }
    // Reported before the verdict, so the figures are there when values differ too.
    report_.Compared(o_.compareModel, description_.runtime, c, o_.tolerance);
    if (c.matching != c.values) {
        failure.text = "--compare-in-process: " + std::to_string(c.values - c.matching) + " of " +
                       std::to_string(c.values) + " values differ by more than " + Number(o_.tolerance) +
                       " (largest " + Number(c.largest) + ")";
        return false;
    }
    return true;
}

// Calls the client's Deinit in either case. A run that has already failed stays failed and keeps
// its own reason; a result from Deinit matters only when everything before it succeeded.
bool Runner::Deinit(bool ok) {
    const int32_t result = client_->Deinit();
    if (ok && result != 0) {
        std::fprintf(stderr, "aiengine_run: Deinit failed with %s\n", ResultText(result).c_str());
        return false;
    }
    return ok;
}

}  // namespace aiengine_run
