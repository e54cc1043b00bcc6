// Canary-Qwen offline runs at a real model's widths (fewer layers) against a
// plain PyTorch model of the same weights, in one run: real-time factors of
// the encoder, the prompt pass, each greedy step and the whole run at each
// thread count, F16 and Q8_0 weights, and the ratios; then a batch of eight
// clips against eight single runs. Random weights never reach end-of-stream,
// so both sides decode the 256-token cap.
//
//   orvel_bench_canary_qwen [seconds=30] [threads=1,8] [repeat=2] [enc_blocks=8] [dec_layers=4]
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
#include "canary_qwen_fixture.h"
#include "models/canary_qwen/model.h"
#include "models/canary_qwen/run.h"
#include "orvel.h"
#include "support/gguf_writer.h"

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
        if (const char* a = std::strstr(text, "prefill_compute=")) std::sscanf(a, "prefill_compute=%lf", &p->prefill);
        if (const char* b = std::strstr(text, "steps=")) std::sscanf(b, "steps=%d", &p->steps);
        if (const char* c = std::strstr(text, "step loop=")) std::sscanf(c, "step loop=%*f ms (%lf ms/step)", &p->step);
    }
};

std::string ids_of(const char* text) { return text != nullptr ? text : ""; }

} // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const double seconds = argc > 1 ? std::atof(argv[1]) : 30.0;
    const std::string thread_list = argc > 2 ? argv[2] : "1,8";
    const int repeat = argc > 3 ? std::max(1, std::atoi(argv[3])) : 2;
    const std::vector<int> threads = orvel::bench::parse_threads(thread_list);

    const int enc_blocks = argc > 4 ? std::max(1, std::atoi(argv[4])) : 8;
    const int dec_layers = argc > 5 ? std::max(1, std::atoi(argv[5])) : 4;

    // The real model's widths; of its 32 encoder blocks and 28 decoder
    // layers only enc_blocks and dec_layers, so that the weights, their
    // reference copies and both models fit a shared machine.
    orvel::test::CanaryQwenGeometry g;
    g.enc_layers = enc_blocks;
    g.enc_d = 1024;
    g.enc_heads = 8;
    g.enc_ff = 4096;
    g.conv_kernel = 9;
    g.channels = 256;
    g.dec_layers = dec_layers;
    g.hidden = 2048;
    g.intermediate = 6144;
    g.dec_heads = 16;
    g.dec_kv_heads = 8;
    g.head_dim = 128;
    g.max_positions = 40960;
    g.weight_scale = 0.05f;
    g.conv_type = GGML_TYPE_F16;
    const int32_t vocab = 151936;
    const int32_t base = static_cast<int32_t>(orvel::test::canary_qwen_fixture_vocab().size());
    for (int32_t i = base; i < vocab; ++i) g.extra_pieces.push_back("t" + std::to_string(i));

    const auto dir = std::filesystem::temp_directory_path() / ("orvel_bench_canary_qwen_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::vector<float> pcm = orvel::bench::speech_like(static_cast<int64_t>(seconds * 16000.0), 3);
    const double audio_ms = seconds * 1000.0;
    std::printf("canary_qwen offline: %.0f s audio; encoder %d of 32 blocks x %d wide, %d heads, FFN %d, kernel %d, "
                "%d pre-encode channels, 128 mels; decoder %d of 28 layers x %d wide, %d query / %d KV heads of %d, "
                "SwiGLU %d, vocab %d; 256 generated tokens\n",
                seconds, g.enc_layers, g.enc_d, g.enc_heads, g.enc_ff, g.conv_kernel, g.channels, g.dec_layers,
                g.hidden, g.dec_heads, g.dec_kv_heads, g.head_dim, g.intermediate, vocab);
    std::printf("(the machine may be shared: figures are indicative; the reference is F32 over the F16-rounded "
                "weights)\n");

    std::map<int, Phases> ref;
    std::string ref_ids;
    int rc = 0;
    for (const ggml_type type : {GGML_TYPE_F16, GGML_TYPE_Q8_0}) {
        const char* prec = type == GGML_TYPE_F16 ? "F16" : "Q8_0";
        orvel::test::CanaryQwenGeometry gp = g;
        gp.matrix_type = type;
        {
            const orvel::test::FixtureSpec f = orvel::test::make_canary_qwen_fixture(gp);
            if (!f.write(dir / "m.gguf")) return 1;
            if (type == GGML_TYPE_F16 && !f.write_npy(dir)) return 1;
        }
        orvel_model_load_params lp;
        orvel_model_load_params_init(&lp);
        lp.backend = ORVEL_BACKEND_CPU;
        orvel_model* model = nullptr;
        if (orvel_model_load_file((dir / "m.gguf").c_str(), &lp, &model) != ORVEL_STATUS_OK) return 1;
        const auto& qm = *static_cast<orvel::canary_qwen::CanaryQwenModel*>(model);

        if (type == GGML_TYPE_F16) {
            // The reference starts from the engine's features and prompt.
            std::vector<float> mel;
            int32_t m = 0, frames = 0;
            qm.frontend->compute(pcm.data(), pcm.size(), mel, m, frames, 0);
            const std::vector<int32_t> ids =
                orvel::canary_qwen::build_prompt(qm, orvel::canary_qwen::encoder_rows_for(frames));
            std::vector<float> idf(ids.begin(), ids.end());
            orvel::test::write_npy(dir / "mel.npy", mel.data(), {m, frames});
            orvel::test::write_npy(dir / "ids.npy", idf.data(), {static_cast<int64_t>(idf.size())});
            orvel::test::write_npy(dir / "audio.npy", pcm.data(), {static_cast<int64_t>(pcm.size())});
            const std::string cmd = std::string(ORVEL_BENCH_PYTHON) + " " + ORVEL_BENCH_DIR + "/torch_canary_qwen.py " +
                                    dir.string() + " threads=" + thread_list + " repeat=" + std::to_string(repeat) +
                                    " enc_heads=" + std::to_string(g.enc_heads) + " kernel=" +
                                    std::to_string(g.conv_kernel) + " heads=" + std::to_string(g.dec_heads) +
                                    " kv_heads=" + std::to_string(g.dec_kv_heads) + " prefix=" +
                                    std::to_string(qm.prompt_prefix.size()) + " steps=256";
            if (FILE* p = popen(cmd.c_str(), "r")) {
                static char line[1 << 16];
                while (std::fgets(line, sizeof line, p) != nullptr) {
                    int n = 0;
                    Phases r;
                    static char ids_buf[1 << 15];
                    if (std::sscanf(line, "row %d mel_ms=%lf enc_ms=%lf prefill_ms=%lf step_ms=%lf steps=%d ids=%32767s",
                                    &n, &r.mel, &r.enc, &r.prefill, &r.step, &r.steps, ids_buf) == 7) {
                        r.wall = r.mel + r.enc + r.prefill + r.step * r.steps;
                        ref[n] = r;
                        ref_ids = ids_buf;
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
        std::string our_ids;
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
            our_ids = ids_of(orvel_full_text(s));
            ours[n] = r;
            orvel_session_free(s);
        }
        orvel_log_set(nullptr, nullptr);
        unsetenv("ORVEL_PERF_DEBUG");

        std::printf("%-5s %-4s %9s %9s %9s %10s %9s %9s %9s %9s %8s\n", "prec", "thr", "total_ms", "RTF", "enc_RTF",
                    "prefill_ms", "step_ms", "torch_ms", "t_enc", "t_step", "x_torch");
        for (int n : threads) {
            const Phases& o = ours[n];
            if (ref.count(n) == 0) {
                std::printf("%-5s %-4d %9.1f %9.4f %9.4f %10.1f %9.2f   (no reference row)\n", prec, n, o.wall,
                            o.wall / audio_ms, o.enc / audio_ms, o.prefill, o.step);
                continue;
            }
            const Phases& t = ref[n];
            std::printf("%-5s %-4d %9.1f %9.4f %9.4f %10.1f %9.2f %9.1f %9.1f %9.2f %8.2f\n", prec, n, o.wall,
                        o.wall / audio_ms, o.enc / audio_ms, o.prefill, o.step, t.wall, t.enc, t.step,
                        t.wall / o.wall);
            std::printf("      ratios vs torch: encoder %.2fx, prefill %.2fx, per step %.2fx, total %.2fx\n",
                        t.enc / o.enc, t.prefill / o.prefill, t.step / o.step, t.wall / o.wall);
        }

        if (type == GGML_TYPE_F16) {
            const int n = threads.back();
            const int B = 8;
            std::vector<std::vector<float>> clips;
            for (int b = 0; b < B; ++b) clips.push_back(orvel::bench::speech_like(static_cast<int64_t>(seconds * 16000.0), 11 + b));
            std::vector<const float*> ptrs;
            std::vector<int32_t> counts;
            for (const auto& c : clips) {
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
            std::printf("F16   batch of %d at %d threads: %.1f ms (RTF %.4f) vs %d single runs %.1f ms: %.2fx\n", B, n,
                        batch_ms, batch_ms / (B * audio_ms), B, single_ms, single_ms / batch_ms);
            std::vector<int32_t> ids;
            for (const char* c = ref_ids.c_str(); *c != '\0';) {
                char* end = nullptr;
                ids.push_back(static_cast<int32_t>(std::strtol(c, &end, 10)));
                c = *end == ',' ? end + 1 : end;
            }
            const std::string ref_text = qm.tok.decode(ids.data(), static_cast<int32_t>(ids.size()));
            std::printf("F16   transcript vs torch: %s (%zu reference ids)\n",
                        our_ids == ref_text ? "same text" : "differs", ids.size());
        }
        orvel_model_free(model);
    }
    std::filesystem::remove_all(dir);
    return rc;
}
