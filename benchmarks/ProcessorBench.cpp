// processBlock through the in-process processor at 48 kHz, for every scenario
// at block sizes from a low-latency 32 samples to 2048. Reports ns per sample
// and channel and the real-time factor.
#include "benchmarks/Scenarios.h"

#include <benchmark/benchmark.h>

#include <chrono>

namespace
{
void runScenario (benchmark::State& state, const scenarios::Scenario& scenario)
{
    juce::ScopedJuceInitialiser_GUI juceInit;
    scenarios::Run run (scenario, (int) state.range (0));

    double processingSeconds = 0.0;
    for (auto _ : state)
    {
        run.prepareBlock();
        const auto start = std::chrono::steady_clock::now();
        run.process();
        processingSeconds += std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
        benchmark::DoNotOptimize (run.output().getReadPointer (0)[0]);
    }

    // Timed around processBlock alone, so the buffer filling doesn't count.
    const double frames = (double) state.iterations() * run.samplesPerBlock();
    state.counters["ns_per_sample_ch"] = processingSeconds * 1e9 / (frames * scenario.channels);
    state.counters["realtime_x"] = frames / scenarios::rate / processingSeconds;
}

const bool registered = [] {
    for (const auto& s : scenarios::all)
        benchmark::RegisterBenchmark (s.name, runScenario, s)
            ->ArgName ("block")
            ->Arg (32)
            ->Arg (64)
            ->Arg (128)
            ->Arg (512)
            ->Arg (2048);
    return true;
}();
} // namespace

BENCHMARK_MAIN();
