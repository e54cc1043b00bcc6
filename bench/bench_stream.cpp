// Buffered streaming on the synthetic streaming Parakeet at a real model's
// layer sizes (17 layers of width 512, 80 mels, windows of 70 + 2 + 2
// frames): the compute time of each 160 ms chunk against its audio duration
// at 1 and 8 threads, and the latency from a chunk's arrival at orvel-server
// to its update line, with the audio written at real-time pace.
//   orvel_bench_stream [seconds=12] [threads=1,8]
// The machine may be shared: medians and 90th percentiles are printed.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "orvel.h"
#include "stream_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double pct(std::vector<double> v, double p) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
    return v[i];
}

std::vector<float> audio(size_t n) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / 16000.0;
        v[i] = static_cast<float>((0.5 + 0.5 * std::sin(2.0 * M_PI * 1.3 * t)) * 0.3 * std::sin(2.0 * M_PI * 210.0 * t));
    }
    return v;
}

// Per-chunk compute of the library's stream: every feed of one chunk's
// samples after the first window runs exactly one window.
bool bench_chunks(const std::string& model, int threads, const std::vector<float>& pcm) {
    orvel_session_params sp;
    orvel_session_params_init(&sp);
    sp.n_threads = threads;
    orvel_session* s = nullptr;
    if (orvel_open(model.c_str(), nullptr, &sp, &s) != ORVEL_STATUS_OK) return false;
    if (orvel_stream_begin(s, nullptr, nullptr) != ORVEL_STATUS_OK) {
        orvel_close(s);
        return false;
    }
    const size_t chunk = 2 * 1280, first = 4 * 1280;
    std::vector<double> all, full;
    size_t at = 0, k = 0;
    while (at < pcm.size()) {
        const size_t n = std::min(k == 0 ? first : chunk, pcm.size() - at);
        const auto t0 = Clock::now();
        if (orvel_stream_feed(s, pcm.data() + at, static_cast<int32_t>(n), nullptr) != ORVEL_STATUS_OK) break;
        const double ms = ms_since(t0);
        at += n;
        ++k;
        all.push_back(ms);
        if (k > 36) full.push_back(ms); // windows of the whole 74 frames
    }
    orvel_stream_finalize(s, nullptr);
    orvel_close(s);
    const double dur = 160.0;
    std::printf("threads %d: %zu chunks of %.0f ms; compute median %.1f ms (%.1f%%), p90 %.1f ms (%.1f%%); "
                "full windows median %.1f ms (%.1f%%)\n",
                threads, all.size(), dur, pct(all, 0.5), 100.0 * pct(all, 0.5) / dur, pct(all, 0.9),
                100.0 * pct(all, 0.9) / dur, pct(full, 0.5), 100.0 * pct(full, 0.5) / dur);
    return true;
}

// Latency through the server: pieces of 100 ms written at real-time pace;
// for every update line, the time since the piece that completed its window
// was written.
bool bench_server(const std::string& model, const std::vector<float>& pcm) {
    int to_child[2], from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0) return false;
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        dup2(to_child[0], 0);
        dup2(from_child[1], 1);
        const int devnull = open("/dev/null", O_WRONLY);
        if (devnull >= 0) dup2(devnull, 2);
        close(to_child[1]);
        close(from_child[0]);
        execl(ORVEL_BENCH_SERVER, ORVEL_BENCH_SERVER, model.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(to_child[0]);
    close(from_child[1]);

    std::mutex mu;
    std::vector<Clock::time_point> lines;
    std::thread reader([&] {
        FILE* f = fdopen(from_child[0], "r");
        char buf[1 << 16];
        std::string line;
        while (fgets(buf, sizeof buf, f) != nullptr) {
            line += buf;
            if (line.empty() || line.back() != '\n') continue;
            if (line.find("\"committed\"") != std::string::npos) {
                std::lock_guard<std::mutex> lock(mu);
                lines.push_back(Clock::now());
            }
            line.clear();
        }
        fclose(f);
    });

    const size_t piece = 1600;
    std::vector<Clock::time_point> written;
    const auto start = Clock::now();
    for (size_t at = 0, i = 0; at < pcm.size(); at += piece, ++i) {
        std::this_thread::sleep_until(start + std::chrono::milliseconds(100 * i));
        const size_t n = std::min(piece, pcm.size() - at);
        written.push_back(Clock::now());
        if (write(to_child[1], pcm.data() + at, n * sizeof(float)) != static_cast<ssize_t>(n * sizeof(float))) break;
    }
    // Let the last windows come out before the input ends.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    std::vector<Clock::time_point> got;
    {
        std::lock_guard<std::mutex> lock(mu);
        got = lines;
    }
    close(to_child[1]);
    reader.join();
    int status = 0;
    waitpid(pid, &status, 0);

    // Window k ends at sample (4 + 2k)·1280; every window of the random
    // model emits, so update line k belongs to window k.
    std::vector<double> lat;
    for (size_t k = 0; k < got.size(); ++k) {
        const size_t end = (4 + 2 * k) * 1280;
        const size_t i = (end - 1) / piece;
        if (i >= written.size()) break;
        lat.push_back(std::chrono::duration<double, std::milli>(got[k] - written[i]).count());
    }
    std::printf("server: %zu update lines; latency from arrival to update line median %.1f ms, p90 %.1f ms, max %.1f ms\n",
                lat.size(), pct(lat, 0.5), pct(lat, 0.9), lat.empty() ? 0.0 : *std::max_element(lat.begin(), lat.end()));
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 12.0;
    std::vector<int> threads = {1, 8};
    if (argc > 2) {
        threads.clear();
        std::stringstream ss(argv[2]);
        std::string t;
        while (std::getline(ss, t, ',')) threads.push_back(std::atoi(t.c_str()));
    }
    char tmpl[] = "/tmp/orvel_bench_stream_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return 1;
    const std::string model = std::string(tmpl) + "/stream-full.gguf";
    const auto t0 = Clock::now();
    if (!orvel::test::make_parakeet_fixture(orvel::test::stream_fixture_full_geometry()).write(model)) return 1;
    std::printf("model: synthetic streaming Parakeet, 17 x 512, L/C/R = 70/2/2 frames (written in %.0f ms)\n",
                ms_since(t0));
    const std::vector<float> pcm = audio(static_cast<size_t>(seconds * 16000.0));
    bool ok = true;
    for (int t : threads) ok = bench_chunks(model, t, pcm) && ok;
    ok = bench_server(model, pcm) && ok;
    std::remove(model.c_str());
    rmdir(tmpl);
    return ok ? 0 : 1;
}
