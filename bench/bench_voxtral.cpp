// Voxtral offline runs at a real model's widths (fewer layers) against a
// plain PyTorch model of the same weights, in one run: real-time factors of
// the encoder, the prompt pass, each greedy step and the whole run per clip
// length and thread count, F16 and Q8_0 weights, and the ratios; then a
// batch of four clips against four single runs. Random weights never reach
// end-of-stream, so both sides decode a fixed number of tokens (32 by
// default, at most the whole budget: 448 tokens for 30 s, 750 for 60 s). Each step's bytes over its time is set against the memory
// bandwidth measured at the start of the run.
//
//   orvel_bench_voxtral [seconds=30,60] [threads=1,8] [repeat=2] [full|tiny] [tokens=32]
//
// "tiny" swaps in small widths to check the benchmark itself runs. With
// ORVEL_BENCH_NODES=1 it profiles one run of each clip, weight type and
// thread count node by node instead (no reference).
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
#include "node_profile_bench.h"
#include "models/voxtral/decoder.h"
#include "models/voxtral/model.h"
#include "models/voxtral/prompt.h"
#include "models/voxtral/run.h"
#include "orvel.h"
#include "support/gguf_writer.h"
#include "voxtral_fixture.h"

namespace {

using orvel::bench::Phases;

// Splits at each comma and runs every piece through atof, so "30,60" gives {30, 60}. An empty
// string gives an empty list, a piece that is not a number gives 0, and a trailing comma adds
// nothing because the loop ends once at reaches the end of the string.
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
    // Line buffering lets each finished row reach a pipe or log file at once; by default such
    // output is held back in blocks, and a long run would look silent.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::vector<double> lengths = parse_list(argc > 1 ? argv[1] : "30,60");
    // Kept as text as well as parsed below: the same string goes to the Python reference, so both
    // sides time the same thread counts.
    const std::string thread_list = argc > 2 ? argv[2] : "1,8";
    const int repeat = argc > 3 ? std::max(1, std::atoi(argv[3])) : 2;
    const bool tiny = argc > 4 && std::strcmp(argv[4], "tiny") == 0;
    // atoi turns a word into 0, which the clamp raises to 2; 750 is the upper bound.
    const int tokens = argc > 5 ? std::clamp(std::atoi(argv[5]), 2, 750) : 32;
    // The call returns a reference to a setting shared with the bench helpers, so it is assigned
    // before any model runs.
    orvel::bench::decode_tokens() = tokens;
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
        // Head width is set separately from the model width: 32 query heads of 128 make 4096, more
        // than the hidden 3072, while the 8 KV heads make 1024. The tiny sizes do match, 4 x 16 =
        // 64.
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
    // The fixture's own pieces keep the first ids; filler pieces then bring the vocabulary up to
    // vocab entries, each named after its index, so id 5000 is "t5000" if the fixture has fewer
    // pieces than that.
    const int32_t base = static_cast<int32_t>(orvel::test::voxtral_fixture_vocab().size());
    for (int32_t i = base; i < vocab; ++i) g.extra_pieces.push_back("t" + std::to_string(i));

    const auto dir = orvel::bench::scratch_dir("voxtral");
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

    const std::map<int, double> bw = orvel::bench::measure_bandwidth(threads);

