// What the whole-utterance benchmarks share: a speech-like test signal, the
// timed rounds of orvel_run on one session, and the run of a PyTorch
// reference that prints one line per thread count. The streaming benchmarks
// share percentiles and orvel-server driven at real-time pace.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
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

// repeat + 1 runs of pcm on s (with rp, when given), the first a warm-up;
// false when a run fails.
inline bool time_runs(orvel_session* s, const std::vector<float>& pcm, int repeat, Best& b,
                      const orvel_run_params* rp = nullptr) {
    for (int r = 0; r < repeat + 1; ++r) {
        const auto t0 = Clock::now();
        if (orvel_run(s, pcm.data(), static_cast<int>(pcm.size()), rp) != ORVEL_STATUS_OK) return false;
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

// The p-quantile (0..1) of v, nearest rank; 0 for none.
inline double pct(std::vector<double> v, double p) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
    return v[i];
}

inline double worst(const std::vector<double>& v) { return v.empty() ? 0.0 : *std::max_element(v.begin(), v.end()); }

// What a paced run of orvel-server saw: when each piece was written, and
// every output line with the time it arrived.
struct PacedRun {
    std::vector<Clock::time_point> written;
    std::vector<std::pair<Clock::time_point, std::string>> lines;
    Clock::time_point closed; // when the closing message went and the input was closed
    bool exited_ok = false;
};

// Starts `server` with `args` on pipes (its standard error to /dev/null),
// writes pieces[i] at i x period_ms after the start, waits tail_ms, writes
// `closing` (a finalize message, or nothing), closes its input and collects
// its output until it exits.
inline bool paced_server_run(const char* server, const std::vector<std::string>& args,
                             const std::vector<std::string>& pieces, int period_ms, int tail_ms,
                             const std::string& closing, PacedRun& run) {
    int to_child[2], from_child[2];
    if (pipe(to_child) != 0) return false;
    if (pipe(from_child) != 0) {
        close(to_child[0]);
        close(to_child[1]);
        return false;
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(server));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        dup2(to_child[0], 0);
        dup2(from_child[1], 1);
        const int devnull = open("/dev/null", O_WRONLY);
        if (devnull >= 0) dup2(devnull, 2);
        close(to_child[1]);
        close(from_child[0]);
        execv(server, argv.data());
        _exit(127);
    }
    close(to_child[0]);
    close(from_child[1]);

    std::mutex mu;
    std::thread reader([&] {
        FILE* f = fdopen(from_child[0], "r");
        if (f == nullptr) return;
        char buf[1 << 16];
        std::string line;
        while (fgets(buf, sizeof buf, f) != nullptr) {
            line += buf;
            if (line.empty() || line.back() != '\n') continue;
            std::lock_guard<std::mutex> lock(mu);
            run.lines.emplace_back(Clock::now(), line);
            line.clear();
        }
        fclose(f);
    });

    auto write_all = [&](const std::string& b) {
        size_t at = 0;
        while (at < b.size()) {
            const ssize_t w = write(to_child[1], b.data() + at, b.size() - at);
            if (w <= 0) return false;
            at += static_cast<size_t>(w);
        }
        return true;
    };
    bool ok = true;
    const auto start = Clock::now();
    for (size_t i = 0; i < pieces.size() && ok; ++i) {
        std::this_thread::sleep_until(start + std::chrono::milliseconds(static_cast<int64_t>(period_ms) * i));
        run.written.push_back(Clock::now());
        ok = write_all(pieces[i]);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(tail_ms));
    run.closed = Clock::now();
    if (ok && !closing.empty()) ok = write_all(closing);
    close(to_child[1]);
    reader.join();
    int status = 0;
    waitpid(pid, &status, 0);
    run.exited_ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return ok && run.exited_ok;
}

} // namespace orvel::bench
