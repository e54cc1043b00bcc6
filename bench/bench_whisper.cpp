// Whisper offline runs of a synthetic model at the 'base' and 'small'
// geometries against a plain PyTorch model of the same weights, in one run:
// 60 s of speech-like audio in 30-second windows, timestamps off and one
// temperature (random weights would otherwise walk the whole ladder), the
// reference's greedy decoder keeping a KV cache. Per thread count and
// weight precision (F32, F16, Q8_0 projections): encoder time, time per
// sampled token, real-time factors and the ratio. Random weights rarely reach
// end-of-text, so both sides usually decode each window to the 256-step
// limit; their token counts are printed side by side. Each token's bytes
// (the decoder's weights, the cross keys and values of a window's 1500
// encoder rows and the rows decoded so far) over its time is set against the
// memory bandwidth measured at the start of the run.
//
//   orvel_bench_whisper [size=base|small|all|tiny] [seconds=60] [threads=1,8] [repeat=1] [weights=F32,F16,Q8_0]
// ORVEL_BENCH_NODES=1 profiles one F16 run node by node at each thread count
// instead (no reference); ORVEL_BENCH_NODES=F32 or Q8_0 profiles that
// precision's run.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

#include "bench_common.h"
#include "encdec_bench_common.h"
#include "node_profile_bench.h"
#include "orvel.h"
#include "support/gguf_writer.h"
#include "whisper_fixture.h"

