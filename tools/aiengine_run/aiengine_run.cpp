/*
 * aiengine_run: tries an engine of a running aiengine_server from the command line.
 *
 *   aiengine_run [OPTIONS] SERVICE_TYPE PLUGIN [KEY=VALUE...] [INPUT...]
 *
 * Initialises SERVICE_TYPE of PLUGIN with the KEY=VALUE arguments as its configuration, sends the
 * inputs (images read with OpenCV, .npy files, or raw files of a stated type and shape) through one
 * Process and prints each output's type and shape with a summary of its values. The engine is asked
 * first what it exchanges (a Process whose inPara holds "describe"): the outputs default to what it
 * describes, and inputs it would refuse are named before anything runs. --compare-in-process runs
 * the model in this process with the runtime the engine names in that reply ("runtime"): ONNX
 * Runtime with the engine's session options and thread count, or OpenCV DNN. docs/man/
 * aiengine_run.1 describes every option. Every failure is one line on standard error and a non-zero
 * exit status: 1 for a failure of the run, 2 for a usage error.
 *
 * The parts: run_options (the command line), run_tensors (inputs from files, outputs, .npy files
 * written), run_description (what the engine describes, and the check against it), runner (the
 * steps of a run), run_compare (the model in process), run_report (text or JSON), run_failure (the
 * one line of a failure and its usual fix).
 */
#include <opencv2/core/utils/logger.hpp>

#include "ai_infra_log.h"
#include "run_failure.h"
#include "run_options.h"
#include "runner.h"

int main(int argc, char** argv) {
    using namespace aiengine_run;
    Options options;
    bool done = false;
    const int status = ParseOptions(argc, argv, options, done);
    if (status != 0 || done) {
        return status;
    }
    g_log.verbose = options.verbose;
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
    AI_Log_SetSink(&LogCapture::Sink, &g_log);
    const int result = Runner(options).Run();
    AI_Log_SetSink(nullptr, nullptr);
    return result;
}
