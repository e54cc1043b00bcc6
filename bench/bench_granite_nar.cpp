// Granite Speech NAR offline runs at Granite-class widths (fewer text
// layers, a smaller subword head) against a plain PyTorch model of the same
// weights, in one run: real-time factors of the mel, encoder and text-model
// stages and of the whole run at each thread count, F16 and Q8_0 weights,
// and the ratios. The subword head's bias keeps blank from winning, so the
// first hypothesis is not empty and every stage runs.
//
//   orvel_bench_granite_nar [seconds=30] [threads=1,8] [repeat=2] [tiny=0]
//
// tiny=1 shrinks every width, to check the benchmark itself quickly.
// ORVEL_BENCH_NODES=1 profiles one F16 run node by node at each thread count
// instead (no reference).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bench_common.h"
#include "granite_nar_fixture.h"
#include "llm_bench_common.h"
#include "node_profile_bench.h"
#include "models/granite_nar/encoder.h"
#include "models/granite_nar/model.h"
#include "orvel.h"
#include "support/gguf_writer.h"

// Times the engine on a synthetic model and prints it beside a reference run by a Python script.
// One set of audio samples feeds both weight types. Each pass writes a fixture, loads it, times a
// session per thread count and frees the model. The F16 pass must come first, since it alone
// exports the features and fills the reference map that the Q8_0 pass reads again. In
// node-profiling mode the program returns from inside that first pass, before any reference or
// timing work.
int main(int argc, char** argv) {
    // Line buffering lets each row appear as it finishes even when output goes to a pipe or file;
    // it has to be set before anything is printed.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const double seconds = argc > 1 ? std::atof(argv[1]) : 30.0;
    const std::string thread_list = argc > 2 ? argv[2] : "1,8";
    // Text that is not a number parses as 0, so the clamp still leaves one timed run.
    const int repeat = argc > 3 ? std::max(1, std::atoi(argv[3])) : 2;
    // Only a nonzero number selects the small geometry; a word parses as 0 and keeps the full one.
    const bool tiny = argc > 4 && std::atoi(argv[4]) != 0;
    const std::vector<int> threads = orvel::bench::parse_threads(thread_list);

    orvel::test::GraniteNarGeometry g;
    if (!tiny) {
        g.enc_layers = 16;
        g.enc_hidden = 1024;
        g.enc_heads = 8;
        g.enc_head_dim = 128;
        g.num_mels = 80;
        g.char_classes = 348;
        g.bpe_classes = 4096;
        g.pool_window = 4;
        g.ff_mult = 4;
        g.kernel = 15;
        g.conv_expansion = 2;
        g.max_pos_emb = 512;
        g.context = 200;
        g.layer_indices = {4, 8, 12, -1};
        g.prj_layers = 2;
        g.prj_hidden = 1024;
        g.prj_mlp_ratio = 4;
        g.prj_heads = 16;
        g.block_size = 15;
        g.downsample = 5;
        g.dec_layers = 4;
        g.dec_hidden = 2048;
        g.intermediate = 8192;
        g.dec_heads = 32;
        g.dec_kv_heads = 8;
        g.dec_head_dim = 64;
        g.extra_pieces = 100352 - 258;
        g.weight_scale = 0.05f;
    } else {
        // Only the capture list and vocabulary are set here; the other widths stay at the
        // geometry's defaults.
        g.layer_indices = {1, -1};
        g.extra_pieces = 62;
    }
    g.max_positions = 4096;
    g.conv_type = GGML_TYPE_F16;
    // Counted from the fixture's own vocabulary, and used only for the printed summary.
    const int32_t vocab = static_cast<int32_t>(orvel::test::granite_nar_fixture_vocab(g.extra_pieces).size());

    const auto dir = orvel::bench::scratch_dir("granite_nar");
    // 16000 samples per second, so the default 30 s gives 480000 samples.
    const std::vector<float> pcm = orvel::bench::speech_like(static_cast<int64_t>(seconds * 16000.0), 3);
    // Divisor of every real-time factor: 1500 ms spent on 30 s of audio is 1500 / 30000 = 0.05.
    const double audio_ms = seconds * 1000.0;
    // Derived figures at the full geometry: the input is 2 * 80 = 160 wide, and windows of 15
    // downsampled by 5 give 3 queries.
    std::printf("granite_nar offline: %.0f s audio; encoder %d blocks x %d wide, %d heads of %d, blocks of %d frames, "
                "%d-wide input, captures %zu; projector %d blocks x %d wide, windows of %d, %d queries; text model %d "
                "of 40 layers x %d wide, %d query / %d KV heads of %d, SwiGLU %d, vocab %d; subword head %d classes "
                "(a real one spans the vocabulary)\n",
                seconds, g.enc_layers, g.enc_hidden, g.enc_heads, g.enc_head_dim, g.context, 2 * g.num_mels,
                g.layer_indices.size(), g.prj_layers, g.prj_hidden, g.block_size, g.block_size / g.downsample,
                g.dec_layers, g.dec_hidden, g.dec_heads, g.dec_kv_heads, g.dec_head_dim, g.intermediate, vocab,
                g.bpe_classes);
    std::printf("(the machine may be shared: figures are indicative; the reference is F32 over the F16-rounded "
                "weights; dec_ms is the projector and the text model)\n");

    // Declared outside the loop because the reference runs once and both weight types are compared
    // with it.
    std::map<int, orvel::bench::Best> ref;
    for (const ggml_type type : {GGML_TYPE_F16, GGML_TYPE_Q8_0}) {
        const char* prec = type == GGML_TYPE_F16 ? "F16" : "Q8_0";
        orvel::test::GraniteNarGeometry gp = g;
        // Only the matrix type changes between passes; convolution weights stay F16 in both.
        gp.matrix_type = type;
        {
            // The inner scope releases the fixture's tensors before the model is loaded, so both
            // need not be in memory together.
            orvel::test::FixtureSpec f = orvel::test::make_granite_nar_fixture(gp);
            std::vector<float> bias(static_cast<size_t>(gp.bpe_classes), 0.0f);
            // Class 0 starts 10 below the other classes, whose bias is zero. The vector replaces
            // the whole tensor, so it needs one value per class.
            bias[0] = -10.0f;
            f.set_tensor_values("enc.ctc_bpe.bias", bias);
            if (!orvel::bench::write_fixture(f, dir, type == GGML_TYPE_F16)) return 1;
        }
        orvel_model* model = orvel::bench::load_cpu_model(dir / "m.gguf");
        if (model == nullptr) return 1;
        // The downcast is unchecked and relies on the fixture having this architecture. This
        // reference and the hparams one below are valid only until the model is freed.
        const auto& gm = *static_cast<orvel::granite_nar::GraniteNarModel*>(model);
        const auto& hp = gm.hparams;
        if (orvel::bench::nodes_mode()) {
            bool ok = true;
            // The first failure skips the remaining thread counts and makes the exit status 1.
            for (int n : threads) ok = ok && orvel::bench::profile_nodes(model, pcm, n, "granite_nar offline");
            orvel_model_free(model);
            std::filesystem::remove_all(dir);
            return ok ? 0 : 1;
        }

        if (type == GGML_TYPE_F16) {
            // The reference starts from the engine's stacked features.
            std::vector<float> rows;
            int32_t T = 0;
            if (orvel::granite_nar::compute_mel_encoder_input(*gm.frontend, pcm.data(),
                                                               static_cast<int64_t>(pcm.size()), 0, rows,
                                                               T) != ORVEL_STATUS_OK)
                return 1;
            orvel::test::write_npy(dir / "mel.npy", rows.data(), {T, hp.enc_input_dim});
            orvel::test::write_npy(dir / "audio.npy", pcm.data(), {static_cast<int64_t>(pcm.size())});
            std::string idx;
            // Joins the indices with commas and no spaces, so the list stays a single command-line
            // argument.
            for (int32_t k : hp.enc_layer_indices) idx += (idx.empty() ? "" : ",") + std::to_string(k);
            char opts[1024];
            // Values come from the loaded model's hparams rather than the geometry, so the
            // reference is configured with what the engine uses. The leading space separates these
            // options from the directory.
            std::snprintf(opts, sizeof opts,
                          " threads=%s repeat=%d L=%d heads=%d C=%d M=%d K=%d indices=%s window=%d blank=%d eos=%d "
                          "prj_heads=%d block=%d ds=%d dec_heads=%d dec_kv=%d em=%g ls=%g am=%g rm=%g",
                          thread_list.c_str(), repeat, hp.enc_n_layers, hp.enc_n_heads, hp.enc_context_size,
                          hp.enc_max_pos_emb, hp.enc_conv_kernel_size, idx.c_str(), hp.enc_bpe_pool_window,
                          hp.enc_bpe_blank_id, hp.eos_id, hp.prj_n_heads, hp.prj_block_size, hp.prj_downsample_rate,
                          hp.dec_n_heads, hp.dec_n_kv_heads, static_cast<double>(hp.dec_embedding_multiplier),
                          static_cast<double>(hp.dec_logits_scaling),
                          static_cast<double>(hp.dec_attention_multiplier),
                          static_cast<double>(hp.dec_residual_multiplier));
            orvel::bench::run_reference(std::string(ORVEL_BENCH_PYTHON) + " " + ORVEL_BENCH_DIR +
                                            "/torch_granite_nar.py " + dir.string() + opts,
                                        ref);
        }

        std::printf("%-5s %-4s %9s %9s %9s %9s %9s %9s %9s %9s %8s\n", "prec", "thr", "total_ms", "RTF", "mel_RTF",
                    "enc_RTF", "dec_RTF", "torch_ms", "t_enc", "t_dec", "x_torch");
        for (int n : threads) {
            // The thread count is given when a session is opened, so each count gets its own.
            orvel_session* s = orvel::bench::open_session(model, n);
            if (s == nullptr) return 1;
            orvel::bench::Best o;
            if (!orvel::bench::time_runs(s, pcm, repeat, o)) return 1;
            // A null transcript becomes an empty string, and the copy is taken before the session
            // is freed.
            const std::string text = orvel_full_text(s) != nullptr ? orvel_full_text(s) : "";
            orvel_session_free(s);
            // The wall time less the mel and encoder stages: projector, text
            // model and the host steps between them.
            const double dec = o.wall - o.mel - o.enc;
            // Checked before indexing, because the map's operator[] would insert an empty entry
            // and the ratios would be computed from it.
            if (ref.count(n) == 0) {
                std::printf("%-5s %-4d %9.1f %9.4f %9.4f %9.4f %9.4f   (no reference row)\n", prec, n, o.wall,
                            o.wall / audio_ms, o.mel / audio_ms, o.enc / audio_ms, dec / audio_ms);
                continue;
            }
            const orvel::bench::Best& t = ref[n];
            // The last column is reference time over ours, so above 1 means the engine is faster:
            // 1200 ms against 400 ms prints 3.00.
            std::printf("%-5s %-4d %9.1f %9.4f %9.4f %9.4f %9.4f %9.1f %9.1f %9.1f %8.2f\n", prec, n, o.wall,
                        o.wall / audio_ms, o.mel / audio_ms, o.enc / audio_ms, dec / audio_ms, t.wall, t.enc, t.dec,
                        t.wall / o.wall);
            std::printf("      ratios vs torch: mel %.2fx, encoder %.2fx, projector + text model %.2fx, total %.2fx; "
                        "%zu bytes of text, %d reference tokens\n",
                        t.mel / o.mel, t.enc / o.enc, t.dec / dec, t.wall / o.wall, text.size(), t.tokens);
        }
        // Freed before the next pass rewrites and loads the model file; the sessions are already
        // closed by then.
        orvel_model_free(model);
    }
    std::filesystem::remove_all(dir);
    return 0;
}
