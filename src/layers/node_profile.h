// Where a run's compute time goes, for the benchmarks: while switched on,
// every scheduler that configure_sched_n_threads sets up computes its graphs
// one node at a time, and each node's time goes into a process-wide tally
// keyed by its operation and operand shapes. Off (the default) it touches no
// scheduler. Not for production runs: computing node by node gives up
// ggml's overlap between nodes, so whole-run times are not a result there.
#pragma once

#include <string>
#include <vector>

struct ggml_backend_sched;

namespace orvel::node_profile {

void set_enabled(bool on);
bool enabled();

// Attaches the timing callback when enabled; detaches it from a scheduler
// that had it once profiling is off again.
void attach(ggml_backend_sched* sched);

struct Row {
    std::string op;     // ggml's operation name; "HOST_GEMM" for host_gemm's packed product
    std::string shapes; // "src0 x src1 -> dst", types and sizes
    double ms = 0;
    int count = 0;
    double flop = 0;     // products only: 2 x multiply-adds
    bool product = false; // a matrix product (ggml's or the packed one)
    long long columns = 0; // a product's column count (activation rows), per node
};

// The tally so far, heaviest first; clears it.
std::vector<Row> take();

} // namespace orvel::node_profile
