// The audio-LLM decoder's one-token step alone, at Qwen3-ASR's real widths
// (four of its layers, its whole vocabulary) against a plain PyTorch decoder
// of the same weights, in one run: per weight type (F16, Q8_0) and thread
// count, the time of a greedy step that attends to `start` rows already in
// the cache, the bytes it must read (every decoder weight and the cache rows
// it attends), that rate against the memory bandwidth measured just before
// the row (the machine's load changes while a run goes on), and the ratio to
// the reference. Every audio-LLM family steps
// through the same shared decoder layers, so this row stands for them all.
//
//   orvel_bench_lm_step [threads=1,8] [steps=16] [start=256] [repeat=1]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bandwidth.h"
#include "bench_common.h"
#include "layers/graph.h"
#include "layers/lm_run.h"
#include "layers/threads.h"
#include "llm_bench_common.h"
#include "models/qwen3_asr/decoder.h"
#include "models/qwen3_asr/model.h"
#include "models/qwen3_asr/run.h"
#include "orvel.h"
#include "qwen3_asr_fixture.h"
#include "support/gguf_writer.h"

namespace {

namespace qa = orvel::qwen3_asr;
using orvel::bench::Clock;
using orvel::bench::ms_since;

// The fastest of repeat + 1 rounds (the first a warm-up) of `steps` greedy
// steps from position `start` on a session of n threads, in ms per step; 0
// when the session or its step graph cannot be set up.
double time_steps(orvel_model* model, int n, int32_t start, int32_t steps, int repeat) {
    orvel_session* session = orvel::bench::open_session(model, n);
    if (session == nullptr) return 0.0;
    auto& s = *static_cast<qa::QwenAsrSession*>(session);
    const auto& m = *static_cast<const qa::QwenAsrModel*>(model);
    const qa::QwenAsrHParams& hp = m.hparams;
    double best = 0.0;
    const int32_t rows = orvel::lm_run::cache_rows_for(static_cast<int64_t>(start) + steps + 1);
    const orvel::lm_run::CacheShape shape{hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_n_layers,
                                          orvel::lm_run::cache_type(s.precision)};
    ggml_backend_sched_t sched = qa::session_sched(s, m, "bench");
    const int32_t ctx_mib = orvel::graph::ctx_mib(8, orvel::graph::ctx_bytes(qa::step_graph_nodes(hp)));
    if (sched != nullptr &&
        orvel::lm_run::ensure_cache(s.kv, m.backends.primary, rows, shape, "bench") == ORVEL_STATUS_OK &&
        qa::reset_compute_ctx(s, ctx_mib) == ORVEL_STATUS_OK) {
        const qa::StepGraph sg = qa::build_step_graph(s.compute_ctx, m.weights, hp, s.kv, rows, s.dec_flash);
        if (sg.graph != nullptr && orvel::lm_run::alloc_graph(sched, sg.graph, "bench", "step") == ORVEL_STATUS_OK) {
            orvel::configure_sched_n_threads(sched, n);
            const orvel::lm_run::StepIO io{sg.input_id, sg.position, sg.kv_idx, sg.mask, sg.argmax, sg.graph, rows};
            orvel::lm_run::StepOpts opts;
            opts.start = start;
            opts.eos = -1; // never reached: every round takes all its steps
            opts.max_new = steps + 1;
            best = 1e30;
            for (int r = 0; r < repeat + 1 && best > 0.0; ++r) {
                std::vector<int32_t> tokens = {1};
                int32_t done = 0;
                const auto t0 = Clock::now();
                if (orvel::lm_run::step_loop(&s, sched, io, opts, tokens, s.kv, &done) != ORVEL_STATUS_OK || done < 1)
                    best = 0.0;
                else if (r > 0)
                    best = std::min(best, ms_since(t0) / done);
            }
        }
    }
    orvel_session_free(session);
    return best;
}

} // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::string thread_list = argc > 1 ? argv[1] : "1,8";
    const int32_t steps = argc > 2 ? std::clamp(std::atoi(argv[2]), 1, 4096) : 16;
    const int32_t start = argc > 3 ? std::clamp(std::atoi(argv[3]), 1, 32768) : 256;
    const int repeat = argc > 4 ? std::max(1, std::atoi(argv[4])) : 1;
    const std::vector<int> threads = orvel::bench::parse_threads(thread_list);

    orvel::test::QwenAsrGeometry g;
    g.enc_layers = 1;
    g.d_model = 64;
    g.enc_heads = 2;
    g.ffn_dim = 128;
    g.num_mels = 128;
    g.downsample_hidden = 32;
    g.n_window = 50;
    g.dec_layers = 4;
    g.hidden = 2048;
    g.intermediate = 6144;
    g.dec_heads = 16;
    g.dec_kv_heads = 8;
    g.head_dim = 128;
    g.max_positions = 65536;
    g.weight_scale = 0.05f;
    const int32_t vocab = 151936;
    const int32_t base = static_cast<int32_t>(orvel::test::qwen3_asr_fixture_vocab().size());
    for (int32_t i = base; i < vocab; ++i) g.extra_pieces.push_back("t" + std::to_string(i));

    std::printf("lm step: Qwen3-ASR's decoder, %d layers x %d wide, %d query / %d KV heads of %d, SwiGLU %d, vocab "
                "%d; %d greedy steps after %d cached rows\n",
                g.dec_layers, g.hidden, g.dec_heads, g.dec_kv_heads, g.head_dim, g.intermediate, vocab, steps, start);
    std::printf("(the machine may be shared: figures are indicative; the reference is F32 over the F16-rounded "
                "weights)\n");
    const orvel::bench::ReadBuffer buf;
    if (!buf.ok()) return 1;

    const auto dir = orvel::bench::scratch_dir("lm_step");
    std::map<int, double> ref;
    int rc = 0;
    for (const ggml_type type : {GGML_TYPE_F16, GGML_TYPE_Q8_0}) {
        const char* prec = type == GGML_TYPE_F16 ? "F16" : "Q8_0";
        orvel::test::QwenAsrGeometry gp = g;
        gp.matrix_type = type;
        orvel_model* model =
            orvel::bench::load_fixture(orvel::test::make_qwen3_asr_fixture(gp), dir, type == GGML_TYPE_F16);
        if (model == nullptr) return 1;
        const auto& qm = *static_cast<const qa::QwenAsrModel*>(model);
        if (type == GGML_TYPE_F16) {
            const std::string cmd = std::string(ORVEL_BENCH_PYTHON) + " " + ORVEL_BENCH_DIR + "/torch_lm_step.py " +
                                    dir.string() + " threads=" + thread_list + " repeat=" + std::to_string(repeat) +
                                    " heads=" + std::to_string(g.dec_heads) + " kv_heads=" +
                                    std::to_string(g.dec_kv_heads) + " start=" + std::to_string(start) +
                                    " steps=" + std::to_string(steps);
            if (FILE* p = popen(cmd.c_str(), "r")) {
                char line[1024];
                while (std::fgets(line, sizeof line, p) != nullptr) {
                    int n = 0;
                    double ms = 0;
                    if (std::sscanf(line, "row %d step_ms=%lf", &n, &ms) == 2)
                        ref[n] = ms;
                    else
                        std::printf("  torch: %s", line);
                }
                pclose(p);
            }
            std::printf("%-5s %-4s %9s %9s %8s %9s %9s %9s %7s\n", "prec", "thr", "step_ms", "torch_ms", "x_torch",
                        "MB/step", "GB/s", "bw_GB/s", "of_bw");
        }
        const orvel::bench::StepBytes sb =
            orvel::bench::lm_step_bytes(qa::lm_of(qm.weights, qm.hparams), GGML_TYPE_F16);
        const double bytes = sb.at(start + 0.5 * steps);
        for (int n : threads) {
            const double bw = buf.read_gbps(n, 3);
            const double ms = time_steps(model, n, start, steps, repeat);
            if (ms <= 0.0) {
                std::printf("%-5s %-4d step failed\n", prec, n);
                rc = 1;
                continue;
            }
            const auto t = ref.find(n);
            const double gbps = bytes / (ms * 1e6);
            std::printf("%-5s %-4d %9.2f %9.2f %8.2f %9.1f %9.2f %9.2f %6.0f%%\n", prec, n, ms,
                        t != ref.end() ? t->second : 0.0, t != ref.end() ? t->second / ms : 0.0, bytes / 1e6, gbps,
                        bw, bw > 0 ? 100.0 * gbps / bw : 0.0);
        }
        orvel_model_free(model);
    }
    std::filesystem::remove_all(dir);
    std::printf("step_ms: ours per step; torch_ms: the reference's; x_torch = torch / ours; bw_GB/s: the read "
                "bandwidth at the same thread count just before the row; of_bw: the step's bytes over its time "
                "against it\n");
    return rc;
}
