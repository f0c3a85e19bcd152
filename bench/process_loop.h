// The measured loop of every Process case: one Process with empty Contexts per iteration, the
// case skipped with the result of the first call that fails. `beforeCall` runs before each call
// (a pacing case waits there, its timing paused).
#ifndef VUNA_BENCH_PROCESS_LOOP_H
#define VUNA_BENCH_PROCESS_LOOP_H

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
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

// The measured loop of the connect cases: per iteration a new client of `serviceType` on
// `plugin` connects and makes its first Init with `config`, then goes; the server settles for 5 ms
// between iterations (untimed). The case is skipped with `what` when a client cannot be made or
// initialised.
inline void ConnectAndInitEveryIteration(benchmark::State& state, const char* serviceType, const char* plugin,
                                         const Context& config, const std::string& what) {
    for (auto _ : state) {
        std::shared_ptr<IEngineService> client;
        CreateEngineClient(serviceType, plugin, client);
        if (client == nullptr || client->Init(config) != 0) {
            state.SkipWithError(what.c_str());
            return;
        }
        state.PauseTiming();
        client.reset();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations());
}

}  // namespace vuna::bench

#endif
