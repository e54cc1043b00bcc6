// Voxtral's batch run: with flash attention in encoder and decoder every
// phase is batched (features in parallel, every chunk of every utterance
// through one encoder graph, one prompt pass, the shared lock-step greedy
// loop); otherwise the offline run per utterance.
#include <algorithm>
#include <string>
#include <vector>

#include "core/debug.h"
#include "core/log.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "layers/causal_lm.h"
#include "layers/graph.h"
#include "layers/lm_run.h"
#include "layers/threads.h"
#include "models/voxtral/decoder.h"
#include "models/voxtral/encoder.h"
#include "models/voxtral/prompt.h"
#include "models/voxtral/run.h"

namespace orvel::voxtral {

namespace {

constexpr const char* kTag = "voxtral run_batch";

using graph::ctx_mib;

orvel_status out_of_memory(const char* what) {
    log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: ggml_init (%s) failed \xe2\x80\x94 out of memory.", kTag, what);
    return ORVEL_STATUS_OUT_OF_MEMORY;
}


// What one input carries from phase to phase. A positive n_chunks admits it to feature extraction,
// included is set once its features are usable and cleared again if its prompt fails, and later
// phases skip whatever is not included. Its index in the vector is also its row in the decoder
// batch, so skipped inputs keep their place.
struct Utterance {
    bool included = false;
    // Affects only the status reported: an input left out for another reason counts as an invalid
    // argument.
    bool too_long = false;
    int64_t n_chunks = 0;
    // The stride between mel bins in mel. It may exceed n_chunks * frames_per_chunk.
    int32_t n_frames = 0;
    std::vector<float> mel;
    // Encoder output, one row of hidden_size floats for each audio token, with the chunks in time
    // order.
    std::vector<float> rows;
    std::vector<int32_t> prompt;
    int32_t T = 0;
    int32_t N = 0;
};

// All chunks of all included utterances through one batched encoder graph.
orvel_status encode_chunks(VoxtralSession& s, const VoxtralModel& m, const ChunkGeometry& geo,
                           std::vector<Utterance>& utt, int64_t& enc_us) {
    const VoxtralHParams& hp = m.hparams;
    // Pairs of utterance and chunk, whose order fixes each chunk's slot in the batch and is used
    // again to hand the output back. Inputs of 2 chunks and 1 chunk give (0,0), (0,1), (1,0).
    std::vector<std::pair<size_t, int64_t>> list;
    for (size_t i = 0; i < utt.size(); ++i)
        if (utt[i].included)
            for (int64_t c = 0; c < utt[i].n_chunks; ++c) list.emplace_back(i, c);
    const int64_t F = geo.frames_per_chunk, M = hp.num_mel_bins, H = hp.hidden_size, t = geo.tokens_per_chunk;
    ggml_backend_sched_t sched = session_sched(s, m, kTag);
    if (sched == nullptr) return ORVEL_STATUS_GGUF_LOAD_ERROR;
    std::vector<float> in(static_cast<size_t>(F * M) * list.size());
    for (size_t l = 0; l < list.size(); ++l) {
        const Utterance& u = utt[list[l].first];
        const int64_t c = list[l].second;
        // Slot l starts l * F * M floats in. The copy below turns bin-major features into
        // frame-major input, with the utterance's own n_frames as stride because lengths differ.
        float* dst = in.data() + l * static_cast<size_t>(F * M);
        for (int64_t f = 0; f < F; ++f)
            for (int64_t k = 0; k < M; ++k)
                dst[f * M + k] = u.mel[static_cast<size_t>(k * u.n_frames + c * F + f)];
    }
    for (Utterance& u : utt) {
        if (!u.included) continue;
        u.rows.assign(static_cast<size_t>(H * t * u.n_chunks), 0.0f);
        // Everything needed from the features is in the batch input by now, so their memory is
        // released before the encoder graph is allocated.
        u.mel.clear();
        u.mel.shrink_to_fit();
    }
    if (reset_compute_ctx(s, 64) != ORVEL_STATUS_OK) return out_of_memory("encoder");
    // The batch dimension is the number of chunks over all included utterances, not the number of
    // utterances. The caller makes sure that it is at least one.
    const EncoderGraph g = build_encoder_graph_batched(s.compute_ctx, m.weights, hp, static_cast<int32_t>(F),
                                                       static_cast<int32_t>(list.size()), s.enc_flash);
    if (g.graph == nullptr || g.out == nullptr) return ORVEL_STATUS_GGUF_LOAD_ERROR;
    orvel_status st = lm_run::alloc_graph(sched, g.graph, kTag, "encoder");
    if (st != ORVEL_STATUS_OK) return st;
    ggml_backend_tensor_set(g.mel_in, in.data(), 0, ggml_nbytes(g.mel_in));
    configure_sched_n_threads(sched, s.n_threads);
    const int64_t t0 = ggml_time_us();
    if (ggml_backend_sched_graph_compute(sched, g.graph) != GGML_STATUS_SUCCESS) return ORVEL_STATUS_GGUF_LOAD_ERROR;
    enc_us = ggml_time_us() - t0;
    std::vector<float> out(static_cast<size_t>(ggml_nelements(g.out)));
    ggml_backend_tensor_get(g.out, out.data(), 0, ggml_nbytes(g.out));
    // Floats per chunk. With t 2 and H 4 this is 8, so in the example of three slots above, slot 2
    // copies floats 16 to 23 to the start of utterance 1's rows.
    const size_t per = static_cast<size_t>(t * H);
    for (size_t l = 0; l < list.size(); ++l)
        std::copy_n(out.begin() + static_cast<std::ptrdiff_t>(l * per), per,
                    utt[list[l].first].rows.begin() + static_cast<std::ptrdiff_t>(list[l].second) *
                                                          static_cast<std::ptrdiff_t>(per));
    return ORVEL_STATUS_OK;
}

// Every included prompt through one batched prompt pass; first[i] is
// utterance i's first token.
orvel_status prefill_all(VoxtralSession& s, const VoxtralModel& m, const std::vector<Utterance>& utt, int32_t T_max,
                         int32_t N_max, int32_t n_kv, std::vector<int32_t>& first) {
    const VoxtralHParams& hp = m.hparams;
    const int32_t n = static_cast<int32_t>(utt.size());
    const size_t B = utt.size(), T = static_cast<size_t>(T_max), H = static_cast<size_t>(hp.hidden_size);
    // Inputs that are not included take part as rows of zeros. Whatever token the pass computes
    // for them is later ignored.
    first.assign(B, 0);
    const lm_run::CacheShape shape{hp.n_kv_heads, hp.head_dim, hp.n_layers, lm_run::cache_type(s.precision)};
    // The cache is sized by the full batch, skipped inputs included, so that a batch row and an
    // utterance index are the same number throughout.
    orvel_status st = lm_run::ensure_cache_batched(s.kv_batched, m.backends.primary, n_kv, n, shape, kTag);
    if (st != ORVEL_STATUS_OK) return st;
    s.batched_n_seq = n;
    s.batched_n_ctx = n_kv;
    if (reset_compute_ctx(s, ctx_mib(64, graph::ctx_bytes(prefill_graph_nodes(hp)))) != ORVEL_STATUS_OK)
        return out_of_memory("prefill");
    const PrefillGraphBatched g =
        build_prefill_graph_batched(s.compute_ctx, m.weights, hp, s.kv_batched, T_max, N_max, n, s.dec_flash);
    if (g.graph == nullptr || g.argmax == nullptr) return ORVEL_STATUS_GGUF_LOAD_ERROR;
    ggml_backend_sched_t sched = session_sched(s, m, kTag);
    if (sched == nullptr) return ORVEL_STATUS_GGUF_LOAD_ERROR;
    st = lm_run::alloc_graph(sched, g.graph, kTag, "prefill");
    if (st != ORVEL_STATUS_OK) return st;
    {
        // Prompts are aligned at the left and padded with id 0 up to T_max, so each real token has
        // the same position as in a run of its own.
        std::vector<int32_t> ids(T * B, 0), last(B, 0);
        // These two complement each other: keep is 0 exactly where rows holds an audio row and 1
        // everywhere else, including the padding. A position changed in one has to be changed in
        // the other.
        std::vector<float> rows(H * T * B, 0.0f), keep(T * B, 1.0f);
        std::vector<int64_t> kv_rows(T * B);
        // Every sequence writes cache rows 0 to T - 1 of its own part. With T 3 and B 2 the list
        // is 0 1 2 0 1 2.
        for (size_t i = 0; i < T * B; ++i) kv_rows[i] = static_cast<int64_t>(i % T);
        for (size_t b = 0; b < B; ++b) {
            const Utterance& u = utt[b];
            if (!u.included) continue;
            std::copy(u.prompt.begin(), u.prompt.end(), ids.begin() + static_cast<std::ptrdiff_t>(b * T));
            // The next token has to be read after the last real prompt token. Taking T_max - 1
            // would read from padding for each shorter prompt.
            last[b] = u.T - 1;
            for (size_t j = 0; j < static_cast<size_t>(u.N); ++j) {
                // The 3 is the prefix length that both prompt builders report, so it has to change
                // with them. With T 100, the first audio row of utterance 1 lands at 1*100 + 3 + 0
                // = 103.
                const size_t at = b * T + 3 + j;
                std::copy_n(u.rows.begin() + static_cast<std::ptrdiff_t>(j * H), H,
                            rows.begin() + static_cast<std::ptrdiff_t>(at * H));
                keep[at] = 0.0f;
            }
        }
        ggml_backend_tensor_set(g.input_ids, ids.data(), 0, ggml_nbytes(g.input_ids));
        ggml_backend_tensor_set(g.audio_dense, rows.data(), 0, ggml_nbytes(g.audio_dense));
        ggml_backend_tensor_set(g.keep_mask, keep.data(), 0, ggml_nbytes(g.keep_mask));
        ggml_backend_tensor_set(g.kv_idx, kv_rows.data(), 0, ggml_nbytes(g.kv_idx));
        ggml_backend_tensor_set(g.last_idx, last.data(), 0, ggml_nbytes(g.last_idx));
        // Positions and mask are made once for the longest prompt; the differing lengths are
        // expressed through last_idx alone.
        lm_run::set_prompt_inputs(g.positions, g.mask, T_max);
    }
    configure_sched_n_threads(sched, s.n_threads);
    if (ggml_backend_sched_graph_compute(sched, g.graph) != GGML_STATUS_SUCCESS) return ORVEL_STATUS_GGUF_LOAD_ERROR;
    ggml_backend_tensor_get(g.argmax, first.data(), 0, B * sizeof(int32_t));
    return ORVEL_STATUS_OK;
}

} // namespace

orvel_status run_batch(orvel_session* session, const float* const* samples, const int* n_samples, int n,
                       const orvel_run_params* params) {
    auto* sp = dynamic_cast<VoxtralSession*>(session);
    if (sp == nullptr || samples == nullptr || n_samples == nullptr || n < 1) return ORVEL_STATUS_INVALID_ARGUMENT;
    auto* m = dynamic_cast<VoxtralModel*>(sp->model);
    if (m == nullptr || m->backends.backends.empty() || m->frontend == nullptr) return ORVEL_STATUS_INVALID_ARGUMENT;
    VoxtralSession& s = *sp;
    const VoxtralHParams& hp = m->hparams;

    // Dumps are per utterance: a process that has switched them on runs the
    // utterances one by one.
    if (!s.dec_flash || !s.enc_flash || n == 1 || debug::enabled())
        return lm_run::run_per_utterance(s, &run, samples, n_samples, n, params);

    debug::init();
    // One mode holds for the whole batch, so all utterances share the same text around their
    // audio.
    const RunMode mode = run_mode(params);
    const ChunkGeometry geo = chunk_geometry(hp);
    const int32_t C = decoder_context(s, hp);
    const size_t B = static_cast<size_t>(n);
    std::vector<Utterance> utt(B);

    // The audio rows follow from the sample count: an utterance too long for
    // the context is left out before its features and chunks are made.
    int32_t text_tokens = 0;
    // A failure here is kept, not returned. It turns off the length test below, and the prompt
    // built later for each utterance decides whether that one is dropped.
    const orvel_status pst = prompt_overhead(*m, mode, text_tokens);
    for (size_t i = 0; i < B; ++i) {
        // A null or empty input keeps n_chunks at 0 and later gets its own error result, without
        // failing the rest of the batch.
        if (samples[i] == nullptr || n_samples[i] < 1) continue;
        const int64_t chunks =
            std::max<int64_t>(1, (static_cast<int64_t>(n_samples[i]) + geo.chunk_samples - 1) / geo.chunk_samples);
        const int64_t N = chunks * geo.tokens_per_chunk, T = N + text_tokens;
        // The prompt and the reserve together may fill the context exactly; one token more is too
        // long. This also keeps the shared budget positive for the longest prompt admitted.
        if (pst == ORVEL_STATUS_OK && T + k_gen_reserve > C) {
            log_msg(ORVEL_LOG_LEVEL_ERROR,
                    "%s: utterance %d input too long \xe2\x80\x94 %lld audio tokens + %d prompt exceed the %d-token "
                    "context (need %lld incl. generation reserve). Shorten the audio (see "
                    "orvel_capabilities.max_audio_ms) or split it into segments.",
                    kTag, static_cast<int>(i), static_cast<long long>(N), text_tokens, C,
                    static_cast<long long>(T + k_gen_reserve));
            utt[i].too_long = true;
            continue;
        }
        utt[i].n_chunks = chunks;
    }

    const int32_t n_threads = s.n_threads >= 1 ? s.n_threads : default_n_threads(8);
    int64_t t0 = ggml_time_us();
    // Each worker writes only to its own Utterance, so no lock is needed. Failures do not go
    // through the return value, which is true in every case; they show up as included staying
    // false.
    parallel_for_all(n, n_threads, [&](int32_t i) {
        Utterance& u = utt[static_cast<size_t>(i)];
        if (u.n_chunks < 1) return true;
        std::vector<float> padded(static_cast<size_t>(u.n_chunks * geo.chunk_samples), 0.0f);
        std::copy_n(samples[i], n_samples[i], padded.begin());
        int32_t mels = 0, frames = 0;
        // A single thread inside the front end, because the parallelism is already across
        // utterances.
        const int32_t fst = m->frontend->compute(padded.data(), padded.size(), u.mel, mels, frames, 1);
        // The same demands as in the single run, for the same indexing reasons, but here a miss
        // costs just this utterance and not the whole call.
        if (fst == ORVEL_STATUS_OK && mels == hp.num_mel_bins && frames >= u.n_chunks * geo.frames_per_chunk) {
            u.n_frames = frames;
            u.included = true;
        }
        return true;
    });
    const int64_t mel_us = ggml_time_us() - t0;
    // Without this exit the encoder would be asked for a batch of zero chunks. The call still
    // succeeds, with one result per input that carries the reason.
    if (std::none_of(utt.begin(), utt.end(), [](const Utterance& u) { return u.included; })) {
        for (const Utterance& u : utt)
            s.batch_results.push_back(lm_run::empty_result(u.too_long ? ORVEL_STATUS_AUDIO_TOO_LONG
                                                              : ORVEL_STATUS_INVALID_ARGUMENT));
        return ORVEL_STATUS_OK;
    }

    int64_t enc_us = 0;
    orvel_status st = encode_chunks(s, *m, geo, utt, enc_us);
    // From here on a failed phase ends the call without any batch results, since the graph is
    // shared by all utterances.
    if (st != ORVEL_STATUS_OK) return st;

    int32_t T_max = 0, N_max = 0;
    for (Utterance& u : utt) {
        if (!u.included) continue;
        u.N = static_cast<int32_t>(u.n_chunks * geo.tokens_per_chunk);
        int32_t prefix = 0, suffix = 0;
        if (build_prompt(*m, mode, u.N, u.prompt, prefix, suffix) != ORVEL_STATUS_OK ||
            lm_run::check_ids(kTag, u.prompt, hp.vocab_size) != ORVEL_STATUS_OK) {
            // The utterance's chunks have been encoded by now, but its rows are simply left
            // unused. It stays out of T_max and N_max, so it does not enlarge the prompt pass.
            u.included = false;
            continue;
        }
        u.T = static_cast<int32_t>(u.prompt.size());
        T_max = std::max(T_max, u.T);
        N_max = std::max(N_max, u.N);
    }
    // A built prompt has at least its control tokens, so a zero here means that no prompt
    // survived.
    if (T_max == 0) {
        for (const Utterance& u : utt)
            s.batch_results.push_back(lm_run::empty_result(u.too_long ? ORVEL_STATUS_AUDIO_TOO_LONG
                                                              : ORVEL_STATUS_INVALID_ARGUMENT));
        return ORVEL_STATUS_OK;
    }
    // One budget for all, taken from the longest prompt and the most audio rows. A short utterance
    // may therefore be given more or fewer tokens than in a run of its own: more because N_max is
    // larger, fewer when the longest prompt nears the context.
    const int32_t L = generation_budget(N_max, T_max, C);
    const int32_t n_kv = std::min(lm_run::cache_rows_for(static_cast<int64_t>(T_max) + L), C);

    t0 = ggml_time_us();
    std::vector<int32_t> first;
    st = prefill_all(s, *m, utt, T_max, std::max(N_max, 1), n_kv, first);
    if (st != ORVEL_STATUS_OK) return st;
    const int64_t prefill_us = ggml_time_us() - t0;

    causal_lm::StepBatchedState state;
    // Rows start inactive, and only included utterances are switched on below, so the step loop is
    // told to leave the others out.
    state.active.assign(B, 0);
    state.first_tokens = first;
    state.start_positions.assign(B, 0);
    std::vector<std::vector<int32_t>> tokens(B);
    for (size_t b = 0; b < B; ++b) {
        if (!utt[b].included) continue;
        state.active[b] = 1;
        // Generation continues at the utterance's own length, not at the padded one. With a prompt
        // of 50 tokens in a batch with T_max 100, the first generated token has position 50.
        state.start_positions[b] = utt[b].T;
        // The list begins with the token from the prompt pass, as in the single run.
        tokens[b].push_back(first[b]);
    }
    if (reset_compute_ctx(s, ctx_mib(32, graph::ctx_bytes(step_graph_nodes(hp)))) != ORVEL_STATUS_OK)
        return out_of_memory("step");
    // The graph and the loop are given the same row count and have to agree on it, because the
    // graph's shapes are fixed when it is built.
    const int32_t step_kv = lm_run::step_rows(T_max, L, 0, n_kv);
    const StepGraphBatched sg = build_step_graph_batched(s.compute_ctx, m->weights, hp, s.kv_batched, step_kv, n,
                                                         s.dec_flash);
    if (sg.graph == nullptr || sg.argmax == nullptr) return ORVEL_STATUS_GGUF_LOAD_ERROR;
    ggml_backend_sched_t sched = session_sched(s, *m, kTag);
    if (sched == nullptr) return ORVEL_STATUS_GGUF_LOAD_ERROR;
    st = lm_run::alloc_graph(sched, sg.graph, kTag, "step");
    if (st != ORVEL_STATUS_OK) return st;
    configure_sched_n_threads(sched, s.n_threads);
    causal_lm::StepLoopStats stats;
    std::vector<uint8_t> truncated;
    // The budget counts the first token, as the single run's does.
    st = causal_lm::run_batched_step_loop(&s, sched, sg.io(), n, step_kv, hp.eos_id, L, state, tokens, &stats,
                                          &truncated);
    if (st != ORVEL_STATUS_OK) return st;

    // At least one utterance is included at this point; the lower bound of 1 keeps the divisions
    // below valid in any case.
    const int64_t n_inc = std::max<int64_t>(1, std::count_if(utt.begin(), utt.end(), [](const Utterance& u) {
                                                return u.included;
                                            }));
    // One result for each input, in input order, so callers can match results to inputs by index.
    for (size_t b = 0; b < B; ++b) {
        const Utterance& u = utt[b];
        if (!u.included) {
            s.batch_results.push_back(lm_run::empty_result(u.too_long ? ORVEL_STATUS_AUDIO_TOO_LONG
                                                              : ORVEL_STATUS_INVALID_ARGUMENT));
            continue;
        }
        std::vector<int32_t>& toks = tokens[b];
        // The end token closes the stream and is not part of the text. A truncated list has none
        // and is decoded whole.
        if (!toks.empty() && toks.back() == hp.eos_id) toks.pop_back();
        orvel_session::ResultSet r;
        r.text = strip_ascii_space(m->tok.decode(toks.data(), static_cast<int32_t>(toks.size())));
        r.timestamp_kind = 0;
        r.has_result = true;
        orvel_session::SegmentEntry seg;
        seg.text = r.text;
        seg.t0_ms = 0;
        // Measured by this utterance's own sample count, not by its padded chunks.
        seg.t1_ms = lm_run::segment_end_ms(n_samples[b], hp.sample_rate);
        r.segments.push_back(std::move(seg));
        r.status = ORVEL_STATUS_OK;
        if (b < truncated.size() && truncated[b]) {
            // The session flag is set if any utterance was cut short, while the status belongs to
            // this result alone. The text found so far is kept.
            s.truncated = true;
            r.status = ORVEL_STATUS_OUTPUT_TRUNCATED;
        }
        // Phases ran for the batch as a whole, so each result gets an equal share and not its own
        // cost. With 3 included utterances, 90 ms of features are reported as 30 ms each, and the
        // shares add up to the batch time apart from rounding.
        r.mel_us = mel_us / n_inc;
        r.encode_us = enc_us / n_inc;
        r.decode_us = (prefill_us + stats.elapsed_us) / n_inc;
        s.batch_results.push_back(std::move(r));
    }
    return ORVEL_STATUS_OK;
}

} // namespace orvel::voxtral
