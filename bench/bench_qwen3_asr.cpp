// Qwen3-ASR offline runs at a real model's widths (fewer layers) against a
// plain PyTorch model of the same weights, in one run: real-time factors of
// the encoder, the prompt pass, each greedy step and the whole run at each
// thread count, F16 and Q8_0 weights, and the ratios; then a batch of eight
// clips against eight single runs. Random weights never reach end-of-stream,
// so both sides decode a fixed number of tokens (32 by default) rather than
// the 256-token budget. Each step's bytes (the decoder's
// weights and the cache rows it attends) over its time is set against the
// memory bandwidth measured at the start of the run.
//
//   orvel_bench_qwen3_asr [seconds=20] [threads=1,8] [repeat=2] [tokens=32]
// ORVEL_BENCH_NODES=1 profiles one run of each weight type node by node at
// each thread count instead (no reference).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bench_common.h"
#include "llm_bench_common.h"
#include "models/qwen3_asr/decoder.h"
#include "models/qwen3_asr/encoder.h"
#include "models/qwen3_asr/model.h"
#include "models/qwen3_asr/prompt.h"
#include "node_profile_bench.h"
#include "orvel.h"
#include "qwen3_asr_fixture.h"
#include "support/gguf_writer.h"

namespace {

using orvel::bench::Phases;

constexpr int32_t kVocab = 151936;

// The real model's widths with four encoder and four decoder layers.
orvel::test::QwenAsrGeometry bench_geometry() {
    orvel::test::QwenAsrGeometry g;
    g.enc_layers = 4;
    g.d_model = 1024;
    g.enc_heads = 16;
    g.ffn_dim = 4096;
    g.num_mels = 128;
    g.downsample_hidden = 480;
    g.n_window = 50;
    g.dec_layers = 4;
    g.hidden = 2048;
    g.intermediate = 6144;
    g.dec_heads = 16;
    g.dec_kv_heads = 8;
    g.head_dim = 128;
    g.max_positions = 65536;
    g.weight_scale = 0.05f;
    g.conv_type = GGML_TYPE_F16;
    const int32_t vocab = kVocab;
    const int32_t base = static_cast<int32_t>(orvel::test::qwen3_asr_fixture_vocab().size());
    for (int32_t i = base; i < vocab; ++i) g.extra_pieces.push_back("t" + std::to_string(i));
    return g;
}

} // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const double seconds = argc > 1 ? std::atof(argv[1]) : 20.0;
    const std::string thread_list = argc > 2 ? argv[2] : "1,8";
    const int repeat = argc > 3 ? std::max(1, std::atoi(argv[3])) : 2;
    const int tokens = argc > 4 ? std::clamp(std::atoi(argv[4]), 2, 256) : 32;
    orvel::bench::decode_tokens() = tokens;
    const std::vector<int> threads = orvel::bench::parse_threads(thread_list);

    const int32_t vocab = kVocab;
    const orvel::test::QwenAsrGeometry g = bench_geometry();

    const auto dir = orvel::bench::scratch_dir("qwen3_asr");
    const std::vector<float> pcm = orvel::bench::speech_like(static_cast<int64_t>(seconds * 16000.0), 3);
    const double audio_ms = seconds * 1000.0;
    std::printf("qwen3_asr offline: %.0f s audio; encoder %d blocks x %d wide, %d heads, FFN %d, stem %d, %d mels, "
                "n_window %d; decoder %d layers x %d wide, %d query / %d KV heads of %d, SwiGLU %d, vocab %d; "
                "%d generated tokens\n",
                seconds, g.enc_layers, g.d_model, g.enc_heads, g.ffn_dim, g.downsample_hidden, g.num_mels,
                g.n_window, g.dec_layers, g.hidden, g.dec_heads, g.dec_kv_heads, g.head_dim, g.intermediate, vocab, tokens);
    std::printf("(the machine may be shared: figures are indicative; the reference is F32 over the F16-rounded "
                "weights)\n");

    const std::map<int, double> bw = orvel::bench::measure_bandwidth(threads);

    std::map<int, Phases> ref;
    std::string ref_ids;
    size_t prompt_len = 0;
    int rc = 0;
    for (const ggml_type type : {GGML_TYPE_F16, GGML_TYPE_Q8_0}) {
        const char* prec = type == GGML_TYPE_F16 ? "F16" : "Q8_0";
        orvel::test::QwenAsrGeometry gp = g;
        gp.matrix_type = type;
        orvel_model* model =
            orvel::bench::load_fixture(orvel::test::make_qwen3_asr_fixture(gp), dir, type == GGML_TYPE_F16);
        if (model == nullptr) return 1;
        if (orvel::bench::nodes_mode()) {
            bool ok = true;
            const std::string label = std::string("qwen3_asr offline ") + prec;
            for (int n : threads) ok = ok && orvel::bench::profile_nodes(model, pcm, n, label.c_str());
            orvel_model_free(model);
            if (!ok) return 1;
            continue;
        }
        const auto& qm = *static_cast<orvel::qwen3_asr::QwenAsrModel*>(model);

        if (type == GGML_TYPE_F16) {
            // The reference starts from the engine's features and prompt.
            std::vector<float> mel;
            int32_t m = 0, frames = 0;
            qm.frontend->compute(pcm.data(), pcm.size(), mel, m, frames, 0);
            const auto timing = orvel::qwen3_asr::compute_encoder_timing(frames, qm.hparams);
            std::vector<int32_t> ids;
            std::vector<int64_t> pos;
            orvel::qwen3_asr::build_prompt_tokens(qm.hparams, qm.chat, timing.n_audio_tokens, nullptr, ids, pos);
            prompt_len = ids.size();
            std::vector<float> idf(ids.begin(), ids.end());
            orvel::test::write_npy(dir / "mel.npy", mel.data(), {m, frames});
            orvel::test::write_npy(dir / "ids.npy", idf.data(), {static_cast<int64_t>(idf.size())});
            orvel::test::write_npy(dir / "audio.npy", pcm.data(), {static_cast<int64_t>(pcm.size())});
            const std::string cmd = std::string(ORVEL_BENCH_PYTHON) + " " + ORVEL_BENCH_DIR + "/torch_qwen3_asr.py " +
                                    dir.string() + " threads=" + thread_list + " repeat=" + std::to_string(repeat) +
                                    " n_window=" + std::to_string(g.n_window) + " enc_heads=" +
                                    std::to_string(g.enc_heads) + " heads=" + std::to_string(g.dec_heads) +
                                    " kv_heads=" + std::to_string(g.dec_kv_heads) + " prefix=9 steps=" + std::to_string(tokens);
            orvel::bench::read_phase_reference(cmd, ref, ref_ids);
        }

        std::map<int, Phases> ours;
        std::string our_ids;
        if (!orvel::bench::time_perf_phases<orvel::bench::StepLoopPerf>(model, threads, pcm, repeat, ours, &our_ids))
            return 1;

        orvel::bench::print_phase_table(prec, threads, ours, ref, audio_ms);
        const orvel::bench::StepBytes bytes =
            orvel::bench::lm_step_bytes(orvel::qwen3_asr::lm_of(qm.weights, qm.hparams), GGML_TYPE_F16);
        orvel::bench::print_step_rates(prec, threads, ours, bytes, static_cast<int64_t>(prompt_len), bw);

        if (type == GGML_TYPE_F16) {
            const int n = threads.back();
            const int B = 8;
            const bool ok = orvel::bench::batch_and_transcript(
                model, n, B, seconds, repeat, ref_ids, our_ids, [&](const std::vector<int32_t>& ids) {
                    return qm.tok.decode(ids.data(), static_cast<int32_t>(ids.size()));
                });
            if (!ok) return 1;
        }
        orvel_model_free(model);
    }
    std::filesystem::remove_all(dir);
    return rc;
}
