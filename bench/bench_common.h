// What the whole-utterance benchmarks share: a speech-like test signal, the
// timed rounds of orvel_run on one session, and the run of a PyTorch
// reference that prints one line per thread count.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "orvel.h"

namespace orvel::bench {

using Clock = std::chrono::steady_clock;

inline double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// A voiced sound with a gliding pitch, syllable-rate loudness and noise.
inline std::vector<float> speech_like(int64_t n, uint32_t seed = 12345) {
    std::vector<float> x(static_cast<size_t>(n));
    uint32_t r = seed;
    double phase = 0.0;
    for (int64_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / 16000.0;
        phase += 2.0 * M_PI * (120.0 + 50.0 * std::sin(2.0 * M_PI * 0.9 * t)) / 16000.0;
        double v = 0.0;
        for (int h = 1; h <= 16; ++h) v += std::sin(h * phase) / h;
        r = r * 1664525u + 1013904223u;
        const double env = 0.5 + 0.5 * std::sin(2.0 * M_PI * 4.0 * t);
        x[static_cast<size_t>(i)] =
            static_cast<float>(0.2 * env * v + 0.02 * (static_cast<double>(r >> 8) / 16777216.0 - 0.5));
    }
    return x;
}

// "1,8" -> {1, 8}.
inline std::vector<int> parse_threads(const std::string& list) {
    std::vector<int> threads;
    std::stringstream ss(list);
    for (std::string item; std::getline(ss, item, ',');) threads.push_back(std::atoi(item.c_str()));
    return threads;
}

// The fastest of the timed rounds, per stage.
struct Best {
    double wall = 1e30, mel = 1e30, enc = 1e30, dec = 1e30;
    int32_t tokens = 0;
};

// repeat + 1 runs of pcm on s, the first a warm-up; false when a run fails.
inline bool time_runs(orvel_session* s, const std::vector<float>& pcm, int repeat, Best& b) {
    for (int r = 0; r < repeat + 1; ++r) {
        const auto t0 = Clock::now();
        if (orvel_run(s, pcm.data(), static_cast<int>(pcm.size()), nullptr) != ORVEL_STATUS_OK) return false;
        const double wall = ms_since(t0);
        orvel_timings t;
        orvel_timings_init(&t);
        orvel_get_timings(s, &t);
        if (r == 0) continue;
        b.wall = std::min(b.wall, wall);
        b.mel = std::min<double>(b.mel, t.mel_ms);
        b.enc = std::min<double>(b.enc, t.encode_ms);
        b.dec = std::min<double>(b.dec, t.decode_ms);
        b.tokens = orvel_n_tokens(s);
    }
    return true;
}

// Runs the reference command; each line "threads N mel_ms .. enc_ms .. dec_ms
// .. tokens .. frames .." goes into ref[N] (wall = the three stages), every
// other line is echoed. *frames, when given, takes the last frame count.
inline void run_reference(const std::string& cmd, std::map<int, Best>& ref, int64_t* frames = nullptr) {
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return;
    char line[512];
    while (std::fgets(line, sizeof line, p) != nullptr) {
        int n = 0, tok = 0, fr = 0;
        Best b;
        if (std::sscanf(line, "threads %d mel_ms %lf enc_ms %lf dec_ms %lf tokens %d frames %d", &n, &b.mel, &b.enc,
                        &b.dec, &tok, &fr) == 6) {
            b.tokens = tok;
            b.wall = b.mel + b.enc + b.dec;
            ref[n] = b;
            if (frames != nullptr) *frames = fr;
        } else {
            std::fputs(line, stdout);
        }
    }
    pclose(p);
}

// The header and rows of a one-engine-per-row table; audio_ms turns times
// into real-time factors.
inline void print_table_header() {
    std::printf("%-8s %-4s %9s %9s %9s %9s %8s %7s %7s\n", "engine", "thr", "total_ms", "mel_ms", "enc_ms", "dec_ms",
                "RTF", "tokens", "x_torch");
}
inline void print_table_row(const char* engine, int threads, const Best& b, double audio_ms, const char* ratio) {
    std::printf("%-8s %-4d %9.1f %9.1f %9.1f %9.1f %8.4f %7d %7s\n", engine, threads, b.wall, b.mel, b.enc, b.dec,
                b.wall / audio_ms, b.tokens, ratio);
}

} // namespace orvel::bench
