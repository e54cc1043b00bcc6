// Times Parakeet batch runs against the same utterances run one by one at the
// same thread count (utterances of 5 to 20 s, batches of 1, 4 and 16), and a
// cache-aware stream's compute per chunk against the chunk's duration, on
// synthetic models at a real model's geometry.
//   orvel_bench_parakeet_batch [layers=17] [d_model=512] [threads=8] [repeat=2] [stream_seconds=30]
// The machine may be shared: every time is the minimum over the repeats.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "orvel.h"
#include "parakeet_bench_common.h"
#include "parakeet_fixture.h"
#include "support/gguf_writer.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

orvel::test::ParakeetGeometry geometry(int layers, int d_model) {
    orvel::test::ParakeetGeometry g = orvel::bench::real_geometry(layers, d_model);
    g.matrix_type = g.conv_type = g.pointwise_type = GGML_TYPE_F16;
    g.weight_scale = 0.05f;
    return g;
}

struct Opened {
    orvel_model* model = nullptr;
    orvel_session* session = nullptr;
    ~Opened() {
        if (session != nullptr) orvel_session_free(session);
        if (model != nullptr) orvel_model_free(model);
    }
};

bool open(const orvel::test::ParakeetGeometry& g, const std::string& path, int threads, Opened& o) {
    orvel::test::FixtureSpec f = orvel::test::make_parakeet_fixture(g);
    if (!f.write(path)) return false;
    orvel_model_load_params lp;
    orvel_model_load_params_init(&lp);
    lp.backend = ORVEL_BACKEND_CPU;
    if (orvel_model_load_file(path.c_str(), &lp, &o.model) != ORVEL_STATUS_OK) return false;
    orvel_session_params sp;
    orvel_session_params_init(&sp);
    sp.n_threads = threads;
    return orvel_session_init(o.model, &sp, &o.session) == ORVEL_STATUS_OK;
}

// The encoder time of the last run (b < 0) or of one utterance of the last batch.
double encode_ms(const orvel_session* s, int32_t b) {
    orvel_timings t;
    orvel_timings_init(&t);
    const orvel_status st = b < 0 ? orvel_get_timings(s, &t) : orvel_batch_get_timings(s, b, &t);
    return st == ORVEL_STATUS_OK ? t.encode_ms : 0.0;
}

} // namespace

