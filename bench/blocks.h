// The machine's building blocks and varq's token engine, timed in memory with Google Benchmark.
#pragma once

#include <map>
#include <string>

namespace varq::bench {

// Best throughput of each benchmark, in bytes of binary data per second (see blocks.cpp for each unit), and
// the best time of one operation of those that count operations instead of bytes.
struct block_results {
    std::map<std::string, double> rates, seconds;
};

// Registers and runs the benchmarks whose names match `filter` (a regular expression, empty for all).
// `seconds` is the minimum time of one repetition; `repetitions` how many are run, the best one counts.
block_results run_blocks(const std::string& filter, double seconds, int repetitions, bool verbose);

}  // namespace varq::bench
