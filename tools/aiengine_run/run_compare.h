// --compare-in-process: the model run in this process on the same inputs with the runtime the engine
// named in its description (ONNX Runtime with the engine's session options and thread count, or
// OpenCV DNN), every output value compared with the server's.
#ifndef AIENGINE_RUN_COMPARE_H
#define AIENGINE_RUN_COMPARE_H

#include <vector>

#include "run_description.h"
#include "run_failure.h"
#include "run_options.h"
#include "run_report.h"
#include "run_tensors.h"

namespace aiengine_run {

// Runs o.compareModel in this process and counts in `c` the values of `outputs` (the server's) it
// matches within o.tolerance; false with `failure` set when the model cannot be run here the way
// the engine ran it.
bool CompareInProcess(const Options& o, const std::vector<Tensor>& inputs, const std::vector<Tensor>& outputs,
                      const Description& description, Comparison& c, Failure& failure);

}  // namespace aiengine_run

#endif
