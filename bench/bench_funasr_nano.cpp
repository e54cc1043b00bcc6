// Fun-ASR-Nano offline runs at a real model's widths (a reduced decoder)
// against a plain PyTorch model of the same weights, in one run: real-time
// factors of the encoder, the adaptor, the prompt pass, each greedy step and
// the whole run at each thread count, F16 and Q8_0 weights, and the ratios;
// then a batch of eight clips against eight single runs. The end-of-stream
// row of the embedding is zero while every other row is random, so the
// tied head never picks it, and both sides decode a fixed number of tokens
// (32 by default) rather than the 256-token budget. Each
// step's bytes over its time is set against the memory bandwidth measured at
// the start of the run.
//
//   orvel_bench_funasr_nano [seconds=20] [threads=1,8] [repeat=2] [full|tiny] [tokens=32]
//
// "tiny" shrinks every width and depth to check the benchmark itself.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bench_common.h"
#include "funasr_nano_fixture.h"
#include "layers/lm_run.h"
#include "layers/sanm.h"
#include "layers/threads.h"
#include "llm_bench_common.h"
#include "models/funasr_nano/decoder.h"
#include "models/funasr_nano/encoder.h"
#include "models/funasr_nano/model.h"
#include "models/funasr_nano/prompt.h"
#include "models/funasr_nano/run.h"
#include "orvel.h"
#include "support/gguf_writer.h"

