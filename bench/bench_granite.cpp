// Granite Speech offline runs at a real model's widths (4 of the decoder's 40
// layers) against a plain PyTorch model of the same weights, in one run:
// real-time factors of the encoder with the projector, the prompt pass, each
// greedy step and the whole run at each thread count, F16 and Q8_0 weights,
// and the ratios; then a batch of eight clips against eight single runs,
// with where the batch's time went against what eight single runs spend per
// phase (the encoder and projector run each clip in turn in both).
// Random weights never reach end-of-stream, so both sides decode a fixed
// number of tokens (32 by default) rather than the 256-token budget. Each step's bytes over its time is set against the memory
// bandwidth measured at the start of the run. "tiny" swaps in the test
// fixture's geometry, to check the benchmark itself. ORVEL_BENCH_NODES=1
// profiles one F16 run node by node at each thread count instead (no
// reference, no Q8_0).
//
//   orvel_bench_granite [seconds=30] [threads=1,8] [repeat=2] [full|tiny] [tokens=32]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bench_common.h"
#include "granite_fixture.h"
#include "llm_bench_common.h"
#include "node_profile_bench.h"
#include "models/granite/encoder.h"
#include "models/granite/decoder.h"
#include "models/granite/model.h"
#include "models/granite/prompt.h"
#include "orvel.h"
#include "support/gguf_writer.h"

