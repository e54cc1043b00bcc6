// Buffered streaming, windows of 70 + 2 + 2 encoder frames of 80 ms (the
// streaming geometry of a real model: every 160 ms chunk re-encodes 5.9 s of
// audio), on two synthetic streaming Parakeets: the test fixture's small
// layers, and a real model's layer sizes (17 layers of width 512). For each:
// the compute time of each chunk against its audio duration at 1 and 8
// threads (goal: under 10%), each full window's split into mel, encoder,
// decoder and what lies outside the three, and the
// latency from a chunk's arrival at orvel-server to its update line, with
// the audio written at real-time pace.
//   orvel_bench_stream [seconds=12] [threads=1,8] [blank_bias=2] [server=1] [models=both|small|full]
// server=0 leaves the latency run out (it takes the audio's duration); models
// picks the small fixture or the real layer sizes alone.
// The machine may be shared: medians and 90th percentiles are printed.
// A random joint either emits its most symbols on every frame or nothing at
// all. The per-chunk runs raise the blank's joint bias so that it emits
// nothing (the decoder's cost is then its per-frame joint; each token of a
// trained model's few adds one predictor step); the server run takes the
// model as drawn, so that every window gives an update line to time.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "orvel.h"
#include "parakeet_bench_common.h"
#include "stream_fixture.h"