namespace {

namespace fn = orvel::funasr_nano;
using orvel::bench::Clock;
using orvel::bench::ms_since;

// The times of one round in milliseconds: step is the mean of a single greedy step and steps how
// many there were. The 1e30 defaults are larger than a real time, so the first counted round
// replaces them in keep_min.
struct Phases {
    double wall = 1e30, mel = 1e30, enc = 1e30, ad = 1e30, prefill = 1e30, step = 1e30;
    int steps = 0;
};

// Takes the minimum of each phase on its own, so the kept figures may come from different rounds
// and need not add up to wall.
void keep_min(Phases& best, const Phases& p) {
    best.wall = std::min(best.wall, p.wall);
    best.mel = std::min(best.mel, p.mel);
    best.enc = std::min(best.enc, p.enc);
    best.ad = std::min(best.ad, p.ad);
    best.prefill = std::min(best.prefill, p.prefill);
    best.step = std::min(best.step, p.step);
    // A count has no best value; the last round's is kept.
    best.steps = p.steps;
}

// One utterance through the run's graphs, each computation timed on its own
// (the run itself reports only the encoder and decoder totals).
bool time_phases(fn::FunAsrNanoSession& s, const fn::FunAsrNanoModel& m, const std::vector<float>& pcm, Phases& out) {
    const fn::FunAsrNanoHParams& hp = m.hparams;
    auto t0 = Clock::now();
    // Leaves the features in s.features, where the encoder input below reads them, and returns
    // their frame count T, which sizes the encoder and adaptor graphs and the audio part of the
    // prompt.
    const int32_t T = m.frontend->compute(pcm.data(), pcm.size(), s.features);
    out.mel = ms_since(t0);
    if (T < 1) return false;
    // One scheduler serves all four graphs in turn: encoder, adaptor, prompt pass and step. Each
    // is allocated on it just before its inputs are set.
    ggml_backend_sched_t sched = fn::session_sched(s, m, "bench");
    if (sched == nullptr) return false;

    // Each graph is built in the session's single compute context, so resetting it gives up the
    // previous graph and its tensors. Whatever a later phase needs must be copied to host memory
    // first.
    if (fn::reset_compute_ctx(s, fn::encoder_ctx_bytes()) != ORVEL_STATUS_OK) return false;
    const fn::EncoderGraph eg = fn::build_encoder_graph(s.compute_ctx, m.weights, hp, T);
    if (eg.graph == nullptr || orvel::lm_run::alloc_graph(sched, eg.graph, "bench", "encoder") != ORVEL_STATUS_OK)
        return false;
    // Inputs can be written only after alloc_graph, because the tensors have no memory behind them
    // before it.
    ggml_backend_tensor_set(eg.features, s.features.data(), 0, ggml_nbytes(eg.features));
    orvel::sanm::build_sinusoidal_pe(s.pe, hp.d_input, T);
    ggml_backend_tensor_set(eg.pe, s.pe.data(), 0, ggml_nbytes(eg.pe));
    // The clock starts after building, allocation and input copies, so enc covers the computation
    // alone. The adaptor is timed the same way.
    t0 = Clock::now();
    if (orvel::lm_run::compute_graph(sched, eg.graph, s.n_threads, "bench", "encoder") != ORVEL_STATUS_OK) return false;
    out.enc = ms_since(t0);
    // The encoder output goes to the host here because the next reset drops eg; the adaptor then
    // takes it as its input.
    s.enc_out.resize(static_cast<size_t>(ggml_nelements(eg.output)));
    ggml_backend_tensor_get(eg.output, s.enc_out.data(), 0, ggml_nbytes(eg.output));

    if (fn::reset_compute_ctx(s, fn::adaptor_ctx_bytes()) != ORVEL_STATUS_OK) return false;
    const fn::AdaptorGraph ag = fn::build_adaptor_graph(s.compute_ctx, m.weights, hp, T);
    if (ag.graph == nullptr || orvel::lm_run::alloc_graph(sched, ag.graph, "bench", "adaptor") != ORVEL_STATUS_OK)
        return false;
    ggml_backend_tensor_set(ag.input, s.enc_out.data(), 0, ggml_nbytes(ag.input));
    t0 = Clock::now();
    if (orvel::lm_run::compute_graph(sched, ag.graph, s.n_threads, "bench", "adaptor") != ORVEL_STATUS_OK) return false;
    out.ad = ms_since(t0);
    s.adaptor_out.resize(static_cast<size_t>(ggml_nelements(ag.output)));
    ggml_backend_tensor_get(ag.output, s.adaptor_out.data(), 0, ggml_nbytes(ag.output));

    // The number of prompt places the audio fills. The prompt builder and the prefill graph must
    // get the same value, or the audio rows would not line up with the token ids.
    const int32_t token_len = fn::compute_fake_token_len(T, hp.use_low_frame_rate);
    std::vector<float> rows;
    fn::audio_rows(s.adaptor_out.data(), T, hp.llm_dim, hp.use_low_frame_rate, rows);
    std::vector<int32_t> prompt;
    int start = 0;
    if (fn::build_funasr_nano_prompt(m.tok, m.chat, nullptr, false, token_len, prompt, start) != ORVEL_STATUS_OK)
        return false;
    const int32_t T_prompt = static_cast<int32_t>(prompt.size());
    // The plan fixes kv_rows, the cache length. The cache, the step graph and the step loop all
    // take this one number, so they agree on how many rows there are.
    const fn::DecodePlan plan = fn::decode_plan(s, hp, T_prompt);
    const orvel::lm_run::CacheShape shape{hp.n_kv_heads, hp.head_dim, hp.n_layers,
                                          orvel::lm_run::cache_type(s.precision)};
    // The cache must be in place before the next two graphs are built, since both are built on
    // s.kv: the prompt pass fills it and the steps go on from there.
    if (orvel::lm_run::ensure_cache(s.kv, m.backends.primary, plan.kv_rows, shape, "bench") != ORVEL_STATUS_OK)
        return false;
    if (fn::reset_compute_ctx(s, fn::prefill_ctx_bytes()) != ORVEL_STATUS_OK) return false;
    // The prompt is split into text before the audio, the audio and text after it. With a prompt
    // of 100 ids, start 20 and token_len 70, the last part is 100 - 20 - 70 = 10 ids.
    const fn::PrefillGraph pg = fn::build_prefill_graph(s.compute_ctx, m.weights, hp, s.kv, T_prompt, token_len, start,
                                                        T_prompt - start - token_len, s.dec_flash, true);
    if (pg.graph == nullptr || orvel::lm_run::alloc_graph(sched, pg.graph, "bench", "prefill") != ORVEL_STATUS_OK)
        return false;
    ggml_backend_tensor_set(pg.input_ids, prompt.data(), 0, ggml_nbytes(pg.input_ids));
    ggml_backend_tensor_set(pg.audio_in, rows.data(), 0, ggml_nbytes(pg.audio_in));
    orvel::lm_run::set_prompt_inputs(pg.positions, pg.attn_mask, T_prompt);
    t0 = Clock::now();
    if (orvel::lm_run::compute_graph(sched, pg.graph, s.n_threads, "bench", "prefill") != ORVEL_STATUS_OK) return false;
    // The prompt pass already yields the first generated token, so reading its logits and picking
    // that token count towards prefill, not towards the steps.
    std::vector<int32_t> tokens = {orvel::lm_run::first_token(pg.logits, hp.vocab_size)};
    out.prefill = ms_since(t0);

    if (fn::reset_compute_ctx(s, fn::step_ctx_bytes()) != ORVEL_STATUS_OK) return false;
    const fn::StepGraph sg = fn::build_step_graph(s.compute_ctx, m.weights, hp, s.kv, plan.kv_rows, s.dec_flash);
    if (sg.graph == nullptr || orvel::lm_run::alloc_graph(sched, sg.graph, "bench", "step") != ORVEL_STATUS_OK)
        return false;
    // The earlier graphs got their thread count through compute_graph; the step loop takes no such
    // argument, so the scheduler is set up before it.
    orvel::configure_sched_n_threads(sched, s.n_threads);
    const orvel::lm_run::StepIO io{sg.input_id, sg.position, sg.kv_idx, sg.mask, sg.argmax, sg.graph, plan.kv_rows};
    orvel::lm_run::StepOpts opts;
    // The prompt holds positions 0 to T_prompt - 1, so generation carries on at T_prompt.
    opts.start = T_prompt;
    opts.eos = hp.eos_id;
    opts.max_new = fn::k_max_new_tokens;
    int32_t steps = 0;
    t0 = Clock::now();
    if (orvel::lm_run::step_loop(&s, sched, io, opts, tokens, s.kv, &steps) != ORVEL_STATUS_OK) return false;
    // The mean over the whole loop, including its work between graph runs. With no steps it is 0
    // rather than a division by zero.
    out.step = steps > 0 ? ms_since(t0) / steps : 0.0;
    out.steps = steps;
    return true;
}

// Errors only: every run of the never-ending decoder warns of its truncation.
void errors_only(orvel_log_level level, const char* text, void*) {
    if (level == ORVEL_LOG_LEVEL_ERROR) std::fprintf(stderr, "%s\n", text);
}

} // namespace