int main(int argc, char** argv) {
    const int layers = argc > 1 ? std::atoi(argv[1]) : 17;
    const int d_model = argc > 2 ? std::atoi(argv[2]) : 512;
    const int threads = argc > 3 ? std::atoi(argv[3]) : 8;
    const int repeat = argc > 4 ? std::max(1, std::atoi(argv[4])) : 2;
    const double stream_seconds = argc > 5 ? std::atof(argv[5]) : 30.0;
    const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                      ("orvel_bench_pkbatch_" + std::to_string(static_cast<long>(getpid())));
    std::filesystem::create_directories(dir);

    std::printf("parakeet batch: %d layers, d_model %d, F16 weights, %d threads\n", layers, d_model, threads);
    {
        Opened o;
        if (!open(geometry(layers, d_model), (dir / "offline.gguf").string(), threads, o)) {
            std::fprintf(stderr, "model load failed\n");
            return 1;
        }
        std::vector<std::vector<float>> utts;
        for (int i = 0; i < 16; ++i) {
            const double sec = 5.0 + 15.0 * ((i * 7) % 16) / 15.0; // 5 .. 20 s, shuffled
            utts.push_back(orvel::bench::speech_like(static_cast<int64_t>(sec * 16000), 100u + static_cast<uint32_t>(i)));
        }
        std::printf("%6s %10s %14s %14s %8s   %s\n", "batch", "audio s", "sequential ms", "batched ms", "speed-up",
                    "(encoder / rest ms: sequential, batched)");
        for (int B : {1, 4, 16}) {
            std::vector<const float*> ptrs;
            std::vector<int32_t> lens;
            double audio = 0.0;
            for (int i = 0; i < B; ++i) {
                ptrs.push_back(utts[static_cast<size_t>(i)].data());
                lens.push_back(static_cast<int32_t>(utts[static_cast<size_t>(i)].size()));
                audio += lens.back() / 16000.0;
            }
            // Each path once untimed: a session's compute buffer grows to the
            // largest graph it has run and keeps it, but growing faults the new
            // pages in (about 1 GB for the longest group of 16, a quarter of a
            // second at 8 threads), which a later call of that size never pays.
            for (int i = 0; i < B; ++i) {
                orvel_run(o.session, ptrs[static_cast<size_t>(i)], lens[static_cast<size_t>(i)], nullptr);
            }
            orvel_run_batch(o.session, ptrs.data(), lens.data(), B, nullptr);
            double seq = 1e30, bat = 1e30, seq_enc = 0.0, bat_enc = 0.0;
            for (int r = 0; r < repeat; ++r) {
                auto t0 = Clock::now();
                double enc = 0.0;
                for (int i = 0; i < B; ++i) {
                    orvel_run(o.session, ptrs[static_cast<size_t>(i)], lens[static_cast<size_t>(i)], nullptr);
                    enc += encode_ms(o.session, -1);
                }
                const double seq_ms = ms_since(t0);
                if (seq_ms < seq) {
                    seq = seq_ms;
                    seq_enc = enc;
                }
                t0 = Clock::now();
                const orvel_status st = orvel_run_batch(o.session, ptrs.data(), lens.data(), B, nullptr);
                const double bat_ms = ms_since(t0);
                if (st != ORVEL_STATUS_OK) std::fprintf(stderr, "run_batch: %s\n", orvel_status_string(st));
                if (bat_ms < bat) {
                    bat = bat_ms;
                    bat_enc = 0.0;
                    for (int i = 0; i < B; ++i) bat_enc += encode_ms(o.session, i);
                }
            }
            std::printf("%6d %10.1f %14.1f %14.1f %8.2f   (%.0f / %.0f, %.0f / %.0f)\n", B, audio, seq, bat, seq / bat,
                        seq_enc, seq - seq_enc, bat_enc, bat - bat_enc);
        }
    }

    // Cache-aware stream: a chunk of R + 1 encoder frames of new audio per step.
    orvel::test::ParakeetGeometry g = geometry(layers, d_model);
    g.att_style = "chunked_limited";
    g.att_left = 70;
    g.att_right = 13;
    g.conv_left = g.conv_kernel - 1;
    g.conv_right = 0;
    g.write_streaming_keys = true;
    g.sampling_frames_first = 1;
    Opened o;
    if (!open(g, (dir / "stream.gguf").string(), threads, o)) {
        std::fprintf(stderr, "streaming model load failed\n");
        return 1;
    }
    const std::vector<float> pcm = orvel::bench::speech_like(static_cast<int64_t>(stream_seconds * 16000), 7u);
    const int32_t chunk_samples = (g.att_right + 1) * 8 * 160;
    double best_total = 1e30;
    int64_t chunks = 0;
    for (int r = 0; r < repeat; ++r) {
        if (orvel_stream_begin(o.session, nullptr, nullptr) != ORVEL_STATUS_OK) {
            std::fprintf(stderr, "stream_begin failed\n");
            return 1;
        }
        const auto t0 = Clock::now();
        for (size_t at = 0; at < pcm.size(); at += static_cast<size_t>(chunk_samples)) {
            const size_t n = std::min(static_cast<size_t>(chunk_samples), pcm.size() - at);
            orvel_stream_feed(o.session, pcm.data() + at, static_cast<int32_t>(n), nullptr);
        }
        orvel_stream_finalize(o.session, nullptr);
        best_total = std::min(best_total, ms_since(t0));
        chunks = static_cast<int64_t>(pcm.size() / static_cast<size_t>(chunk_samples)) + 1;
    }
    const double chunk_ms = chunk_samples / 16.0;
    std::printf("cache-aware stream: %.0f s, chunk %.0f ms (right context %d), about %lld chunks: %.1f ms per chunk "
                "(%.2f of the chunk's duration)\n",
                stream_seconds, chunk_ms, g.att_right, static_cast<long long>(chunks), best_total / chunks,
                best_total / chunks / chunk_ms);
    std::filesystem::remove_all(dir);
    return 0;
}
