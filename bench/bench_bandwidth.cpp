// The memory read bandwidth at each thread count: what a decoder step that
// reads every weight once can reach at best.
//
//   orvel_bench_bandwidth [threads=1,8] [mib=1024] [repeat=5]
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bandwidth.h"
#include "bench_common.h"

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::vector<int> threads = orvel::bench::parse_threads(argc > 1 ? argv[1] : "1,8");
    const long mib = argc > 2 ? std::atol(argv[2]) : 1024;
    const int repeat = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
    if (mib < 1 || mib > (1L << 20)) {
        std::fprintf(stderr, "orvel_bench_bandwidth: mib=%ld out of 1..1048576\n", mib);
        return 1;
    }
    const orvel::bench::ReadBuffer buf(static_cast<size_t>(mib) << 20);
    if (!buf.ok()) {
        std::fprintf(stderr, "orvel_bench_bandwidth: cannot allocate %ld MiB\n", mib);
        return 1;
    }
    std::printf("read bandwidth: %ld MiB buffer, best of %d passes (the machine may be shared: figures are "
                "indicative)\n",
                mib, repeat);
    std::printf("%-4s %9s %9s\n", "thr", "GB/s", "ms/pass");
    for (int n : threads) {
        const double gbps = buf.read_gbps(n, repeat);
        std::printf("%-4d %9.2f %9.2f\n", n, gbps, static_cast<double>(buf.bytes()) / gbps / 1e6);
    }
    return 0;
}
