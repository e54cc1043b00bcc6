// Times MelFrontend::compute on 60 s of 16 kHz audio for a table-path
// (n_fft 400) and a power-of-two (n_fft 512) configuration at 1 and 8
// threads, runs the same features through torch in the same process
// tree, and prints the ratio. The machine may be shared: every time is the
// minimum over the repeats (the median is printed beside it).
//   orvel_bench_mel [seconds=60] [repeat=30] [threads=1,8]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "frontend/mel.h"

// OpenBLAS sizes its own pool for the filterbank product; the comparison is
// at equal thread counts, so the benchmark (not the library) pins it.
extern "C" void openblas_set_num_threads(int) __attribute__((weak));

namespace {

struct Config {
    const char* name;
    const char* path;
    orvel::MelConfig cfg;
};

struct Timing {
    double min_ms = 0;
    double median_ms = 0;
};

std::vector<Config> configs() {
    orvel::MelConfig whisper;
    whisper.n_fft = 400;
    whisper.win_length = 400;
    whisper.n_mels = 80;
    whisper.pre_emphasis = 0.0f;
    whisper.window = "hann_periodic";
    whisper.normalize = "per_utterance";
    orvel::MelConfig parakeet; // defaults: 512 / 400 / 160, 128 bands
    parakeet.pad_mode = "constant";
    return {{"whisper_n400", "table", whisper}, {"parakeet_n512", "power-of-two", parakeet}};
}

} // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
    const int repeat = argc > 2 ? std::max(1, std::atoi(argv[2])) : 30;
    const std::string thread_list = argc > 3 ? argv[3] : "1,8";
    std::vector<int> threads;
    {
        std::stringstream ss(thread_list);
        std::string item;
        while (std::getline(ss, item, ',')) threads.push_back(std::atoi(item.c_str()));
    }

    std::mt19937 rng(1);
    std::normal_distribution<float> noise(0.0f, 0.1f);
    std::vector<float> pcm(static_cast<size_t>(16000 * seconds));
    for (float& v : pcm) v = noise(rng);

    std::map<std::string, Timing> ours;
    for (const auto& c : configs()) {
        const orvel::MelFrontend fe(c.cfg);
        for (int t : threads) {
            if (openblas_set_num_threads) openblas_set_num_threads(t);
            std::vector<float> out;
            int32_t nm = 0, nf = 0;
            fe.compute(pcm.data(), pcm.size(), out, nm, nf, t);
            std::vector<double> ms;
            for (int r = 0; r < repeat; ++r) {
                const auto t0 = std::chrono::steady_clock::now();
                fe.compute(pcm.data(), pcm.size(), out, nm, nf, t);
                ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
            }
            std::sort(ms.begin(), ms.end());
            ours[std::string(c.name) + " " + std::to_string(t)] = {ms.front(), ms[ms.size() / 2]};
        }
    }

    std::map<std::string, Timing> torch_ms;
    const std::string cmd = std::string(ORVEL_BENCH_PYTHON) + " " + ORVEL_BENCH_DIR + "/torch_mel.py " +
                            std::to_string(seconds) + " " + std::to_string(repeat) + " " + thread_list;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char line[512], name[64];
        int t = 0;
        double lo = 0, med = 0;
        while (std::fgets(line, sizeof line, p) != nullptr) {
            if (std::sscanf(line, "%63s %d %lf %lf", name, &t, &lo, &med) == 4)
                torch_ms[std::string(name) + " " + std::to_string(t)] = {lo, med};
            else
                std::fputs(line, stdout); // how the reference's BLAS was pinned
        }
        pclose(p);
    }

    std::printf("%.0f s of audio, %d repeats; times in ms, minimum (median)\n", seconds, repeat);
    std::printf("%-14s %-13s %7s %18s %18s %8s\n", "config", "path", "threads", "orvel", "torch", "ratio");
    for (const auto& c : configs())
        for (int t : threads) {
            const std::string key = std::string(c.name) + " " + std::to_string(t);
            const Timing& o = ours[key];
            char ob[32], tb[32], rb[16] = "n/a";
            std::snprintf(ob, sizeof ob, "%.2f (%.2f)", o.min_ms, o.median_ms);
            std::snprintf(tb, sizeof tb, "n/a");
            const auto it = torch_ms.find(key);
            if (it != torch_ms.end()) {
                std::snprintf(tb, sizeof tb, "%.2f (%.2f)", it->second.min_ms, it->second.median_ms);
                std::snprintf(rb, sizeof rb, "%.2fx", it->second.min_ms / o.min_ms);
            }
            std::printf("%-14s %-13s %7d %18s %18s %8s\n", c.name, c.path, t, ob, tb, rb);
        }
    std::printf("ratio = torch minimum / orvel minimum (above 1: orvel is faster)\n");
    return 0;
}
