// Canary-Qwen offline runs at a real model's widths (fewer layers) against a
// plain PyTorch model of the same weights, in one run: real-time factors of
// the encoder, the prompt pass, each greedy step and the whole run at each
// thread count, F16 and Q8_0 weights, and the ratios; then a batch of eight
// clips against eight single runs. Random weights never reach end-of-stream,
// so both sides decode a fixed number of tokens (32 by default) rather than
// the 256-token budget. Each step's bytes over its time is
// set against the memory bandwidth measured at the start of the run.
//
//   orvel_bench_canary_qwen [seconds=30] [threads=1,8] [repeat=2] [enc_blocks=8] [dec_layers=4] [tokens=32]
// ORVEL_BENCH_NODES=1 profiles one run node by node at each thread count
// instead; a session there decodes the family's whole budget of 256 tokens.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bench_common.h"
#include "canary_qwen_fixture.h"
#include "llm_bench_common.h"
#include "node_profile_bench.h"
#include "models/canary_qwen/decoder.h"
#include "models/canary_qwen/model.h"
#include "models/canary_qwen/run.h"
#include "orvel.h"
#include "support/gguf_writer.h"

namespace {

using orvel::bench::Phases;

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

} // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const double seconds = argc > 1 ? std::atof(argv[1]) : 30.0;
    const std::string thread_list = argc > 2 ? argv[2] : "1,8";
    const int repeat = argc > 3 ? std::max(1, std::atoi(argv[3])) : 2;
    const std::vector<int> threads = orvel::bench::parse_threads(thread_list);

    const int enc_blocks = argc > 4 ? std::max(1, std::atoi(argv[4])) : 8;
    const int dec_layers = argc > 5 ? std::max(1, std::atoi(argv[5])) : 4;
    const int tokens = argc > 6 ? std::clamp(std::atoi(argv[6]), 2, 256) : 32;
    orvel::bench::decode_tokens() = tokens;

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

    const auto dir = orvel::bench::scratch_dir("canary_qwen");
    const std::vector<float> pcm = orvel::bench::speech_like(static_cast<int64_t>(seconds * 16000.0), 3);
    const double audio_ms = seconds * 1000.0;
    std::printf("canary_qwen offline: %.0f s audio; encoder %d of 32 blocks x %d wide, %d heads, FFN %d, kernel %d, "
                "%d pre-encode channels, 128 mels; decoder %d of 28 layers x %d wide, %d query / %d KV heads of %d, "
                "SwiGLU %d, vocab %d; %d generated tokens\n",
                seconds, g.enc_layers, g.enc_d, g.enc_heads, g.enc_ff, g.conv_kernel, g.channels, g.dec_layers,
                g.hidden, g.dec_heads, g.dec_kv_heads, g.head_dim, g.intermediate, vocab, tokens);
    std::printf("(the machine may be shared: figures are indicative; the reference is F32 over the F16-rounded "
                "weights)\n");

    const std::map<int, double> bw = orvel::bench::measure_bandwidth(threads);

    std::map<int, Phases> ref;
    std::string ref_ids;
    int64_t prompt_len = 0;
    int rc = 0;
    for (const ggml_type type : {GGML_TYPE_F16, GGML_TYPE_Q8_0}) {
        const char* prec = type == GGML_TYPE_F16 ? "F16" : "Q8_0";
        orvel::test::CanaryQwenGeometry gp = g;
        gp.matrix_type = type;
        orvel_model* model =
            orvel::bench::load_fixture(orvel::test::make_canary_qwen_fixture(gp), dir, type == GGML_TYPE_F16);
        if (model == nullptr) return 1;
        const auto& qm = *static_cast<orvel::canary_qwen::CanaryQwenModel*>(model);
        if (orvel::bench::nodes_mode()) {
            std::vector<float> mel;
            int32_t m = 0, frames = 0;
            qm.frontend->compute(pcm.data(), pcm.size(), mel, m, frames, 0);
            const size_t P =
                orvel::canary_qwen::build_prompt(qm, orvel::canary_qwen::encoder_rows_for(frames)).size();
            orvel_session_params sp;
            orvel_session_params_init(&sp);
            sp.n_ctx = static_cast<int32_t>(P) + 256;
            const std::string label = std::string("canary_qwen offline ") + prec;
            bool ok = true;
            for (int n : threads) ok = ok && orvel::bench::profile_nodes(model, pcm, n, label.c_str(), &sp);
            orvel_model_free(model);
            if (!ok) return 1;
            continue;
        }

        if (type == GGML_TYPE_F16) {
            // The reference starts from the engine's features and prompt.
            std::vector<float> mel;
            int32_t m = 0, frames = 0;
            qm.frontend->compute(pcm.data(), pcm.size(), mel, m, frames, 0);
            const std::vector<int32_t> ids =
                orvel::canary_qwen::build_prompt(qm, orvel::canary_qwen::encoder_rows_for(frames));
            prompt_len = static_cast<int64_t>(ids.size());
            std::vector<float> idf(ids.begin(), ids.end());
            orvel::test::write_npy(dir / "mel.npy", mel.data(), {m, frames});
            orvel::test::write_npy(dir / "ids.npy", idf.data(), {static_cast<int64_t>(idf.size())});
            orvel::test::write_npy(dir / "audio.npy", pcm.data(), {static_cast<int64_t>(pcm.size())});
            const std::string cmd = std::string(ORVEL_BENCH_PYTHON) + " " + ORVEL_BENCH_DIR + "/torch_canary_qwen.py " +
                                    dir.string() + " threads=" + thread_list + " repeat=" + std::to_string(repeat) +
                                    " enc_heads=" + std::to_string(g.enc_heads) + " kernel=" +
                                    std::to_string(g.conv_kernel) + " heads=" + std::to_string(g.dec_heads) +
                                    " kv_heads=" + std::to_string(g.dec_kv_heads) + " prefix=" +
                                    std::to_string(qm.prompt_prefix.size()) + " steps=" + std::to_string(tokens);
            orvel::bench::read_phase_reference(cmd, ref, ref_ids);
        }

        std::map<int, Phases> ours;
        std::string our_ids;
        if (!orvel::bench::time_perf_phases<PerfCapture>(model, threads, pcm, repeat, ours, &our_ids))
            return 1;

        orvel::bench::print_phase_table(prec, threads, ours, ref, audio_ms);
        const orvel::bench::StepBytes bytes =
            orvel::bench::lm_step_bytes(orvel::canary_qwen::lm_of(qm.weights, qm.hparams), GGML_TYPE_F16);
        orvel::bench::print_step_rates(prec, threads, ours, bytes, prompt_len, bw);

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
