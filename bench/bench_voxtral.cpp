// Voxtral offline runs at a real model's widths (fewer layers) against a
// plain PyTorch model of the same weights, in one run: real-time factors of
// the encoder, the prompt pass, each greedy step and the whole run per clip
// length and thread count, F16 and Q8_0 weights, and the ratios; then a
// batch of four clips against four single runs. Random weights never reach
// end-of-stream, so both sides decode the whole budget (448 tokens for 30 s,
// 750 for 60 s).
//
//   orvel_bench_voxtral [seconds=30,60] [threads=1,8] [repeat=2] [tiny]
//
// "tiny" swaps in small widths to check the benchmark itself runs.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

#include "bench_common.h"
#include "models/voxtral/model.h"
#include "models/voxtral/prompt.h"
#include "models/voxtral/run.h"
#include "orvel.h"
#include "support/gguf_writer.h"
#include "voxtral_fixture.h"

namespace {

using orvel::bench::Clock;
using orvel::bench::ms_since;

struct Phases {
    double wall = 1e30, mel = 1e30, enc = 1e30, prefill = 1e30, step = 1e30;
    int steps = 0;
};

// The phase report of a run with ORVEL_PERF_DEBUG set.
struct PerfCapture {
    double prefill = 0, step = 0;
    int steps = 0;
    static void cb(orvel_log_level, const char* text, void* self) {
        auto* p = static_cast<PerfCapture*>(self);
        if (const char* a = std::strstr(text, "prefill_compute")) std::sscanf(a, "prefill_compute %lf", &p->prefill);
        if (const char* b = std::strstr(text, "step_loop"))
            std::sscanf(b, "step_loop %*f ms (%d steps, %lf ms/step)", &p->steps, &p->step);
    }
};

std::vector<double> parse_list(const std::string& s) {
    std::vector<double> out;
    size_t at = 0;
    while (at < s.size()) {
        const size_t comma = s.find(',', at);
        out.push_back(std::atof(s.substr(at, comma == std::string::npos ? std::string::npos : comma - at).c_str()));
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
    return out;
}

} // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::vector<double> lengths = parse_list(argc > 1 ? argv[1] : "30,60");
    const std::string thread_list = argc > 2 ? argv[2] : "1,8";
    const int repeat = argc > 3 ? std::max(1, std::atoi(argv[3])) : 2;
    const bool tiny = argc > 4 && std::strcmp(argv[4], "tiny") == 0;
    const std::vector<int> threads = orvel::bench::parse_threads(thread_list);

    orvel::test::VoxtralGeometry g;
    int32_t vocab = 131072;
    if (tiny) {
        g.enc_layers = 1;
        g.d_model = 64;
        g.enc_heads = 2;
        g.ffn_dim = 128;
        g.num_mels = 128;
        g.dec_layers = 1;
        g.hidden = 64;
        g.intermediate = 128;
        g.dec_heads = 4;
        g.dec_kv_heads = 2;
        g.head_dim = 16;
        vocab = 1024;
    } else {
        g.enc_layers = 4;
        g.d_model = 1280;
        g.enc_heads = 20;
        g.ffn_dim = 5120;
        g.num_mels = 128;
        g.dec_layers = 4;
        g.hidden = 3072;
        g.intermediate = 8192;
        g.dec_heads = 32;
        g.dec_kv_heads = 8;
        g.head_dim = 128;
    }
    g.max_source_positions = 1500;
    g.downsample = 4;
    g.max_positions = 32768;
    g.weight_scale = 0.05f;
    g.conv_type = GGML_TYPE_F16;
    const int32_t base = static_cast<int32_t>(orvel::test::voxtral_fixture_vocab().size());
    for (int32_t i = base; i < vocab; ++i) g.extra_pieces.push_back("t" + std::to_string(i));

    const auto dir = std::filesystem::temp_directory_path() / ("orvel_bench_voxtral_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::printf("voxtral offline: encoder %d blocks x %d wide, %d heads, FFN %d, %d mels, %d positions, factor %d; "
                "decoder %d layers x %d wide, %d query / %d KV heads of %d, SwiGLU %d, vocab %d%s\n",
                g.enc_layers, g.d_model, g.enc_heads, g.ffn_dim, g.num_mels, g.max_source_positions, g.downsample,
                g.dec_layers, g.hidden, g.dec_heads, g.dec_kv_heads, g.head_dim, g.intermediate, vocab,
                tiny ? " (tiny check)" : "");
    std::printf("(the machine may be shared: figures are indicative; the reference is F32 over the unrounded "
                "weights)\n");