namespace {

using orvel::bench::Clock;
using orvel::bench::ms_since;
using orvel::bench::pct;

struct ChunkTimes {
    bool has_full = false; // windows of the whole 74 frames came (a run longer than 6 s)
    double full_pct = 0;
};

// Per-chunk compute of the library's stream: every feed of one chunk's
// samples after the first window runs exactly one window.
bool bench_chunks(const std::string& model, int threads, const std::vector<float>& pcm, ChunkTimes& out) {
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
    // Each full window's feed is split by the session's own clocks: what
    // they leave of the feed's wall time is spent outside mel, encoder and
    // decoder (graph building, uploads, read back, the core's text policy).
    std::vector<double> all, full, f_mel, f_enc, f_dec, f_rest, g_rest;
    orvel_timings prev;
    orvel_timings_init(&prev);
    orvel_get_timings(s, &prev);
    size_t at = 0, k = 0;
    while (at < pcm.size()) {
        const size_t n = std::min(k == 0 ? first : chunk, pcm.size() - at);
        const auto t0 = Clock::now();
        if (orvel_stream_feed(s, pcm.data() + at, static_cast<int32_t>(n), nullptr) != ORVEL_STATUS_OK) break;
        const double ms = ms_since(t0);
        orvel_timings now;
        orvel_timings_init(&now);
        orvel_get_timings(s, &now);
        at += n;
        ++k;
        all.push_back(ms);
        const double mel = now.mel_ms - prev.mel_ms, enc = now.encode_ms - prev.encode_ms,
                     dec = now.decode_ms - prev.decode_ms;
        if (k > 36 && n == chunk) { // windows of the whole 74 frames
            full.push_back(ms);
            f_mel.push_back(mel);
            f_enc.push_back(enc);
            f_dec.push_back(dec);
            f_rest.push_back(ms - mel - enc - dec);
        } else if (k <= 36) { // growing windows: each a graph of its own shape
            g_rest.push_back(ms - mel - enc - dec);
        }
        prev = now;
    }
    orvel_stream_finalize(s, nullptr);
    const int32_t n_tokens = orvel_n_tokens(s);
    orvel_close(s);
    const double dur = 160.0, kk = static_cast<double>(std::max<size_t>(k, 1));
    out.has_full = !full.empty();
    out.full_pct = 100.0 * pct(full, 0.5) / dur;
    std::printf("  threads %d: %zu chunks of %.0f ms; compute median %.1f ms (%.1f%%), p90 %.1f ms (%.1f%%); "
                "full windows median %.1f ms (%.1f%%)\n",
                threads, all.size(), dur, pct(all, 0.5), 100.0 * pct(all, 0.5) / dur, pct(all, 0.9),
                100.0 * pct(all, 0.9) / dur, pct(full, 0.5), out.full_pct);
    std::printf("             full window, medians: mel %.2f ms, encoder %.1f ms (min %.1f), decoder %.2f ms, "
                "outside them %.2f ms (min %.2f); growing windows outside them: median %.2f ms, max %.2f ms; "
                "%.1f tokens per chunk\n",
                pct(f_mel, 0.5), pct(f_enc, 0.5), pct(f_enc, 0.0), pct(f_dec, 0.5), pct(f_rest, 0.5),
                pct(f_rest, 0.0), pct(g_rest, 0.5), orvel::bench::worst(g_rest), n_tokens / kk);
    return true;
}

// Latency through the server: pieces of 100 ms written at real-time pace;
// for every update line, the time since the piece that completed its window
// was written.
bool bench_server(const std::string& model, const std::vector<float>& pcm) {
    const size_t piece = 1600;
    std::vector<std::string> pieces;
    for (size_t at = 0; at < pcm.size(); at += piece) {
        const size_t n = std::min(piece, pcm.size() - at);
        pieces.emplace_back(reinterpret_cast<const char*>(pcm.data() + at), n * sizeof(float));
    }
    // Let the last windows come out before the input ends.
    orvel::bench::PacedRun run;
    const bool ok = orvel::bench::paced_server_run(ORVEL_BENCH_SERVER, {model}, pieces, 100, 1500, "", run);
    std::vector<Clock::time_point> got;
    for (const auto& l : run.lines)
        if (l.second.find("\"committed\"") != std::string::npos) got.push_back(l.first);

    // Window k ends at sample (4 + 2k)·1280; every window of the random
    // model emits, so update line k belongs to window k.
    std::vector<double> lat;
    for (size_t k = 0; k < got.size(); ++k) {
        const size_t end = (4 + 2 * k) * 1280;
        const size_t i = (end - 1) / piece;
        if (i >= run.written.size()) break;
        lat.push_back(std::chrono::duration<double, std::milli>(got[k] - run.written[i]).count());
    }
    std::printf("  server (blank bias as drawn: every window emits): %zu update lines; latency from arrival to update line median %.1f ms, p90 %.1f ms, max %.1f ms\n",
                lat.size(), pct(lat, 0.5), pct(lat, 0.9), orvel::bench::worst(lat));
    return ok;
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
    const float blank_bias = argc > 3 ? static_cast<float>(std::atof(argv[3])) : 2.0f;
    const bool with_server = argc <= 4 || std::atoi(argv[4]) != 0;
    const std::string which = argc > 5 ? argv[5] : "both";
    const std::vector<float> pcm = orvel::bench::speech_like(static_cast<int64_t>(seconds * 16000.0));
    struct Model {
        const char* name;
        orvel::test::ParakeetGeometry geometry;
    };
    const Model models[] = {
        {"streaming fixture (2 layers of width 16)", orvel::test::stream_fixture_real_window_geometry()},
        {"real model's layer sizes (17 layers of width 512, F16)", orvel::test::stream_fixture_full_geometry()},
    };
    bool ok = true;
    for (const Model& m : models) {
        const bool full = &m != &models[0];
        if ((which == "small" && full) || (which == "full" && !full)) continue;
        const std::string path = std::string(tmpl) + "/stream.gguf";
        orvel::test::FixtureSpec f = orvel::test::make_parakeet_fixture(m.geometry);
        const std::vector<float> bias0 = orvel::bench::raise_blank_bias(f, m.geometry, blank_bias);
        if (!f.write(path)) return 1;
        std::printf("model: synthetic streaming Parakeet, %s, L/C/R = 70/2/2 frames\n", m.name);
        bool met = true, measured = true, met8 = true, measured8 = false;
        for (int t : threads) {
            ChunkTimes ct;
            ok = bench_chunks(path, t, pcm, ct) && ok;
            measured = measured && ct.has_full;
            met = met && ct.full_pct < 10.0;
            if (t == 8) {
                measured8 = ct.has_full;
                met8 = ct.full_pct < 35.0;
            }
        }
        if (with_server) {
            // The latency needs an update line from every window: the plain
            // random model emits on every frame.
            f.set_tensor_values("joint.out.bias", bias0);
            if (!f.write(path)) return 1;
            ok = bench_server(path, pcm) && ok;
        }
        std::printf("  goal (full windows under 10%% of the chunk at every thread count): %s\n",
                    !measured ? "not measured (no full windows: run longer than 6 s)" : met ? "met" : "not met");
        if (full)
            std::printf("  goal (full windows under 35%% of the chunk at 8 threads): %s\n",
                        !measured8 ? "not measured (no 8-thread run with full windows)" : met8 ? "met" : "not met");
        std::remove(path.c_str());
    }
    std::printf("every chunk re-encodes 74 frames for 2 new ones: the encoder alone costs 37x its audio, so a model's\n"
                "per-chunk share is its offline encoder time per second of audio times 37 (see orvel_bench_parakeet)\n");
    rmdir(tmpl);
    return ok ? 0 : 1;
}
