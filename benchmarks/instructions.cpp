// instructions SCENARIO BLOCKS [BLOCK_SIZE]: runs BLOCKS blocks (default size
// 512) of a benchmark scenario at 48 kHz for callgrind to count inside
// measuredBlock (see README: Performance).
#include "benchmarks/Scenarios.h"

#include <iostream>

// Callgrind counts from this function's entry to its return; warming up
// calls the processor outside it.
__attribute__ ((noinline)) void measuredBlock (scenarios::Run& run)
{
    run.process();
}

int main (int argc, char** argv)
{
    const auto* scenario = argc >= 3 ? scenarios::named (argv[1]) : nullptr;
    const int blocks = argc >= 3 ? std::atoi (argv[2]) : 0;
    const int blockSize = argc >= 4 ? std::atoi (argv[3]) : 512;
    if (scenario == nullptr || blocks <= 0 || blockSize <= 0 || argc > 4)
    {
        std::cerr << "usage: instructions SCENARIO BLOCKS [BLOCK_SIZE]; scenarios:";
        for (const auto& s : scenarios::all)
            std::cerr << " " << s.name;
        std::cerr << "\n";
        return 2;
    }
    juce::ScopedJuceInitialiser_GUI juceInit;
    scenarios::Run run (*scenario, blockSize);
    float check = 0.0f;
    for (int b = 0; b < blocks; ++b)
    {
        run.prepareBlock();
        measuredBlock (run);
        check += run.output().getSample (0, blockSize - 1);
    }
    // What was measured (samples times channels), for the counts to be divided by;
    // the checksum keeps the work from being optimised away.
    std::cout << (long) blocks * blockSize * scenario->channels << " " << check << "\n";
    return 0;
}
