// Qwen3-ASR's batch run: with flash attention in the decoder every phase is
// batched (features in parallel, one encoder graph, one prompt pass, the
// shared lock-step greedy loop); otherwise the offline run per utterance.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "core/debug.h"
#include "core/env.h"
#include "core/log.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "layers/causal_lm.h"
#include "layers/graph.h"
#include "layers/lm_run.h"
#include "layers/threads.h"
#include "models/qwen3_asr/decoder.h"
#include "models/qwen3_asr/encoder.h"
#include "models/qwen3_asr/prompt.h"
#include "models/qwen3_asr/run.h"

namespace orvel::qwen3_asr {

namespace {

constexpr const char* kTag = "qwen3_asr run_batch";

using graph::ctx_mib;


} // namespace

// The return value speaks for the batch as a whole, while the fate of one utterance goes to
// status[b]: a bad clip leaves the call at OK. Results stay at the utterance's own index b, with
// valid[b] saying whether enc_rows[b] and n_rows[b] may be used. mel_us and enc_us are added to,
// not set, so the caller has to start them at zero.
orvel_status encode_all_batched(QwenAsrSession& s, const QwenAsrModel& m, const float* const* samples,
                                const int* n_samples, int n, int32_t n_ctx, int32_t hint_len,
                                std::vector<uint8_t>& valid, std::vector<std::vector<float>>& enc_rows,
                                std::vector<int32_t>& n_rows, std::vector<orvel_status>& status, int64_t& mel_us,
                                int64_t& enc_us) {
    const QwenAsrHParams& hp = m.hparams;
    const size_t B = static_cast<size_t>(std::max(n, 0));
    valid.assign(B, 0);
    enc_rows.assign(B, {});
    n_rows.assign(B, 0);
    status.assign(B, ORVEL_STATUS_OK);
    // Checked after the outputs are sized, so that a refused call still leaves nothing over from
    // an earlier batch in them.
    if (n < 1 || m.frontend == nullptr) return ORVEL_STATUS_INVALID_ARGUMENT;

    const int32_t n_threads = s.n_threads >= 1 ? s.n_threads : default_n_threads(8);
    std::vector<std::vector<float>> mels(B);
    std::vector<int32_t> frames(B, 0);
    int64_t t0 = ggml_time_us();
    // Each callback writes only the slots of its own index, which is why the workers need no lock;
    // valid holds bytes rather than vector<bool> bits, so neighbouring flags do not share a memory
    // location. A failed utterance is recorded in status and the callback still returns true,
    // leaving valid[b] at 0 without holding up the rest.
    parallel_for_all(n, n_threads, [&](int32_t i) {
        const size_t b = static_cast<size_t>(i);
        if (samples[i] == nullptr || n_samples[i] < 1) {
            status[b] = ORVEL_STATUS_INVALID_ARGUMENT;
            return true;
        }
        int32_t mels_out = 0, f = 0;
        const int32_t fst = m.frontend->compute(samples[i], static_cast<uint64_t>(n_samples[i]), mels[b], mels_out, f, 1);
        if (fst != ORVEL_STATUS_OK) {
            status[b] = static_cast<orvel_status>(fst);
            return true;
        }
        frames[b] = f;
        valid[b] = 1;
        return true;
    });
    mel_us += ggml_time_us() - t0;

    std::vector<EncoderTiming> timing(B);
    // Starts at 1 and grows with the accepted utterances only, since a rejected one leaves the
    // loop before it can raise the common slot size.
    int32_t n_chunks_max = 1;
    bool any = false;
    for (size_t b = 0; b < B; ++b) {
        if (!valid[b]) continue;
        timing[b] = compute_encoder_timing(frames[b], hp);
        if (timing[b].n_chunks < 1) {
            valid[b] = 0;
            status[b] = ORVEL_STATUS_GGUF_LOAD_ERROR;
            continue;
        }
        // The padded encoder sizes its masks by the longest utterance: one
        // that could never be decoded is left out before it grows them.
        const int64_t R = timing[b].n_audio_tokens;
        // The sum is taken in 64 bits, so a very long clip cannot wrap past the check. With n_ctx
        // 4096 and a budget of 256 new tokens, T = 3840 still passes (3840 + 256 = 4096) and T =
        // 3841 is turned away.
        const int64_t T = R + k_prompt_prefix_len + k_prompt_suffix_len + hint_len;
        if (static_cast<int64_t>(n_ctx) < T + k_max_new_tokens) {
            log_msg(ORVEL_LOG_LEVEL_ERROR,
                    "qwen3_asr run_batch: utterance %d input too long \xe2\x80\x94 %d audio + %d prompt tokens exceed "
                    "the %d-token context. See orvel_capabilities.max_audio_ms.",
                    static_cast<int>(b), static_cast<int>(R), static_cast<int>(T - R), n_ctx);
            valid[b] = 0;
            status[b] = ORVEL_STATUS_AUDIO_TOO_LONG;
            continue;
        }
        n_rows[b] = timing[b].n_audio_tokens;
        n_chunks_max = std::max(n_chunks_max, timing[b].n_chunks);
        any = true;
    }
    // Nothing left to encode is not an error of the batch: the reasons are in status, and
    // run_batch turns them into empty results.
    if (!any) return ORVEL_STATUS_OK;

    // Every phase resets this context before it builds its graph, so whatever a later phase needs
    // must be in host vectors by then, as enc_rows is.
    if (reset_compute_ctx(s, 16) != ORVEL_STATUS_OK) return ORVEL_STATUS_GGUF_LOAD_ERROR;
    // The graph has n slots, not just the valid ones, so that slot b is utterance b throughout. A
    // rejected utterance keeps its slot, filled with zeros.
    const EncoderGraphBatched g =
        build_encoder_graph_batched(s.compute_ctx, m.weights, hp, n_chunks_max, n, s.enc_flash);
    if (g.graph == nullptr || g.out == nullptr) return ORVEL_STATUS_GGUF_LOAD_ERROR;
    ggml_backend_sched_t sched = session_sched(s, m, kTag);
    if (sched == nullptr) return ORVEL_STATUS_GGUF_LOAD_ERROR;
    // Allocation comes before the inputs are written: until then the graph's tensors have no
    // memory for ggml_backend_tensor_set to fill.
    if (const orvel_status a = lm_run::alloc_graph(sched, g.graph, kTag, "encoder"); a != ORVEL_STATUS_OK) return a;

    // Sizes in floats. As an example, 128 mel bins and a window of 50 give a block of 128 * 100 =
    // 12800, and a longest utterance of 3 chunks makes every slot 38400 wide. An utterance that
    // packs to 25600 leaves the last 12800 of its slot at zero.
    const size_t M = static_cast<size_t>(hp.enc_num_mel_bins), W = 2 * static_cast<size_t>(hp.enc_n_window);
    const size_t block = M * W, per_utt = block * static_cast<size_t>(n_chunks_max);
    {
        std::vector<float> mel_in(per_utt * B, 0.0f), packed;
        for (size_t b = 0; b < B; ++b) {
            if (!valid[b]) continue;
            pack_mel_chunks(mels[b].data(), hp.enc_num_mel_bins, frames[b], timing[b], packed);
            // The copy is capped at one slot, so it cannot run into the next utterance's input.
            std::copy_n(packed.begin(), std::min(packed.size(), per_utt),
                        mel_in.begin() + static_cast<std::ptrdiff_t>(b * per_utt));
            // The features are in mel_in now. clear() alone would keep the capacity, and a large
            // batch would hold both copies until the end.
            mels[b].clear();
            mels[b].shrink_to_fit();
        }
        ggml_backend_tensor_set(g.mel_in, mel_in.data(), 0, ggml_nbytes(g.mel_in));
    }
    // One table, as long as a single chunk's rows after the convolutions, is uploaded once for the
    // whole batch; positions therefore restart with every chunk.
    const std::vector<float> pe = build_sinusoid_pe(hp.enc_d_model, g.per_chunk_aftercnn, 10000.0f);
    ggml_backend_tensor_set(g.pos_emb, pe.data(), 0, ggml_nbytes(g.pos_emb));
    const size_t S = static_cast<size_t>(g.rows_per_slot);
    // The graph builder chooses the mask's element type. Both branches write the same pattern, and
    // a change to one has to be made in the other.
    if (g.attn_mask->type == GGML_TYPE_F16) {
        const ggml_fp16_t zero = ggml_fp32_to_fp16(0.0f), ninf = ggml_fp32_to_fp16(-INFINITY);
        std::vector<ggml_fp16_t> mask(S * S * B, ninf);
        for (size_t b = 0; b < B; ++b) {
            // L is the number of columns that every row of slot b may attend to: with S = 4 and 2
            // real rows, all four rows read 0, 0, -inf, -inf. At least one column stays open even
            // in a rejected slot, because a softmax over a row of nothing but -inf gives NaN.
            // Padding rows are opened for the same reason.
            const size_t L = std::min(S, static_cast<size_t>(valid[b] ? std::max(n_rows[b], 1) : 1));
            for (size_t i = 0; i < S; ++i) std::fill_n(mask.begin() + static_cast<std::ptrdiff_t>((b * S + i) * S), L, zero);
        }
        ggml_backend_tensor_set(g.attn_mask, mask.data(), 0, ggml_nbytes(g.attn_mask));
    } else {
        std::vector<float> mask(S * S * B, -INFINITY);
        for (size_t b = 0; b < B; ++b) {
            const size_t L = std::min(S, static_cast<size_t>(valid[b] ? std::max(n_rows[b], 1) : 1));
            for (size_t i = 0; i < S; ++i) std::fill_n(mask.begin() + static_cast<std::ptrdiff_t>((b * S + i) * S), L, 0.0f);
        }
        ggml_backend_tensor_set(g.attn_mask, mask.data(), 0, ggml_nbytes(g.attn_mask));
    }
    configure_sched_n_threads(sched, s.n_threads);
    t0 = ggml_time_us();
    if (ggml_backend_sched_graph_compute(sched, g.graph) != GGML_STATUS_SUCCESS) return ORVEL_STATUS_GGUF_LOAD_ERROR;
    // Covers the compute call alone; building, allocating, packing and reading back are left out.
    enc_us += ggml_time_us() - t0;
    const size_t O = static_cast<size_t>(hp.enc_output_dim);
    std::vector<float> out(static_cast<size_t>(ggml_nelements(g.out)));
    ggml_backend_tensor_get(g.out, out.data(), 0, ggml_nbytes(g.out));
    for (size_t b = 0; b < B; ++b) {
        if (!valid[b]) continue;
        // Cuts the padding rows off. With S = 4, O = 2 and 3 real rows, slot 1 is copied from
        // float 8 up to float 14 of the output.
        const size_t rows = std::min(S, static_cast<size_t>(n_rows[b]));
        enc_rows[b].assign(out.begin() + static_cast<std::ptrdiff_t>(b * S * O),
                           out.begin() + static_cast<std::ptrdiff_t>((b * S + rows) * O));
    }
    return ORVEL_STATUS_OK;
}

// Runs all prompts through the decoder in one graph and returns the arg-max token after each.
// s.kv_batched must already be large enough for T_max rows and n utterances, and enc_rows and
// n_rows must come from encode_all_batched. A single prefix_len serves the batch, so the audio has
// to begin at the same position in every valid prompt.
orvel_status prefill_all_batched(QwenAsrSession& s, const QwenAsrModel& m, const std::vector<uint8_t>& valid,
                                 const std::vector<std::vector<int32_t>>& prompts,
                                 const std::vector<int32_t>& prompt_lens, int32_t prefix_len,
                                 const std::vector<std::vector<float>>& enc_rows, const std::vector<int32_t>& n_rows,
                                 int n, std::vector<int32_t>& first_tokens) {
    const QwenAsrHParams& hp = m.hparams;
    const size_t B = static_cast<size_t>(std::max(n, 0));
    first_tokens.assign(B, 0);
    int32_t T_max = 0, T_enc_max = 1;
    for (size_t b = 0; b < B; ++b) {
        if (!valid[b]) continue;
        T_max = std::max(T_max, prompt_lens[b]);
        T_enc_max = std::max(T_enc_max, n_rows[b]);
    }
    if (T_max == 0) return ORVEL_STATUS_OK;
    if (reset_compute_ctx(s, ctx_mib(32, graph::ctx_bytes(prefill_graph_nodes(hp)))) != ORVEL_STATUS_OK)
        return ORVEL_STATUS_GGUF_LOAD_ERROR;
    const PrefillGraphBatched g =
        build_prefill_graph_batched(s.compute_ctx, m.weights, hp, s.kv_batched, T_max, T_enc_max, n, s.dec_flash);
    if (g.graph == nullptr || g.argmax == nullptr) return ORVEL_STATUS_GGUF_LOAD_ERROR;
    ggml_backend_sched_t sched = session_sched(s, m, kTag);
    if (sched == nullptr) return ORVEL_STATUS_GGUF_LOAD_ERROR;
    if (const orvel_status a = lm_run::alloc_graph(sched, g.graph, kTag, "prefill"); a != ORVEL_STATUS_OK) return a;

    const size_t T = static_cast<size_t>(T_max), H = static_cast<size_t>(hp.dec_hidden);
    {
        // Prompts are padded on the right with id 0. In a batch with T = 10, a prompt of 7 tokens
        // fills positions 0 to 6, has last = 6 and leaves 7 to 9 as padding. A rejected utterance
        // keeps last = 0, a legal index whose result is not used.
        std::vector<int32_t> ids(T * B, 0), last(B, 0);
        // The two arrays work as a pair: a text position has zeros in dense and 1 in keep, an
        // audio position has the encoder row in dense and 0 in keep. They must change together.
        std::vector<float> dense(H * T * B, 0.0f), keep(T * B, 1.0f);
        for (size_t b = 0; b < B; ++b) {
            if (!valid[b]) continue;
            const size_t len = std::min(T, static_cast<size_t>(prompt_lens[b]));
            std::copy_n(prompts[b].begin(), std::min(len, prompts[b].size()), ids.begin() + static_cast<std::ptrdiff_t>(b * T));
            last[b] = static_cast<int32_t>(len) - 1;
            // Encoder rows were stored enc_output_dim wide and are read here dec_hidden wide, so
            // the two widths have to be equal. The division bounds the count by the data that is
            // really there.
            const size_t rows = std::min(static_cast<size_t>(n_rows[b]), enc_rows[b].size() / H);
            for (size_t t = 0; t < rows; ++t) {
                const size_t at = static_cast<size_t>(prefix_len) + t;
                if (at >= len) break;
                std::copy_n(enc_rows[b].begin() + static_cast<std::ptrdiff_t>(t * H), H,
                            dense.begin() + static_cast<std::ptrdiff_t>((b * T + at) * H));
                keep[b * T + at] = 0.0f;
            }
        }
        ggml_backend_tensor_set(g.input_ids, ids.data(), 0, ggml_nbytes(g.input_ids));
        ggml_backend_tensor_set(g.audio_dense, dense.data(), 0, ggml_nbytes(g.audio_dense));
        ggml_backend_tensor_set(g.keep_mask, keep.data(), 0, ggml_nbytes(g.keep_mask));
        ggml_backend_tensor_set(g.last_idx, last.data(), 0, ggml_nbytes(g.last_idx));
    }
    {
        std::vector<int64_t> rows(T * B);
        // Cache row for each token, counted afresh per utterance: T = 3 and B = 2 give 0, 1, 2, 0,
        // 1, 2.
        for (size_t i = 0; i < T * B; ++i) rows[i] = static_cast<int64_t>(i % T);
        ggml_backend_tensor_set(g.kv_idx, rows.data(), 0, ggml_nbytes(g.kv_idx));
        // Positions and mask depend on T_max alone and are not told the single prompt lengths.
        // Right padding makes that possible, as the padding comes after the last real token, whose
        // output is the one picked by last_idx.
        lm_run::set_prompt_inputs(g.positions, g.mask, T_max);
    }
    configure_sched_n_threads(sched, s.n_threads);
    if (ggml_backend_sched_graph_compute(sched, g.graph) != GGML_STATUS_SUCCESS) return ORVEL_STATUS_GGUF_LOAD_ERROR;
    // Overwrites all B entries, those of rejected utterances too; the caller must go by valid
    // before using one.
    ggml_backend_tensor_get(g.argmax, first_tokens.data(), 0, B * sizeof(int32_t));
    return ORVEL_STATUS_OK;
}

// Replaces out completely, so a status or timing has to be set after this call, as run_batch does.
// tokens is taken by value because the end token is removed from it.
void finalize_utterance(orvel_session::ResultSet& out, const QwenAsrModel& m, std::vector<int32_t> tokens,
                        bool hinted, int64_t n_samples) {
    out = orvel_session::ResultSet{};
    // A run that used up its token budget has no end token, hence the test. If the first token was
    // already the end token, the list becomes empty here.
    if (!tokens.empty() && tokens.back() == m.hparams.eos_token_id) tokens.pop_back();
    const std::string decoded = m.tok.decode(tokens.data(), static_cast<int32_t>(tokens.size()));
    std::string language;
    // With a hint the language was part of the prompt, so the output is not searched for it and
    // out.language stays empty.
    out.text = parse_transcript(decoded, !hinted, language);
    if (!hinted) out.language = language;
    out.timestamp_kind = 0;
    out.has_result = true;
    orvel_session::SegmentEntry seg;
    seg.text = out.text;
    seg.t0_ms = 0;
    seg.t1_ms = lm_run::segment_end_ms(n_samples, m.hparams.sample_rate);
    out.segments.push_back(std::move(seg));
}

// On OK it has added one entry per utterance to s.batch_results, in input order, failed ones
// included. In the batched path an error of a whole phase returns before any entry is added.
orvel_status run_batch(orvel_session* session, const float* const* samples, const int* n_samples, int n,
                       const orvel_run_params* params) {
    auto* sp = dynamic_cast<QwenAsrSession*>(session);
    if (sp == nullptr || samples == nullptr || n_samples == nullptr || n < 1) return ORVEL_STATUS_INVALID_ARGUMENT;
    auto* m = dynamic_cast<QwenAsrModel*>(sp->model);
    if (m == nullptr || m->backends.backends.empty() || m->frontend == nullptr) return ORVEL_STATUS_INVALID_ARGUMENT;
    QwenAsrSession& s = *sp;
    const QwenAsrHParams& hp = m->hparams;

    // Dumps are per utterance: a process that has switched them on runs
    // the utterances one by one.
    if (!s.dec_flash || n == 1 || debug::enabled())
        return lm_run::run_per_utterance(s, &run, samples, n_samples, n, params);

    debug::init();
    const int64_t t_enc = ggml_time_us();
    std::vector<int32_t> hint;
    const bool hinted = params != nullptr && params->language != nullptr && params->language[0] != '\0';
    if (hinted) {
        // Encoded once, since the same hint goes into every prompt and its length counts in every
        // utterance's context check.
        const orvel_status st = encode_language_prefix(m->tok, params->language, hint);
        if (st != ORVEL_STATUS_OK) return st;
        // The ids will index rows of the token embedding, so one outside the vocabulary must stop
        // here, before any graph is computed.
        for (int32_t id : hint) {
            if (id < 0 || id >= hp.dec_vocab_size) {
                log_msg(ORVEL_LOG_LEVEL_ERROR, "qwen3_asr run_batch: hint token %d is outside the vocabulary of %d",
                        id, hp.dec_vocab_size);
                return ORVEL_STATUS_GGUF_LOAD_ERROR;
            }
        }
    }
    const int32_t n_ctx = decoder_context(s, hp);
    const size_t B = static_cast<size_t>(n);
    std::vector<uint8_t> valid;
    std::vector<std::vector<float>> enc_rows;
    std::vector<int32_t> n_rows;
    std::vector<orvel_status> status;
    int64_t mel_us = 0, enc_us = 0;
    orvel_status st = encode_all_batched(s, *m, samples, n_samples, n, n_ctx, static_cast<int32_t>(hint.size()), valid,
                                         enc_rows, n_rows, status, mel_us, enc_us);
    if (st != ORVEL_STATUS_OK) return st;
    const int64_t enc_pass_us = ggml_time_us() - t_enc;

    std::vector<std::vector<int32_t>> prompts(B);
    std::vector<int32_t> prompt_lens(B, 0);
    int32_t prefix = 0, T_prompt_max = 0;
    for (size_t b = 0; b < B; ++b) {
        if (!valid[b]) continue;
        std::vector<int64_t> audio_pos;
        build_prompt_tokens(hp, m->chat, n_rows[b], hinted ? &hint : nullptr, prompts[b], audio_pos);
        prompt_lens[b] = static_cast<int32_t>(prompts[b].size());
        // Overwritten by each valid utterance; the last value stands for all, because the prompts
        // share the same opening before the audio.
        prefix = audio_pos.empty() ? 0 : static_cast<int32_t>(audio_pos.front());
        T_prompt_max = std::max(T_prompt_max, prompt_lens[b]);
    }
    // Every utterance failed: each gets an empty result with its own status, and neither cache nor
    // decoder graph is built.
    if (T_prompt_max == 0) {
        for (size_t b = 0; b < B; ++b) s.batch_results.push_back(lm_run::empty_result(status[b]));
        return ORVEL_STATUS_OK;
    }

    // Room for the longest prompt plus the full budget: a prompt of 500 tokens asks for 756 rows.
    // The cap at n_ctx leaves that room, as longer inputs were refused before the encoder.
    const int32_t K = lm_run::cache_rows_for(static_cast<int64_t>(T_prompt_max) + k_max_new_tokens);
    const int32_t n_kv = std::min(K, n_ctx);
    const lm_run::CacheShape shape{hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_n_layers,
                                   lm_run::cache_type(s.precision)};
    // Has to precede both graph builds below, which take s.kv_batched as it is at that moment.
    st = lm_run::ensure_cache_batched(s.kv_batched, m->backends.primary, n_kv, n, shape, kTag);
    if (st != ORVEL_STATUS_OK) return st;

    const int64_t t_prefill = ggml_time_us();
    std::vector<int32_t> first;
    st = prefill_all_batched(s, *m, valid, prompts, prompt_lens, prefix, enc_rows, n_rows, n, first);
    if (st != ORVEL_STATUS_OK) return st;
    // Each utterance goes on from its own prompt length, not from T_prompt_max: with prompts of 7
    // and 10 tokens the first continues at position 7, where the prompt pass had only padding.
    // valid is copied, as the results below still need it after the loop.
    causal_lm::StepBatchedState state;
    state.active = valid;
    state.first_tokens = first;
    state.start_positions = prompt_lens;
    std::vector<std::vector<int32_t>> tokens(B);
    for (size_t b = 0; b < B; ++b)
        if (valid[b]) tokens[b].push_back(first[b]);
    const int64_t prefill_pass_us = ggml_time_us() - t_prefill;

    if (reset_compute_ctx(s, ctx_mib(16, graph::ctx_bytes(step_graph_nodes(hp)))) != ORVEL_STATUS_OK)
        return ORVEL_STATUS_GGUF_LOAD_ERROR;
    // The graph and the loop must be given the same step_kv. The graph is built and allocated once
    // and handed to the loop for all steps.
    const int32_t step_kv = lm_run::step_rows(T_prompt_max, k_max_new_tokens, 0, n_kv);
    const StepGraphBatched sg = build_step_graph_batched(s.compute_ctx, m->weights, hp, s.kv_batched, step_kv, n, s.dec_flash);
    if (sg.graph == nullptr || sg.argmax == nullptr) return ORVEL_STATUS_GGUF_LOAD_ERROR;
    ggml_backend_sched_t sched = session_sched(s, *m, kTag);
    if (sched == nullptr) return ORVEL_STATUS_GGUF_LOAD_ERROR;
    st = lm_run::alloc_graph(sched, sg.graph, kTag, "step");
    if (st != ORVEL_STATUS_OK) return st;
    configure_sched_n_threads(sched, s.n_threads);
    causal_lm::StepLoopStats stats;
    std::vector<uint8_t> truncated;
    st = causal_lm::run_batched_step_loop(&s, sched, sg.io(), n, step_kv, hp.eos_token_id, k_max_new_tokens, state,
                                          tokens, &stats, &truncated);
    if (st != ORVEL_STATUS_OK) return st;

    // Shared work is split evenly: 200 ms of encoding over 4 valid utterances is reported as 50 ms
    // each. Rejected ones carry no share.
    const int64_t n_valid = std::max<int64_t>(1, std::count(valid.begin(), valid.end(), 1));
    for (size_t b = 0; b < B; ++b) {
        if (!valid[b]) {
            s.batch_results.push_back(lm_run::empty_result(status[b]));
            continue;
        }
        orvel_session::ResultSet r;
        finalize_utterance(r, *m, tokens[b], hinted, n_samples[b]);
        // A truncated utterance keeps its text and gets the status on top; the session flag is
        // raised if this happens to a single one.
        if (b < truncated.size() && truncated[b]) {
            s.truncated = true;
            r.status = ORVEL_STATUS_OUTPUT_TRUNCATED;
        }
        r.mel_us = mel_us / n_valid;
        r.encode_us = enc_us / n_valid;
        r.decode_us = stats.elapsed_us / n_valid;
        s.batch_results.push_back(std::move(r));
    }
    if (env::flag("ORVEL_PERF_DEBUG")) {
        log_msg(ORVEL_LOG_LEVEL_DEBUG,
                "qwen3_asr run_batch: n=%d valid=%d max_n_kv=%d steps=%d (all phases batched x%d)\n  "
                "enc_pass=%.1fms (mel=%.1f parallel + enc_compute=%.1f, 1 graph)\n  prefill_pass=%.1fms (1 batched "
                "graph: build/sched/compute/readback)\n  step_loop=%.1fms (%.2fms/step)",
                n, static_cast<int>(n_valid), n_kv, stats.steps, static_cast<int>(n_valid), enc_pass_us / 1000.0,
                mel_us / 1000.0, enc_us / 1000.0, prefill_pass_us / 1000.0, stats.elapsed_us / 1000.0,
                stats.steps > 0 ? stats.elapsed_us / 1000.0 / stats.steps : 0.0);
    }
    return ORVEL_STATUS_OK;
}

} // namespace orvel::qwen3_asr