namespace {

using orvel::bench::Phases;

// The phases of the last batch run, from its ORVEL_PERF_DEBUG report.
struct BatchPerf {
    double enc = 0, prefill = 0, steps = 0, per_step = 0;
    static void cb(orvel_log_level, const char* text, void* self) {
        auto* p = static_cast<BatchPerf*>(self);
        if (const char* a = std::strstr(text, "enc+proj=")) std::sscanf(a, "enc+proj=%lf", &p->enc);
        if (const char* b = std::strstr(text, "prefill=")) std::sscanf(b, "prefill=%lf", &p->prefill);
        if (const char* c = std::strstr(text, "step_loop="))
            std::sscanf(c, "step_loop=%lfms (%lfms/step", &p->steps, &p->per_step);
    }
};

orvel::test::GraniteGeometry real_geometry() {
    orvel::test::GraniteGeometry g;
    g.enc_layers = 16;
    g.enc_hidden = 1024;
    g.enc_heads = 8;
    g.enc_head_dim = 128;
    g.num_mels = 80;
    g.ctc_vocab = 352;
    g.ff_mult = 4;
    g.conv_kernel = 15;
    g.conv_expansion = 2;
    g.max_pos_emb = 512;
    g.context_size = 200;
    g.prj_layers = 2;
    g.prj_hidden = 1024;
    g.prj_intermediate = 4096;
    g.prj_heads = 16;
    g.window_size = 15;
    g.downsample_rate = 5;
    g.dec_layers = 4;
    g.dec_hidden = 2048;
    g.dec_intermediate = 8192;
    g.dec_heads = 32;
    g.dec_kv_heads = 8;
    g.dec_head_dim = 64;
    g.embedding_multiplier = 12.0f;
    g.attention_multiplier = 0.015625f;
    g.residual_multiplier = 0.22f;
    g.logits_scaling = 8.0f;
    g.weight_scale = 0.05f;
    g.conv_type = GGML_TYPE_F16;
    const int32_t vocab = 49160;
    const int32_t base = static_cast<int32_t>(orvel::test::granite_fixture_vocab({"zq"}).size());
    for (int32_t i = base; i < vocab; ++i) g.extra_pieces.push_back("t" + std::to_string(i));
    return g;
}

} // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const double seconds = argc > 1 ? std::atof(argv[1]) : 30.0;
    const std::string thread_list = argc > 2 ? argv[2] : "1,8";
    const int repeat = argc > 3 ? std::max(1, std::atoi(argv[3])) : 2;
    const bool tiny = argc > 4 && std::strcmp(argv[4], "tiny") == 0;
    const int tokens = argc > 5 ? std::clamp(std::atoi(argv[5]), 2, 256) : 32;
    orvel::bench::decode_tokens() = tokens;
    const std::vector<int> threads = orvel::bench::parse_threads(thread_list);

    orvel::test::GraniteGeometry g = tiny ? orvel::test::GraniteGeometry{} : real_geometry();
    if (tiny) g.conv_type = GGML_TYPE_F16;
    // A merge table lets the tokenizer encode the prompt; it never fires on it.
    g.extra_pieces.insert(g.extra_pieces.begin(), "zq");
    g.merges = {"z q"};
    const int32_t vocab = static_cast<int32_t>(orvel::test::granite_fixture_vocab(g.extra_pieces).size());
    const auto dir = orvel::bench::scratch_dir("granite");
    const std::vector<float> pcm = orvel::bench::speech_like(static_cast<int64_t>(seconds * 16000.0), 3);
    const double audio_ms = seconds * 1000.0;
    std::printf("granite_speech offline: %.0f s audio; encoder %d blocks x %d wide, %d heads of %d, block %d, "
                "relative range %d, FFN x%d, kernel %d, expansion %d, %d mels stacked to %d; Q-Former %d layers x %d, "
                "windows of %d with %d queries; decoder %d layers (of 40 in the real model) x %d wide, %d query / %d "
                "KV heads of %d, SwiGLU %d, vocab %d; %d generated tokens%s\n",
                seconds, g.enc_layers, g.enc_hidden, g.enc_heads, g.enc_head_dim, g.context_size, g.max_pos_emb,
                g.ff_mult, g.conv_kernel, g.conv_expansion, g.num_mels, 2 * g.num_mels, g.prj_layers, g.prj_hidden,
                g.window_size, g.window_size / g.downsample_rate, g.dec_layers, g.dec_hidden, g.dec_heads,
                g.dec_kv_heads, g.dec_head_dim, g.dec_intermediate, vocab, tokens,
                tiny ? " (tiny geometry: a check of the benchmark, not a measurement)" : "");
    std::printf("(the machine may be shared: figures are indicative; the reference is F32 over the F16-rounded "
                "weights; our step time is the run's wall time past the prompt pass, per step)\n");

    const std::map<int, double> bw = orvel::bench::measure_bandwidth(threads);

    std::map<int, Phases> ref;
    std::string ref_ids;
    int64_t prompt_len = 0;
    for (const ggml_type type : {GGML_TYPE_F16, GGML_TYPE_Q8_0}) {
        const char* prec = type == GGML_TYPE_F16 ? "F16" : "Q8_0";
        if (tiny && type == GGML_TYPE_Q8_0) break; // the tiny widths are not whole Q8_0 blocks
        orvel::test::GraniteGeometry gp = g;
        gp.matrix_type = type;
        orvel_model* model =
            orvel::bench::load_fixture(orvel::test::make_granite_fixture(gp), dir, type == GGML_TYPE_F16);
        if (model == nullptr) return 1;
        const auto& gm = *static_cast<orvel::granite::GraniteModel*>(model);
        const auto& hp = gm.hparams;

        if (type == GGML_TYPE_F16) {
            // The reference starts from the engine's stacked features and prompt.
            std::vector<float> rows;
            int32_t T = 0;
            if (orvel::granite::compute_mel_encoder_input(*gm.frontend, pcm.data(), static_cast<int32_t>(pcm.size()),
                                                          0, rows, T) != ORVEL_STATUS_OK)
                return 1;
            std::vector<int32_t> prefix, suffix;
            if (orvel::granite::build_granite_affixes(gm, nullptr, prefix, suffix) != ORVEL_STATUS_OK) return 1;
            const int32_t W = hp.window_size, nq = W / hp.downsample_rate;
            const int32_t n_audio = (T + W - 1) / W * nq;
            std::vector<float> idf(prefix.begin(), prefix.end());
            idf.insert(idf.end(), static_cast<size_t>(n_audio), 0.0f);
            idf.insert(idf.end(), suffix.begin(), suffix.end());
            prompt_len = static_cast<int64_t>(idf.size());
            if (orvel::bench::nodes_mode()) {
                // The whole token budget is decoded: the encoder's and the
                // projector's nodes are the frame products and their kin.
                bool ok = true;
                for (int n : threads) ok = ok && orvel::bench::profile_nodes(model, pcm, n, "granite_speech offline");
                orvel_model_free(model);
                std::filesystem::remove_all(dir);
                return ok ? 0 : 1;
            }
            orvel::test::write_npy(dir / "rows.npy", rows.data(), {T, hp.enc_input_dim});
            orvel::test::write_npy(dir / "ids.npy", idf.data(), {static_cast<int64_t>(idf.size())});
            orvel::test::write_npy(dir / "audio.npy", pcm.data(), {static_cast<int64_t>(pcm.size())});
            char cmd[2048];
            std::snprintf(cmd, sizeof cmd,
                          "%s %s/torch_granite.py %s threads=%s repeat=%d enc_heads=%d context=%d max_pos=%d "
                          "prj_heads=%d window=%d nq=%d heads=%d kv_heads=%d prefix=%zu steps=%d emb=%g attn=%g "
                          "res=%g logits=%g",
                          ORVEL_BENCH_PYTHON, ORVEL_BENCH_DIR, dir.c_str(), thread_list.c_str(), repeat, g.enc_heads,
                          g.context_size, g.max_pos_emb, g.prj_heads, W, nq, g.dec_heads, g.dec_kv_heads,
                          prefix.size(), tokens, static_cast<double>(g.embedding_multiplier),
                          static_cast<double>(g.attention_multiplier), static_cast<double>(g.residual_multiplier),
                          static_cast<double>(g.logits_scaling));
            orvel::bench::read_phase_reference(cmd, ref, ref_ids);
        }

        // Every run stops at the cap: its warning would drown the table.
        orvel_log_set([](orvel_log_level, const char*, void*) {}, nullptr);
        std::map<int, Phases> ours;
        std::string our_text;
        for (int n : threads) {
            Phases r;
            // Our prompt pass is the decode time; each step, the rest of the run past it.
            if (!orvel::bench::time_phases(model, n, pcm, repeat, r, &our_text,
                                           [&](Phases& p, const orvel_timings& t, double wall) {
                                               p.prefill = std::min<double>(p.prefill, t.decode_ms);
                                               p.steps = tokens - 1;
                                               p.step = std::min(p.step, (wall - t.mel_ms - t.encode_ms - t.decode_ms) /
                                                                             p.steps);
                                           }))
                return 1;
            ours[n] = r;
        }

        if (type != GGML_TYPE_F16) orvel_log_set(nullptr, nullptr);
        orvel::bench::print_phase_table(prec, threads, ours, ref, audio_ms, "encoder+projector",
                                        [&](const Phases& o, const Phases& t) {
                                            std::printf("      real-time factors: mel %.4f / %.4f, encoder+projector "
                                                        "%.4f / %.4f, prompt pass %.4f / %.4f (ours / torch)\n",
                                                        o.mel / audio_ms, t.mel / audio_ms, o.enc / audio_ms,
                                                        t.enc / audio_ms, o.prefill / audio_ms, t.prefill / audio_ms);
                                        });
        const orvel::bench::StepBytes bytes =
            orvel::bench::lm_step_bytes(orvel::granite::lm_of(gm.weights, hp), GGML_TYPE_F16);
        orvel::bench::print_step_rates(prec, threads, ours, bytes, prompt_len, bw);

        if (type == GGML_TYPE_F16) {
            const int n = threads.back();
            const int B = 8;
            BatchPerf perf;
            bool ok = false;
            {
                const orvel::bench::PerfDebug<BatchPerf> debug(perf);
                ok = orvel::bench::batch_and_transcript(
                    model, n, B, seconds, repeat, ref_ids, our_text, [&](const std::vector<int32_t>& ids) {
                        return gm.tok.decode(ids.data(), static_cast<int32_t>(ids.size()));
                    });
            }
            orvel_log_set(nullptr, nullptr);
            if (!ok) return 1;
            // The single runs' phases are those of the table's row at n threads (other clips, the same length).
            const Phases& o = ours[n];
            std::printf("F16   batch of %d at %d threads, last round: encoder+projector %.1f ms, prompt pass %.1f ms, "
                        "steps %.1f ms (%.2f ms/step); %d single runs: %.1f, %.1f, %.1f ms (%.2f ms/step)\n",
                        B, n, perf.enc, perf.prefill, perf.steps, perf.per_step, B, B * o.enc, B * o.prefill,
                        B * o.step * o.steps, o.step);
        }
        orvel_model_free(model);
    }
    std::filesystem::remove_all(dir);
    return 0;
}