    // Keyed by clip index and thread count. The F16 pass fills it and the Q8_0 pass reads the same
    // rows, so F16 has to stay first in the loop below.
    std::map<std::pair<size_t, int>, Phases> ref;
    std::map<size_t, std::string> ref_ids; // per clip, the last reference row's greedy ids
    for (const ggml_type type : {GGML_TYPE_F16, GGML_TYPE_Q8_0}) {
        const char* prec = type == GGML_TYPE_F16 ? "F16" : "Q8_0";
        // A copy per pass, so that the matrix type is all that differs between the two; the
        // convolutions stay F16 in both.
        orvel::test::VoxtralGeometry gp = g;
        gp.matrix_type = type;
        orvel_model* model =
            orvel::bench::load_fixture(orvel::test::make_voxtral_fixture(gp), dir, type == GGML_TYPE_F16);
        if (model == nullptr) return 1;
        // Profiling replaces everything else for this weight type: the continue skips the
        // reference, the timings and the batch. After a first failure the && keeps further
        // profiles from running, and the model is freed before returning.
        if (orvel::bench::nodes_mode()) {
            bool ok = true;
            for (size_t c = 0; c < clips.size(); ++c) {
                const std::string label =
                    "voxtral offline " + std::string(prec) + ", " + std::to_string(static_cast<int>(lengths[c])) + " s";
                for (int n : threads) ok = ok && orvel::bench::profile_nodes(model, clips[c], n, label.c_str());
            }
            orvel_model_free(model);
            if (!ok) return 1;
            continue;
        }
        // An unchecked cast, which holds because the model was just built from the Voxtral
        // fixture. vm points into model and must not be used after orvel_model_free.
        const auto& vm = *static_cast<orvel::voxtral::VoxtralModel*>(model);
        const orvel::voxtral::ChunkGeometry geo = orvel::voxtral::chunk_geometry(vm.hparams);

        for (size_t c = 0; c < clips.size(); ++c) {
            const std::vector<float>& pcm = clips[c];
            const double audio_ms = lengths[c] * 1000.0;
            // Rounds up to whole chunks, with at least one even for an empty clip. If a chunk held
            // 480000 samples, 960000 samples would make 2 chunks and 960001 would make 3.
            const int64_t n_chunks = std::max<int64_t>(
                1, (static_cast<int64_t>(pcm.size()) + geo.chunk_samples - 1) / geo.chunk_samples);
            const int32_t N = static_cast<int32_t>(n_chunks * geo.tokens_per_chunk);
            std::vector<int32_t> ids;
            int32_t prefix = 0, suffix = 0;
            // Built here for the reference's input and for T, the prompt length that the budget
            // and the step rates need; prefix and suffix are only outputs the call requires.
            orvel::voxtral::build_transcription_prompt(vm, nullptr, N, ids, prefix, suffix);
            const int32_t T = static_cast<int32_t>(ids.size());
            const int32_t L = orvel::voxtral::generation_budget(N, T, vm.hparams.max_position_embeddings);
            // The shorter of budget and request: asking for 750 tokens with a budget of 448 gives
            // 448. The reference gets this number as its step count.
            const int32_t n_tokens = std::min<int32_t>(L, tokens);
            if (type == GGML_TYPE_F16) {
                // The reference starts from the engine's features (of the
                // padded chunks) and prompt.
                std::vector<float> padded(static_cast<size_t>(n_chunks * geo.chunk_samples), 0.0f);
                // The rounding up above makes padded at least as long as pcm, so the copy fits and
                // the tail stays zero.
                std::copy(pcm.begin(), pcm.end(), padded.begin());
                std::vector<float> mel;
                int32_t m = 0, frames = 0;
                vm.frontend->compute(padded.data(), padded.size(), mel, m, frames, 0);
                // Ids are written as floats, like the other arrays; a float holds integers exactly
                // up to 2^24, far above the largest vocabulary of 131072.
                std::vector<float> idf(ids.begin(), ids.end());
                const std::string tag = std::to_string(c);
                orvel::test::write_npy(dir / ("clip" + tag + ".mel.npy"), mel.data(), {m, frames});
                orvel::test::write_npy(dir / ("clip" + tag + ".ids.npy"), idf.data(), {static_cast<int64_t>(idf.size())});
                orvel::test::write_npy(dir / ("clip" + tag + ".audio.npy"), pcm.data(),
                                       {static_cast<int64_t>(pcm.size())});
                // Head counts are passed explicitly since a projection's shape shows only heads
                // times head width, not the two apart.
                const std::string cmd = std::string(ORVEL_BENCH_PYTHON) + " " + ORVEL_BENCH_DIR + "/torch_voxtral.py " +
                                        dir.string() + " " + tag + " threads=" + thread_list +
                                        " repeat=" + std::to_string(repeat) + " enc_heads=" +
                                        std::to_string(g.enc_heads) + " heads=" + std::to_string(g.dec_heads) +
                                        " kv_heads=" + std::to_string(g.dec_kv_heads) +
                                        " k=" + std::to_string(g.downsample) + " steps=" + std::to_string(n_tokens);
                // Called with one thread count's row at a time. The lambda's ids is the
                // reference's text and hides the prompt vector of the same name.
                orvel::bench::read_phase_reference(cmd, true, [&](int n, const Phases& r, const std::string& ids) {
                    ref[{c, n}] = r;
                    ref_ids[c] = ids;
                });
            }

            std::map<int, Phases> ours;
            std::string our_text;
            if (!orvel::bench::time_perf_phases<orvel::bench::StepLoopPerf>(model, threads, pcm, repeat, ours,
                                                                             &our_text))
                return 1;

            std::printf("%.0f s clip (%lld chunks, %d audio rows, %d tokens of a budget of %d):\n", lengths[c],
                        static_cast<long long>(n_chunks), N, n_tokens, L);
            std::printf("%-5s %-4s %9s %9s %9s %9s %10s %9s %9s %8s\n", "prec", "thr", "total_ms", "RTF", "enc_RTF",
                        "pre_RTF", "step_ms", "torch_ms", "t_step", "x_torch");
            for (int n : threads) {
                const Phases& o = ours[n];
                // Without a reference row for this thread count, the engine's own figures are
                // still printed and only the comparison is dropped.
                const auto it = ref.find({c, n});
                if (it == ref.end()) {
                    std::printf("%-5s %-4d %9.1f %9.4f %9.4f %9.4f %10.2f   (no reference row)\n", prec, n, o.wall,
                                o.wall / audio_ms, o.enc / audio_ms, o.prefill / audio_ms, o.step);
                    continue;
                }
                // x_torch is the reference's time over ours, so above 1 the engine is faster: 6000
                // ms against 1500 ms prints 4.00. At 1500 ms, a 30 s clip has an RTF of 0.05.
                const Phases& t = it->second;
                std::printf("%-5s %-4d %9.1f %9.4f %9.4f %9.4f %10.2f %9.1f %9.2f %8.2f\n", prec, n, o.wall,
                            o.wall / audio_ms, o.enc / audio_ms, o.prefill / audio_ms, o.step, t.wall, t.step,
                            t.wall / o.wall);
                orvel::bench::print_phase_ratios("encoder", o, t);
            }
            const orvel::bench::StepBytes bytes =
                orvel::bench::lm_step_bytes(orvel::voxtral::lm_of(vm.weights, vm.hparams), GGML_TYPE_F16);
            orvel::bench::print_step_rates(prec, threads, ours, bytes, T, bw);
            // Compared for F16 only, as coarser Q8_0 weights can tip a greedy choice. The
            // reference's ids are decoded with the model's own tokenizer, so that text is set
            // against text.
            if (type == GGML_TYPE_F16 && ref_ids.count(c) != 0) {
                const std::vector<int32_t> want = orvel::bench::parse_id_list(ref_ids[c]);
                const std::string want_text = orvel::voxtral::strip_ascii_space(
                    vm.tok.decode(want.data(), static_cast<int32_t>(want.size())));
                orvel::bench::print_transcript_check(our_text, want_text, want.size());
            }
        }

        // Uses the last thread count and the first clip length, so both lists need an entry. The
        // RTF divides by the audio of all four clips, 120000 ms for 30 s each, and a final ratio
        // above 1 means the batch beat the single runs.
        if (type == GGML_TYPE_F16) {
            const int n = threads.back();
            const int B = 4;
            double batch_ms = 0, single_ms = 0;
            if (!orvel::bench::time_batch(model, n, orvel::bench::batch_clips(B, lengths[0]), repeat, batch_ms,
                                          single_ms))
                return 1;
            std::printf("F16   batch of %d x %.0f s at %d threads: %.1f ms (RTF %.4f) vs %d single runs %.1f ms: "
                        "%.2fx\n",
                        B, lengths[0], n, batch_ms, batch_ms / (B * lengths[0] * 1000.0), B, single_ms,
                        single_ms / batch_ms);
        }
        // Freed before the next weight type is built, so the two models are never in memory
        // together.
        orvel_model_free(model);
    }
    std::filesystem::remove_all(dir);
    return 0;
}