    std::vector<std::vector<float>> clips;
    for (size_t c = 0; c < lengths.size(); ++c)
        clips.push_back(orvel::bench::speech_like(static_cast<int64_t>(lengths[c] * 16000.0), 3 + c));

    std::map<std::pair<size_t, int>, Phases> ref;
    for (const ggml_type type : {GGML_TYPE_F16, GGML_TYPE_Q8_0}) {
        const char* prec = type == GGML_TYPE_F16 ? "F16" : "Q8_0";
        orvel::test::VoxtralGeometry gp = g;
        gp.matrix_type = type;
        {
            const orvel::test::FixtureSpec f = orvel::test::make_voxtral_fixture(gp);
            if (!f.write(dir / "m.gguf")) return 1;
            if (type == GGML_TYPE_F16 && !f.write_npy(dir)) return 1;
        }
        orvel_model_load_params lp;
        orvel_model_load_params_init(&lp);
        lp.backend = ORVEL_BACKEND_CPU;
        orvel_model* model = nullptr;
        if (orvel_model_load_file((dir / "m.gguf").c_str(), &lp, &model) != ORVEL_STATUS_OK) return 1;
        const auto& vm = *static_cast<orvel::voxtral::VoxtralModel*>(model);
        const orvel::voxtral::ChunkGeometry geo = orvel::voxtral::chunk_geometry(vm.hparams);

        for (size_t c = 0; c < clips.size(); ++c) {
            const std::vector<float>& pcm = clips[c];
            const double audio_ms = lengths[c] * 1000.0;
            const int64_t n_chunks = std::max<int64_t>(
                1, (static_cast<int64_t>(pcm.size()) + geo.chunk_samples - 1) / geo.chunk_samples);
            const int32_t N = static_cast<int32_t>(n_chunks * geo.tokens_per_chunk);
            std::vector<int32_t> ids;
            int32_t prefix = 0, suffix = 0;
            orvel::voxtral::build_transcription_prompt(vm, nullptr, N, ids, prefix, suffix);
            const int32_t T = static_cast<int32_t>(ids.size());
            const int32_t L = orvel::voxtral::generation_budget(N, T, vm.hparams.max_position_embeddings);
            if (type == GGML_TYPE_F16) {
                // The reference starts from the engine's features (of the
                // padded chunks) and prompt.
                std::vector<float> padded(static_cast<size_t>(n_chunks * geo.chunk_samples), 0.0f);
                std::copy(pcm.begin(), pcm.end(), padded.begin());
                std::vector<float> mel;
                int32_t m = 0, frames = 0;
                vm.frontend->compute(padded.data(), padded.size(), mel, m, frames, 0);
                std::vector<float> idf(ids.begin(), ids.end());
                const std::string tag = std::to_string(c);
                orvel::test::write_npy(dir / ("clip" + tag + ".mel.npy"), mel.data(), {m, frames});
                orvel::test::write_npy(dir / ("clip" + tag + ".ids.npy"), idf.data(), {static_cast<int64_t>(idf.size())});
                orvel::test::write_npy(dir / ("clip" + tag + ".audio.npy"), pcm.data(),
                                       {static_cast<int64_t>(pcm.size())});
                const std::string cmd = std::string(ORVEL_BENCH_PYTHON) + " " + ORVEL_BENCH_DIR + "/torch_voxtral.py " +
                                        dir.string() + " " + tag + " threads=" + thread_list +
                                        " repeat=" + std::to_string(repeat) + " enc_heads=" +
                                        std::to_string(g.enc_heads) + " heads=" + std::to_string(g.dec_heads) +
                                        " kv_heads=" + std::to_string(g.dec_kv_heads) +
                                        " k=" + std::to_string(g.downsample) + " steps=" + std::to_string(L);
                if (FILE* p = popen(cmd.c_str(), "r")) {
                    static char line[1 << 16];
                    while (std::fgets(line, sizeof line, p) != nullptr) {
                        int n = 0;
                        Phases r;
                        if (std::sscanf(line, "row %d mel_ms=%lf enc_ms=%lf prefill_ms=%lf step_ms=%lf steps=%d", &n,
                                        &r.mel, &r.enc, &r.prefill, &r.step, &r.steps) == 6) {
                            r.wall = r.mel + r.enc + r.prefill + r.step * r.steps;
                            ref[{c, n}] = r;
                        } else {
                            std::printf("  torch: %s", line);
                        }
                    }
                    pclose(p);
                }
            }

            setenv("ORVEL_PERF_DEBUG", "1", 1);
            PerfCapture perf;
            orvel_log_set(&PerfCapture::cb, &perf);
            std::map<int, Phases> ours;
            for (int n : threads) {
                orvel_session_params sp;
                orvel_session_params_init(&sp);
                sp.n_threads = n;
                orvel_session* s = nullptr;
                if (orvel_session_init(model, &sp, &s) != ORVEL_STATUS_OK) return 1;
                Phases r;
                for (int i = 0; i < repeat + 1; ++i) {
                    const auto t0 = Clock::now();
                    const orvel_status st = orvel_run(s, pcm.data(), static_cast<int>(pcm.size()), nullptr);
                    const double wall = ms_since(t0);
                    if (st != ORVEL_STATUS_OK && st != ORVEL_STATUS_OUTPUT_TRUNCATED) return 1;
                    orvel_timings t;
                    orvel_timings_init(&t);
                    orvel_get_timings(s, &t);
                    if (i == 0) continue;
                    r.wall = std::min(r.wall, wall);
                    r.mel = std::min<double>(r.mel, t.mel_ms);
                    r.enc = std::min<double>(r.enc, t.encode_ms);
                    r.prefill = std::min(r.prefill, perf.prefill);
                    r.step = std::min(r.step, perf.step);
                    r.steps = perf.steps;
                }
                ours[n] = r;
                orvel_session_free(s);
            }
            orvel_log_set(nullptr, nullptr);
            unsetenv("ORVEL_PERF_DEBUG");

            std::printf("%.0f s clip (%lld chunks, %d audio rows, budget %d tokens):\n", lengths[c],
                        static_cast<long long>(n_chunks), N, L);
            std::printf("%-5s %-4s %9s %9s %9s %9s %10s %9s %9s %8s\n", "prec", "thr", "total_ms", "RTF", "enc_RTF",
                        "pre_RTF", "step_ms", "torch_ms", "t_step", "x_torch");
            for (int n : threads) {
                const Phases& o = ours[n];
                const auto it = ref.find({c, n});
                if (it == ref.end()) {
                    std::printf("%-5s %-4d %9.1f %9.4f %9.4f %9.4f %10.2f   (no reference row)\n", prec, n, o.wall,
                                o.wall / audio_ms, o.enc / audio_ms, o.prefill / audio_ms, o.step);
                    continue;
                }
                const Phases& t = it->second;
                std::printf("%-5s %-4d %9.1f %9.4f %9.4f %9.4f %10.2f %9.1f %9.2f %8.2f\n", prec, n, o.wall,
                            o.wall / audio_ms, o.enc / audio_ms, o.prefill / audio_ms, o.step, t.wall, t.step,
                            t.wall / o.wall);
                std::printf("      ratios vs torch: encoder %.2fx, prefill %.2fx, per step %.2fx, total %.2fx\n",
                            t.enc / o.enc, t.prefill / o.prefill, t.step / o.step, t.wall / o.wall);
            }
        }

        if (type == GGML_TYPE_F16) {
            const int n = threads.back();
            const int B = 4;
            std::vector<std::vector<float>> batch;
            for (int b = 0; b < B; ++b)
                batch.push_back(orvel::bench::speech_like(static_cast<int64_t>(lengths[0] * 16000.0), 11 + b));
            std::vector<const float*> ptrs;
            std::vector<int32_t> counts;
            for (const auto& c : batch) {
                ptrs.push_back(c.data());
                counts.push_back(static_cast<int32_t>(c.size()));
            }
            orvel_session_params sp;
            orvel_session_params_init(&sp);
            sp.n_threads = n;
            orvel_session* s = nullptr;
            if (orvel_session_init(model, &sp, &s) != ORVEL_STATUS_OK) return 1;
            double batch_ms = 1e30, single_ms = 1e30;
            for (int i = 0; i < repeat + 1; ++i) {
                auto t0 = Clock::now();
                if (orvel_run_batch(s, ptrs.data(), counts.data(), B, nullptr) != ORVEL_STATUS_OK) return 1;
                const double bm = ms_since(t0);
                t0 = Clock::now();
                for (int b = 0; b < B; ++b) orvel_run(s, ptrs[b], counts[b], nullptr);
                const double sm = ms_since(t0);
                if (i == 0) continue;
                batch_ms = std::min(batch_ms, bm);
                single_ms = std::min(single_ms, sm);
            }
            orvel_session_free(s);
            std::printf("F16   batch of %d x %.0f s at %d threads: %.1f ms (RTF %.4f) vs %d single runs %.1f ms: "
                        "%.2fx\n",
                        B, lengths[0], n, batch_ms, batch_ms / (B * lengths[0] * 1000.0), B, single_ms,
                        single_ms / batch_ms);
        }
        orvel_model_free(model);
    }
    std::filesystem::remove_all(dir);
    return 0;
}
