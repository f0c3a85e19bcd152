// The measured loop of every Process case: one Process with empty Contexts per iteration, the
// case skipped with the result of the first call that fails. `beforeCall` runs before each call
// (a pacing case waits there, its timing paused).
#ifndef VUNA_BENCH_PROCESS_LOOP_H
#define VUNA_BENCH_PROCESS_LOOP_H

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "engine_service.h"
#include "engine_tensor.h"

namespace vuna::bench {

template <typename BeforeCall>
void ProcessEveryIteration(benchmark::State& state, IEngineService& client,
                           const std::vector<std::shared_ptr<ITensor>>& inputs,
                           const std::vector<std::shared_ptr<ITensor>>& outputs, BeforeCall&& beforeCall) {
    const Context input;
    for (auto _ : state) {
        beforeCall();
        Context output;
        const int result = client.Process(input, inputs, outputs, output);
        if (result != 0) {
            state.SkipWithError(("Process returned " + std::to_string(result)).c_str());
            break;
        }
    }
}

inline void ProcessEveryIteration(benchmark::State& state, IEngineService& client,
                                  const std::vector<std::shared_ptr<ITensor>>& inputs,
                                  const std::vector<std::shared_ptr<ITensor>>& outputs) {
    ProcessEveryIteration(state, client, inputs, outputs, [] {});
}

}  // namespace vuna::bench

#endif