int main(int argc, char** argv) {
    // Line buffering makes each row appear as soon as it is finished, even when the output goes to
    // a file or a pipe.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const double seconds = argc > 1 ? std::atof(argv[1]) : 20.0;
    const std::string thread_list = argc > 2 ? argv[2] : "1,8";
    const int repeat = argc > 3 ? std::max(1, std::atoi(argv[3])) : 2;
    const bool tiny = argc > 4 && std::strcmp(argv[4], "tiny") == 0;
    // At least 2, because the first token comes from the prompt pass and a step is needed to have
    // something to time.
    const int tokens = argc > 5 ? std::clamp(std::atoi(argv[5]), 2, 256) : 32;
    // Assigned through the returned reference, before a model is loaded or a session opened, so
    // the whole program works with one token count.
    orvel::bench::decode_tokens() = tokens;
    const std::vector<int> threads = orvel::bench::parse_threads(thread_list);
    orvel_log_set(&errors_only, nullptr);

    orvel::test::FunAsrNanoGeometry g;
    int32_t vocab = 151936;
    if (tiny) {
        // Here 4 query heads of 16 make exactly the hidden width of 64, unlike the full geometry,
        // where the two differ.
        g.n_blocks = 3, g.tp_blocks = 2, g.d_model = 64, g.n_heads = 2, g.d_ff = 128, g.kernel = 11;
        g.num_mels = 8, g.lfr_m = 4, g.lfr_n = 6;
        g.adaptor_blocks = 2, g.pre_ffn_dim = 128, g.block_ffn_dim = 128, g.adaptor_heads = 2;
        g.dec_layers = 2, g.hidden = 64, g.intermediate = 128, g.dec_heads = 4, g.dec_kv_heads = 2, g.head_dim = 16;
        vocab = 512;
    } else {
        // The head size is set apart from the hidden width: 16 query heads of 128 span 2048, twice
        // the hidden 1024. With 8 KV heads, each is shared by two query heads.
        g.n_blocks = 50, g.tp_blocks = 20, g.d_model = 512, g.n_heads = 4, g.d_ff = 2048, g.kernel = 11;
        g.num_mels = 80, g.lfr_m = 7, g.lfr_n = 6;
        g.adaptor_blocks = 2, g.pre_ffn_dim = 2048, g.block_ffn_dim = 4096, g.adaptor_heads = 8;
        g.dec_layers = 4, g.hidden = 1024, g.intermediate = 3072, g.dec_heads = 16, g.dec_kv_heads = 8;
        g.head_dim = 128;
    }
    g.max_positions = 32768;
    g.weight_scale = 0.05f;
    g.fsmn_type = GGML_TYPE_F16;
    // A merge of "a" and "b" produces "ab", so that piece has to be in the vocabulary too.
    g.merges = {"a b"};
    g.extra_pieces = {"ab"};
    // Filler pieces bring the vocabulary up to the wanted size. If the fixture has 300 pieces and
    // vocab is 512, the loop adds t300 to t511, 212 pieces; "ab" is already counted in base.
    const int32_t base = static_cast<int32_t>(orvel::test::funasr_nano_fixture_vocab(g.extra_pieces).size());
    for (int32_t i = base; i < vocab; ++i) g.extra_pieces.push_back("t" + std::to_string(i));
    // Looked up once the piece list is complete, since the id is used below as a row number in the
    // embedding.
    const int32_t eos = orvel::test::funasr_nano_fixture_piece("<|im_end|>", g.extra_pieces);

    const auto dir = orvel::bench::scratch_dir("funasr_nano");
    const std::vector<float> pcm = orvel::bench::speech_like(static_cast<int64_t>(seconds * 16000.0), 3);
    const double audio_ms = seconds * 1000.0;
    std::printf("funasr_nano offline%s: %.0f s audio; encoder %d + %d SAN-M blocks of %d, %d heads, FFN %d, FSMN "
                "kernel %d, %d mels x LFR %d/%d; adaptor %d -> %d, %d blocks of %d heads, FFN %d; decoder %d layers "
                "(instead of 28) x %d wide, %d query / %d KV heads of %d, SwiGLU %d, %d pieces; %d generated tokens\n",
                tiny ? " (tiny check)" : "", seconds, g.n_blocks, g.tp_blocks, g.d_model, g.n_heads, g.d_ff, g.kernel,
                g.num_mels, g.lfr_m, g.lfr_n, g.d_model, g.hidden, g.adaptor_blocks, g.adaptor_heads,
                g.block_ffn_dim, g.dec_layers, g.hidden, g.dec_heads, g.dec_kv_heads, g.head_dim, g.intermediate,
                vocab, tokens);
    std::printf("(the machine may be shared: figures are indicative; the reference is F32 over the F16-rounded "
                "weights, with a KV cache, over the engine's features and prompt)\n");

    const std::map<int, double> bw = orvel::bench::measure_bandwidth(threads);

    // Kept outside the precision loop: the reference runs only in the F16 pass, and the Q8_0 rows
    // are compared with the same figures.
    std::map<int, Phases> ref;
    std::string ref_ids;
    int64_t prompt_len = 0;
    for (const ggml_type type : {GGML_TYPE_F16, GGML_TYPE_Q8_0}) {
        const char* prec = type == GGML_TYPE_F16 ? "F16" : "Q8_0";
        orvel::test::FunAsrNanoGeometry gp = g;
        gp.matrix_type = type;
        gp.embd_type = type;
        {
            // The inner block frees the fixture and the embedding copy before the model is loaded.
            // At full size that copy alone is 151936 x 1024 floats, about 622 MB.
            orvel::test::FixtureSpec f = orvel::test::make_funasr_nano_fixture(gp);
            std::vector<float> emb = f.tensor("dec.token_embd.weight").values;
            // Rows lie one after another, so row eos starts at eos x hidden: for eos 300 and
            // hidden 64, the values 19200 to 19263 are cleared.
            std::fill_n(emb.begin() + static_cast<std::ptrdiff_t>(eos) * g.hidden, g.hidden, 0.0f);
            f.set_tensor_values("dec.token_embd.weight", emb);
            if (!orvel::bench::write_fixture(f, dir, type == GGML_TYPE_F16)) return 1;
        }
        orvel_model* model = orvel::bench::load_cpu_model(dir / "m.gguf");
        if (model == nullptr) return 1;
        // The benchmark needs the model's front end, tokenizer and weights, which the C interface
        // does not give out. The cast holds because the file was written from this model's own
        // fixture.
        const auto& fm = *static_cast<fn::FunAsrNanoModel*>(model);

        if (type == GGML_TYPE_F16) {
            // The reference starts from the engine's features and prompt.
            std::vector<float> feats;
            const int32_t T = fm.frontend->compute(pcm.data(), pcm.size(), feats);
            std::vector<int32_t> ids;
            int start = 0;
            // The literal true must agree with the model's use_low_frame_rate, which time_phases
            // reads; otherwise the reference would get a prompt of another length.
            if (fn::build_funasr_nano_prompt(fm.tok, fm.chat, nullptr, false,
                                             fn::compute_fake_token_len(T, true), ids, start) != ORVEL_STATUS_OK)
                return 1;
            prompt_len = static_cast<int64_t>(ids.size());
            // The array writer is given floats. Ids survive this exactly, as a float holds every
            // integer up to 16777216 and the largest id here is below 151936.
            std::vector<float> idf(ids.begin(), ids.end());
            orvel::test::write_npy(dir / "feats.npy", feats.data(), {T, fm.hparams.d_input});
            orvel::test::write_npy(dir / "ids.npy", idf.data(), {static_cast<int64_t>(idf.size())});
            orvel::test::write_npy(dir / "pcm.npy", pcm.data(), {static_cast<int64_t>(pcm.size())});
            char args[512];
            std::snprintf(args, sizeof args,
                          " threads=%s repeat=%d heads=%d kernel=%d ad_heads=%d dec_heads=%d kv_heads=%d "
                          "audio_start=%d steps=%d mels=%d lfr_m=%d lfr_n=%d theta=%g ad_eps=%g",
                          thread_list.c_str(), repeat, g.n_heads, g.kernel, g.adaptor_heads, g.dec_heads,
                          g.dec_kv_heads, start, tokens, g.num_mels, g.lfr_m, g.lfr_n, g.rope_theta, g.adaptor_eps);
            const std::string cmd = std::string(ORVEL_BENCH_PYTHON) + " " + ORVEL_BENCH_DIR + "/torch_funasr_nano.py " +
                                    dir.string() + args;
            // If the command cannot be started, ref stays empty and the tables below mark their
            // rows as having no reference.
            if (FILE* p = popen(cmd.c_str(), "r")) {
                // Static, to keep these 96 KiB off the stack. The id list is limited to 32767
                // characters in the format, which leaves one byte of ids_buf for the terminating
                // null.
                static char line[1 << 16];
                static char ids_buf[1 << 15];
                while (std::fgets(line, sizeof line, p) != nullptr) {
                    int n = 0;
                    Phases r;
                    if (std::sscanf(line,
                                    "row %d mel_ms=%lf enc_ms=%lf ad_ms=%lf prefill_ms=%lf step_ms=%lf steps=%d "
                                    "ids=%32767s",
                                    &n, &r.mel, &r.enc, &r.ad, &r.prefill, &r.step, &r.steps, ids_buf) == 8) {
                        // The reference reports no total, so it is put together from the phases.
                        // Its step time is per step: 32 steps of 40 ms add 1280 ms.
                        r.wall = r.mel + r.enc + r.ad + r.prefill + r.step * r.steps;
                        ref[n] = r;
                        // Each row overwrites the ids, so those of the last row remain for the
                        // transcript comparison.
                        ref_ids = ids_buf;
                    } else {
                        std::printf("  torch: %s", line);
                    }
                }
                pclose(p);
            }
        }

        std::map<int, Phases> ours;
        std::string our_text;
        for (int n : threads) {
            orvel_session* s = orvel::bench::open_session(model, n);
            if (s == nullptr) return 1;
            auto& fs = *static_cast<fn::FunAsrNanoSession*>(s);
            Phases best;
            // One round more than asked for: with repeat 2 there are three, and round 0 only warms
            // up. Each round runs the utterance twice, once through orvel_run for wall and once
            // through time_phases for the split, so wall is measured and not a sum.
            for (int i = 0; i < repeat + 1; ++i) {
                Phases r;
                const auto t0 = Clock::now();
                const orvel_status st = orvel_run(s, pcm.data(), static_cast<int>(pcm.size()), nullptr);
                r.wall = ms_since(t0);
                // Truncation is the expected outcome here: the end-of-stream piece is never
                // picked, so decoding stops at its limit.
                if (st != ORVEL_STATUS_OK && st != ORVEL_STATUS_OUTPUT_TRUNCATED) return 1;
                // Copied into a string that outlives the session. Each thread count replaces it,
                // so the text left is that of threads.back(), the count the batch below uses.
                if (i == 0) our_text = orvel_full_text(s);
                if (!time_phases(fs, fm, pcm, r)) return 1;
                if (i > 0) keep_min(best, r);
            }
            ours[n] = best;
            orvel_session_free(s);
        }

        std::printf("%-5s %-4s %9s %8s %8s %8s %10s %9s %9s %8s %8s %8s %8s\n", "prec", "thr", "total_ms", "RTF",
                    "enc_RTF", "ad_RTF", "prefill_ms", "step_ms", "torch_ms", "x_enc", "x_pre", "x_step", "x_total");
        for (int n : threads) {
            const Phases& o = ours[n];
            std::printf("%-5s %-4d %9.1f %8.4f %8.4f %8.4f %10.1f %9.2f", prec, n, o.wall, o.wall / audio_ms,
                        o.enc / audio_ms, o.ad / audio_ms, o.prefill, o.step);
            // Checked before the lookup, because ref[n] would insert a row of 1e30 defaults for a
            // missing thread count and print senseless ratios.
            if (ref.count(n) == 0) {
                std::printf("   (no reference row)\n");
                continue;
            }
            const Phases& t = ref[n];
            // Ratios are reference time over ours, so above 1 means the engine is faster: 200 ms
            // against 100 ms prints 2.00. Encoder and adaptor are compared as one sum.
            std::printf(" %9.1f %8.2f %8.2f %8.2f %8.2f\n", t.wall, (t.enc + t.ad) / (o.enc + o.ad),
                        t.prefill / o.prefill, t.step / o.step, t.wall / o.wall);
            std::printf("      RTF of the %d steps: ours %.4f, torch %.4f; encoder + adaptor RTF: torch %.4f\n",
                        o.steps, o.step * o.steps / audio_ms, t.step * t.steps / audio_ms, (t.enc + t.ad) / audio_ms);
        }
        const orvel::bench::StepBytes bytes =
            orvel::bench::lm_step_bytes(fn::lm_of(fm.weights, fm.hparams), GGML_TYPE_F16);
        for (int n : threads) {
            // The cache grows by one row per step, so the bytes are taken at its mean length
            // during the loop: a prompt of 200 and 32 steps give 200 + 16 = 216 rows.
            const double rows = static_cast<double>(prompt_len) + 0.5 * ours[n].steps;
            orvel::bench::print_step_rate(prec, n, ours[n].step, bytes.at(rows), bw);
        }

        // Only for F16, since the reference ids come from the F16-rounded weights and Q8_0
        // rounding could lead to other tokens.
        if (type == GGML_TYPE_F16) {
            const int n = threads.back();
            const int B = 8;
            // The reference gives ids and the engine gives text, so the callback decodes ids with
            // the model's own tokenizer to make the two comparable.
            const bool ok = orvel::bench::batch_and_transcript(
                model, n, B, seconds, repeat, ref_ids, our_text, [&](const std::vector<int32_t>& ids) {
                    return fm.tok.decode(ids.data(), static_cast<int32_t>(ids.size()));
                });
            if (!ok) return 1;
        }
        // Freed before the next pass writes its own m.gguf to the same path. The sessions opened
        // on it in the loop above are already gone by now.
        orvel_model_free(model);
    }
    std::filesystem::remove_all(dir);
    return 0;
}