namespace {

using orvel::bench::Clock;
using orvel::bench::ms_since;

struct Row {
    double wall = 1e30, mel = 0, enc = 0, dec = 0;
    int tokens = 0, windows = 0;
    // A step's microseconds in graph building, allocation, computation,
    // reading the logits back and host-side sampling.
    double build = 0, alloc = 0, compute = 0, tget = 0, cpu = 0;
};

// The engine's own counters, read from its timing report.
struct PerfCapture {
    double enc_ms = 0;
    int windows = 0, prompts = 0, steps = 0;
    double build = 0, alloc = 0, compute = 0, tget = 0, cpu = 0;
    static void cb(orvel_log_level, const char* text, void* self) {
        auto* p = static_cast<PerfCapture*>(self);
        int a = 0, b = 0, c = 0, d = 0, e = 0;
        double t = 0;
        if (std::sscanf(text, "[whisper-perf] chunks=%d  encs=%d  crosses=%d  prompts=%d  steps=%d", &a, &b, &c, &d,
                        &e) == 5) {
            p->windows = a;
            p->prompts = d;
            p->steps = e;
        } else if (std::sscanf(text, "[whisper-perf] enc total=%lf", &t) == 1 ||
                   std::sscanf(text, "[whisper-perf] enc    total=%lf", &t) == 1) {
            p->enc_ms = t;
        } else if (const char* u = std::strstr(text, "[whisper-perf] step avg us")) {
            // Per step, but a graph built once for a window's steps counts
            // once per window: its time is spread over the steps below.
            double build_avg = 0;
            std::sscanf(u, "[whisper-perf] step avg us build=%lf alloc=%lf compute=%lf tget=%lf cpu=%lf", &build_avg,
                        &p->alloc, &p->compute, &p->tget, &p->cpu);
        } else if (std::sscanf(text, "[whisper-perf] step total=%lf ms build=%lf", &t, &p->build) == 2) {
            p->build = p->steps > 0 ? p->build * 1000.0 / p->steps : 0.0;
        }
    }
};

struct Size {
    const char* name;
    int32_t d, heads, layers;
};

std::string csv(const std::vector<int32_t>& v) {
    std::string s;
    for (int32_t x : v) s += (s.empty() ? "" : ",") + std::to_string(x);
    return s;
}

orvel::test::WhisperGeometry geometry(const Size& z) {
    orvel::test::WhisperGeometry g;
    g.enc_layers = g.dec_layers = z.layers;
    g.d_model = z.d;
    g.n_heads = z.heads;
    g.ffn_dim = 4 * z.d;
    g.max_target_positions = 448;
    g.weight_scale = 0.05f;
    return g;
}

const Size kSizes[] = {{"tiny", 64, 2, 2}, {"base", 512, 8, 6}, {"small", 768, 12, 12}};

} // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::string which = argc > 1 ? argv[1] : "base";
    const double seconds = argc > 2 ? std::atof(argv[2]) : 60.0;
    const std::string thread_list = argc > 3 ? argv[3] : "1,8";
    const int repeat = argc > 4 ? std::max(1, std::atoi(argv[4])) : 1;
    const std::string weights = std::string(",") + (argc > 5 ? argv[5] : "F32,F16,Q8_0") + ",";
    const std::vector<int> threads = orvel::bench::parse_threads(thread_list);
    const std::vector<float> pcm = orvel::bench::speech_like(static_cast<int64_t>(seconds * 16000.0));
    const double audio_ms = seconds * 1000.0;
    setenv("ORVEL_PERF_DEBUG", "1", 1);
    std::printf("whisper offline: %.0f s speech-like audio, timestamps off, one temperature, language en\n", seconds);
    std::printf("(the machine may be shared: figures are indicative)\n");
    const std::map<int, double> bw = orvel::bench::measure_bandwidth(threads);
    int rc = 0;
    for (const Size& z : kSizes) {
        if (which != "all" ? which != z.name : std::strcmp(z.name, "tiny") == 0) continue;
        const auto dir = std::filesystem::temp_directory_path() /
                         ("orvel_bench_whisper_" + std::string(z.name) + "_" + std::to_string(getpid()));
        std::filesystem::create_directories(dir);
        for (const char* prec : {"F32", "F16", "Q8_0"}) {
            if (weights.find(std::string(",") + prec + ",") == std::string::npos) continue;
            orvel::test::WhisperGeometry g = geometry(z);
            if (std::strcmp(prec, "F16") == 0) g.matrix_type = g.conv_type = GGML_TYPE_F16;
            // Quantized projections beside F16 convolutions, as a quantized release ships them.
            if (std::strcmp(prec, "Q8_0") == 0) {
                g.matrix_type = GGML_TYPE_Q8_0;
                g.conv_type = GGML_TYPE_F16;
            }
            const orvel::test::WhisperIds ids = orvel::test::whisper_ids(true);
            const orvel::test::FixtureSpec f = orvel::test::make_whisper_fixture(g);
            if (!f.write(dir / "m.gguf") || !f.write_npy(dir)) return 1;
            const orvel::bench::EncDecStepBytes step_bytes =
                orvel::bench::encdec_step_bytes(dir / "m.gguf", g.dec_layers, g.d_model);
            orvel::test::write_npy(dir / "audio.npy", pcm.data(), {static_cast<int64_t>(pcm.size())});
            const std::vector<int32_t> prefix = {ids.sot, ids.first_language, ids.transcribe, ids.no_timestamps};

            orvel_model_load_params lp;
            orvel_model_load_params_init(&lp);
            lp.backend = ORVEL_BACKEND_CPU;
            orvel_model* model = nullptr;
            if (orvel_model_load_file((dir / "m.gguf").c_str(), &lp, &model) != ORVEL_STATUS_OK) return 1;
            {
                // The decoding rules the reference follows: the fixture's suppress lists.
                std::ofstream hp(dir / "hp.json");
                hp << "{\"heads\": " << z.heads << ", \"eot\": " << ids.eot << ", \"n_text_ctx\": "
                   << g.max_target_positions << ", \"prefix\": [" << csv(prefix) << "], \"suppress\": [1, 2, 7]"
                   << ", \"begin_suppress\": [220, " << ids.eot << "]}\n";
            }
            orvel_whisper_run_ext ext;
            orvel_whisper_run_ext_init(&ext);
            ext.temperature_increment = 0.0f;
            ext.seed = 1;
            orvel_run_params rp;
            orvel_run_params_init(&rp);
            rp.timestamp_kind = ORVEL_TIMESTAMPS_NONE;
            rp.language = "en";
            rp.ext = &ext;
            if (orvel::bench::nodes_mode()) {
                const char* want = std::getenv("ORVEL_BENCH_NODES");
                const bool named = std::strcmp(want, "F32") == 0 || std::strcmp(want, "F16") == 0 ||
                                   std::strcmp(want, "Q8_0") == 0;
                bool ok = true;
                if (std::strcmp(prec, named ? want : "F16") == 0)
                    for (int n : threads) {
                        const std::string label = std::string("whisper offline ") + prec;
                        ok = ok && orvel::bench::profile_nodes(model, pcm, n, label.c_str());
                    }
                orvel_model_free(model);
                if (!ok) return 1;
                continue;
            }

            std::map<int, Row> ours;
            for (int n : threads) {
                orvel_session_params sp;
                orvel_session_params_init(&sp);
                sp.n_threads = n;
                orvel_session* s = nullptr;
                if (orvel_session_init(model, &sp, &s) != ORVEL_STATUS_OK) return 1;
                Row r;
                for (int i = 0; i < repeat + 1; ++i) {
                    PerfCapture perf;
                    orvel_log_set(&PerfCapture::cb, &perf);
                    const auto t0 = Clock::now();
                    const orvel_status st = orvel_run(s, pcm.data(), static_cast<int>(pcm.size()), &rp);
                    const double wall = ms_since(t0);
                    orvel_log_set(nullptr, nullptr);
                    if (st != ORVEL_STATUS_OK) return 1;
                    orvel_timings t;
                    orvel_timings_init(&t);
                    orvel_get_timings(s, &t);
                    if (i == 0 || wall >= r.wall) continue;
                    r.wall = wall;
                    r.mel = t.mel_ms;
                    r.enc = perf.enc_ms;
                    r.dec = wall - t.mel_ms - perf.enc_ms;
                    r.tokens = perf.prompts + perf.steps;
                    r.windows = perf.windows;
                    r.build = perf.build;
                    r.alloc = perf.alloc;
                    r.compute = perf.compute;
                    r.tget = perf.tget;
                    r.cpu = perf.cpu;
                }
                ours[n] = r;
                orvel_session_free(s);
            }
            orvel_model_free(model);

            std::map<int, Row> ref;
            const std::string cmd = std::string(ORVEL_BENCH_PYTHON) + " " + ORVEL_BENCH_DIR + "/torch_whisper.py " +
                                    dir.string() + " threads=" + thread_list + " repeat=" + std::to_string(repeat);
            if (FILE* p = popen(cmd.c_str(), "r")) {
                char line[1024];
                while (std::fgets(line, sizeof line, p) != nullptr) {
                    int n = 0, tok = 0, win = 0;
                    Row r;
                    if (std::sscanf(line, "row %d mel_ms=%lf enc_ms=%lf dec_ms=%lf tokens=%d windows=%d", &n, &r.mel,
                                    &r.enc, &r.dec, &tok, &win) == 6) {
                        r.wall = r.mel + r.enc + r.dec;
                        r.tokens = tok;
                        r.windows = win;
                        ref[n] = r;
                    } else {
                        std::printf("  torch: %s", line);
                    }
                }
                pclose(p);
            }
            std::printf("%s %s (%d + %d layers x %d, %d heads):\n", z.name, prec, z.layers, z.layers, z.d, z.heads);
            for (int n : threads) {
                const Row& o = ours[n];
                const double o_tok = o.tokens > 0 ? (o.dec) / o.tokens : 0.0;
                const auto it = ref.find(n);
                if (it == ref.end()) {
                    std::printf("  %d threads: orvel %.0f ms, RTF %.4f (enc %.1f ms, %.2f ms/token, %d tokens, %d "
                                "windows), no reference row\n",
                                n, o.wall, o.wall / audio_ms, o.enc, o_tok, o.tokens, o.windows);
                    rc = 2;
                } else {
                    const Row& t = it->second;
                    const double t_tok = t.tokens > 0 ? t.dec / t.tokens : 0.0;
                    std::printf("  %d threads: orvel %.0f ms, RTF %.4f (enc %.1f ms, %.2f ms/token, %d tokens, %d "
                                "windows) | torch %.0f ms, RTF %.4f (enc %.1f ms, %.2f ms/token, %d tokens, %d windows) "
                                "| speed-up %.2fx (enc %.2fx, per token %.2fx)\n",
                                n, o.wall, o.wall / audio_ms, o.enc, o_tok, o.tokens, o.windows, t.wall,
                                t.wall / audio_ms, t.enc, t_tok, t.tokens, t.windows, t.wall / o.wall,
                                t.enc / std::max(o.enc, 1e-9), o_tok > 0 ? t_tok / o_tok : 0.0);
                }
                // A window's tokens attend on average to half of those it decodes.
                const double self_rows = o.windows > 0 ? 0.5 * o.tokens / o.windows : 0.0;
                orvel::bench::print_step_rate(prec, n, o_tok, step_bytes.at(g.max_source_positions, self_rows), bw);
                std::printf("      a step's us: graph build %.0f, allocation %.0f, compute %.0f, logits read %.0f, "
                            "sampling %.0f\n",
                            o.build, o.alloc, o.compute, o.tget, o.cpu);
            }
        }
        std::filesystem::remove_all(dir);
    }
    return rc;
}
