// Voxtral Realtime's offline run: the framed clip's log-mel features, the
// encoder once, the padding prompt through one prefill, then one step (or
// one verify block) per position, each fed the last token and its audio row.
#include "models/voxtral_realtime/run.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <unordered_map>

#include "core/debug.h"
#include "core/log.h"
#include "ggml-backend.h"
#include "layers/lm_run.h"
#include "layers/threads.h"
#include "models/voxtral_realtime/encoder.h"

namespace orvel::voxtral_realtime {

namespace {

// Takes one clip from raw samples to text, with all working data kept in the Session. run checks
// the arguments and stores the result; forward_buffer does the work between. Its order matters:
// encode fills s.audio_emb, compute_ada_scales and the key/value cache must be ready before
// prefill, and prefill supplies the first token that either decoder starts from. The decoders
// extend the token list and the cached rows position by position until the end token or the last
// audio row. A dump run then pushes the finished sequence through the decoder once more. The
// graphs are built in the one s.compute_ctx, so it is reset between phases.
constexpr const char* kTag = "voxtral_realtime run";
// The one status for failures inside the pipeline: no scheduler, a graph that could not be built,
// a failed computation, or counts that disagree with the model.
constexpr orvel_status kBad = ORVEL_STATUS_GGUF_LOAD_ERROR;


// Called before a phase builds its graph in s.compute_ctx. Whatever status reset_compute_ctx fails
// with, the caller sees out of memory.
orvel_status fresh_ctx(Session& s, int32_t mib) {
    if (reset_compute_ctx(s, mib) == ORVEL_STATUS_OK) return ORVEL_STATUS_OK;
    log_msg(ORVEL_LOG_LEVEL_ERROR, "voxtral_realtime: compute context allocation failed — out of memory.");
    return ORVEL_STATUS_OUT_OF_MEMORY;
}

// The scheduler used by prefill, the decoders and replay, sized for kPrefillNodes. The encoder
// asks for its own size because its node count depends on the clip. Null means failure, which
// forward_buffer turns into kBad.
ggml_backend_sched_t session_sched(Session& s, const Model& m) {
    if (s.sched_backends.ensure(m.backends, "voxtral_realtime") != ORVEL_STATUS_OK) return nullptr;
    return s.sched_backends.sched(kPrefillNodes);
}

// A vocabulary row standing in for a missing draft or replay token.
int32_t filler(const Model& m, int32_t preferred) {
    // Valid ids run from 0 to vocab_size - 1, so the test is strict: a preferred id of 32 needs a
    // vocabulary of at least 33 rows, otherwise the streaming pad id is used.
    return preferred < m.hparams.vocab_size ? preferred : m.specials.streaming_pad;
}

// The prompt is the start token followed by padding up to prompt_len(delay). That length must be
// at least 1, because the first element is written without a check.
std::vector<int32_t> prompt_ids(const Model& m, int32_t delay) {
    std::vector<int32_t> p(static_cast<size_t>(HParams::prompt_len(delay)), m.specials.streaming_pad);
    p[0] = m.specials.bos;
    return p;
}

// Mel-major [M][F] to frame-major [F][M].
std::vector<float> frame_major(const std::vector<float>& mel, int32_t M, int32_t F) {
    // Element (m, f) moves from m * F + f to f * M + m. With M = 2 and F = 3, the values 1 2 3 4 5
    // 6 become 1 4 2 5 3 6. The input must hold at least M * F floats.
    std::vector<float> out(static_cast<size_t>(M) * static_cast<size_t>(F));
    for (int32_t m = 0; m < M; ++m)
        for (int32_t f = 0; f < F; ++f)
            out[static_cast<size_t>(f) * M + m] = mel[static_cast<size_t>(m) * F + static_cast<size_t>(f)];
    return out;
}

// Reads s.mel and leaves T_out rows of dec_hidden floats in s.audio_emb. The output count, the
// embeddings and s.encode_us are written only after the computation succeeds, so an earlier error
// leaves them as they were.
orvel_status encode(Session& s, const Model& m, int32_t n_frames, bool dump, int32_t& T_out) {
    const HParams& hp = m.hparams;
    const int64_t t0 = ggml_time_us();
    if (s.sched_backends.ensure(m.backends, "voxtral_realtime") != ORVEL_STATUS_OK) return kBad;
    // The graph's nodes grow with the clip (its attention blocks).
    ggml_backend_sched_t sched = s.sched_backends.sched(std::max(kPrefillNodes, 2 * encoder_graph_nodes(hp, n_frames)));
    if (sched == nullptr) return kBad;
    // The context is sized from the frame count and must be reset before build_encoder_graph,
    // which creates its tensors in it.
    ORVEL_TRY(fresh_ctx(s, encoder_ctx_mib(hp, n_frames)));
    const EncoderGraph g = build_encoder_graph(s.compute_ctx, m.weights, hp, n_frames, s.enc_flash);
    if (g.graph == nullptr || g.out == nullptr) return kBad;
    ORVEL_TRY(lm_run::alloc_graph(sched, g.graph, kTag, "encoder"));
    const std::vector<float> fm = frame_major(s.mel, hp.num_mel_bins, n_frames);
    // The byte count comes from the tensor, not from the vector, so the graph must have been built
    // for the same n_frames and mel bin count as s.mel holds.
    ggml_backend_tensor_set(g.mel_in, fm.data(), 0, ggml_nbytes(g.mel_in));
    // Plain positions 0 to T_emb - 1, one for each embedded frame the graph expects.
    std::vector<int32_t> pos(static_cast<size_t>(g.T_emb));
    for (int32_t i = 0; i < g.T_emb; ++i) pos[static_cast<size_t>(i)] = i;
    ggml_backend_tensor_set(g.positions, pos.data(), 0, ggml_nbytes(g.positions));
    upload_attn_masks(g.masks, hp.enc_sliding_window);
    configure_sched_n_threads(sched, s.n_threads);
    if (ggml_backend_sched_graph_compute(sched, g.graph) != GGML_STATUS_SUCCESS) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: encoder compute failed", kTag);
        return kBad;
    }
    // Intermediate outputs are read here because their memory belongs to the scheduler and the
    // next graph allocated on it may reuse it.
    if (dump) {
        char name[64];
        for (size_t i = 0; i < g.block_outs.size(); ++i) {
            std::snprintf(name, sizeof name, "enc.block.%zu.out", i);
            debug::dump_tensor(name, g.block_outs[i], "enc.block");
        }
        debug::dump_tensor("enc.embedder.out", g.embedder_out, "enc");
        debug::dump_tensor("enc.out", g.enc_out, "enc");
        debug::dump_tensor("proj.out", g.proj_out, "proj");
    }
    T_out = g.T_out;
    // Sized to exactly T_out rows, which also drops the extra zero rows that decode_drafts may
    // have appended for an earlier clip.
    s.audio_emb.resize(static_cast<size_t>(g.T_out) * static_cast<size_t>(hp.dec_hidden));
    ggml_backend_tensor_get(g.out, s.audio_emb.data(), 0, s.audio_emb.size() * sizeof(float));
    s.encode_us = ggml_time_us() - t0;
    return ORVEL_STATUS_OK;
}

// Points at audio row i inside s.audio_emb, without a range check. Resizing that vector can
// invalidate the pointer, so fetch it after any resize, as the decoders do. The index is widened
// before multiplying so that long clips do not overflow 32 bits.
const float* audio_row(const Session& s, const Model& m, int64_t i) {
    return s.audio_emb.data() + static_cast<size_t>(i) * static_cast<size_t>(m.hparams.dec_hidden);
}

// The prompt pass: returns the first token through `first`.
orvel_status prefill(Session& s, const Model& m, ggml_backend_sched_t sched, const std::vector<int32_t>& prompt,
                     int32_t& first) {
    // The whole prompt goes through in one pass over positions 0 to P - 1. The token it yields
    // therefore belongs at position P, which is where both decoders begin.
    const int32_t P = static_cast<int32_t>(prompt.size());
    ORVEL_TRY(fresh_ctx(s, 64));
    // The last argument is false here; replay passes true and then reads the logits of chosen
    // positions from the result.
    const PrefillGraph g =
        build_prefill_graph(s.compute_ctx, m.weights, m.hparams, s.kv, s.ada_scales, P, s.dec_flash, false);
    if (g.graph == nullptr || g.logits == nullptr) return kBad;
    ORVEL_TRY(lm_run::alloc_graph(sched, g.graph, kTag, "prefill"));
    ggml_backend_tensor_set(g.input_ids, prompt.data(), 0, ggml_nbytes(g.input_ids));
    // Copies the audio rows that go with the prompt, starting at row 0. forward_buffer has already
    // refused clips with P >= T_out, so these rows exist.
    ggml_backend_tensor_set(g.audio_in, audio_row(s, m, 0), 0, ggml_nbytes(g.audio_in));
    lm_run::set_prompt_inputs(g.positions, g.attn_mask, P);
    ORVEL_TRY(lm_run::compute_graph(sched, g.graph, s.n_threads, kTag, "prefill"));
    first = lm_run::first_token(g.logits, m.hparams.vocab_size);
    return ORVEL_STATUS_OK;
}

// One graph is built and allocated once, then run for each position with new inputs. The caller
// must have reset the compute context, run prefill on the same cache, and put the first token in
// gen, since gen.back() needs an element. Tokens are appended to gen; the end token is not.
orvel_status decode_greedy(Session& s, const Model& m, ggml_backend_sched_t sched, int32_t P, int32_t T_out,
                           std::vector<int32_t>& gen, DecodeStats& stats) {
    const HParams& hp = m.hparams;
    const int32_t eos = m.specials.eos;
    const StepGraph g = build_step_graph(s.compute_ctx, m.weights, hp, s.kv, s.ada_scales, T_out, s.dec_flash);
    if (g.graph == nullptr) return kBad;
    ORVEL_TRY(lm_run::alloc_graph(sched, g.graph, kTag, "step"));
    const ggml_fp16_t zero = ggml_fp32_to_fp16(0.0f);
    // One mask entry per audio position. All start at minus infinity, which hides them from
    // attention, and the P prompt positions are opened at once because prefill has already filled
    // them.
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(T_out), ggml_fp32_to_fp16(-INFINITY));
    std::fill_n(mask.begin(), P, zero);
    int32_t last = gen.back();
    // Step i feeds the token at position i and predicts the one at i + 1. With P = 40 and T_out =
    // 100 there are at most 60 steps, so gen ends with at most 61 tokens, counting the one from
    // prefill.
    for (int32_t i = P; last != eos && i < T_out; ++i) {
        if (lm_run::poll_abort(s)) return ORVEL_STATUS_ABORTED;
        // The cache index input is 64-bit while the position input is 32-bit, so the same number
        // is needed in two widths.
        const int64_t row = i;
        // Position i is opened before its own step, and earlier ones stay open, so the mask only
        // ever grows.
        mask[static_cast<size_t>(i)] = zero;
        ggml_backend_tensor_set(g.input_id, &last, 0, sizeof last);
        ggml_backend_tensor_set(g.audio_in, audio_row(s, m, i), 0, ggml_nbytes(g.audio_in));
        ggml_backend_tensor_set(g.position, &i, 0, sizeof i);
        ggml_backend_tensor_set(g.kv_idx, &row, 0, sizeof row);
        ggml_backend_tensor_set(g.mask, mask.data(), 0, ggml_nbytes(g.mask));
        configure_sched_n_threads(sched, s.n_threads);
        if (ggml_backend_sched_graph_compute(sched, g.graph) != GGML_STATUS_SUCCESS) {
            log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: step compute failed", kTag);
            return kBad;
        }
        ++stats.computations;
        // The graph does the argmax itself, so a single id is copied back instead of a whole row
        // of logits.
        ggml_backend_tensor_get(g.argmax, &last, 0, sizeof last);
        if (last != eos) gen.push_back(last);
    }
    return ORVEL_STATUS_OK;
}

// Drafts come from the history: the tokens that followed the last token's
// previous occurrence. The model keeps as many of them as it would have
// produced itself, so the decoded tokens are the greedy ones.
orvel_status decode_drafts(Session& s, const Model& m, ggml_backend_sched_t sched, const std::vector<int32_t>& prompt,
                           int32_t T_out, int32_t k, std::vector<int32_t>& gen, DecodeStats& stats) {
    const HParams& hp = m.hparams;
    const int32_t eos = m.specials.eos, P = static_cast<int32_t>(prompt.size()), h = hp.dec_hidden;
    // A block starting at the last position, T_out - 1, still reads k further audio rows. The
    // appended zero rows keep that read inside the vector; the T_out real rows are preserved.
    s.audio_emb.resize(static_cast<size_t>(T_out + k) * static_cast<size_t>(h), 0.0f);
    const VerifyGraph g =
        build_verify_graph(s.compute_ctx, m.weights, hp, s.kv, s.ada_scales, k + 1, T_out, s.dec_flash);
    if (g.graph == nullptr) return kBad;
    ORVEL_TRY(lm_run::alloc_graph(sched, g.graph, kTag, "verify"));

    // Holds the sequence by position: the prompt at 0 to P - 1 and the first generated token at P.
    // Its last index equals cur at the top of each round, which is why cur can be recomputed from
    // its size.
    std::vector<int32_t> history(prompt);
    history.push_back(gen.back());
    std::unordered_map<int32_t, int32_t> seen;
    for (int32_t p = 0; p < P; ++p) seen[prompt[static_cast<size_t>(p)]] = p;
    const int32_t fill = filler(m, kDraftFiller);
    const ggml_fp16_t zero = ggml_fp32_to_fp16(0.0f), ninf = ggml_fp32_to_fp16(-INFINITY);
    // A block is the last known token plus k drafts, so k = 4 gives 5 rows. The graph has this
    // fixed size, and missing drafts are filled in rather than the block being shortened.
    const size_t R = static_cast<size_t>(k) + 1;
    std::vector<int32_t> ids(R), pos(R), pred(R);
    std::vector<int64_t> rows(R);
    std::vector<ggml_fp16_t> mask(R * static_cast<size_t>(T_out));
    int32_t cur = P, last = gen.back();
    while (last != eos && cur < T_out) {
        if (lm_run::poll_abort(s)) return ORVEL_STATUS_ABORTED;
        const auto it = seen.find(last);
        const int64_t b = it != seen.end() ? it->second : -1;
        ids[0] = last;
        for (int32_t j = 0; j < k; ++j) {
            const int64_t at = b + 1 + j;
            // With no entry for the token, or once the index passes the end of the history, the
            // filler is used. It is checked like any other draft, so it is accepted when the model
            // predicts that same id.
            ids[static_cast<size_t>(j) + 1] =
                b >= 0 && at < static_cast<int64_t>(history.size()) ? history[static_cast<size_t>(at)] : fill;
        }
        for (size_t r = 0; r < R; ++r) {
            pos[r] = cur + static_cast<int32_t>(r);
            rows[r] = pos[r];
            // Row r sees positions up to its own, which hides the later drafts from it. Near the
            // end a row's position can pass the mask's width, so it is clamped: with T_out = 100,
            // cur = 98 and r = 3, position 101 opens columns 0 to 99.
            const int32_t open = std::min(pos[r], T_out - 1);
            ggml_fp16_t* row = mask.data() + r * static_cast<size_t>(T_out);
            std::fill_n(row, T_out, ninf);
            std::fill_n(row, open + 1, zero);
        }
        ggml_backend_tensor_set(g.input_ids, ids.data(), 0, ggml_nbytes(g.input_ids));
        ggml_backend_tensor_set(g.audio_in, audio_row(s, m, cur), 0, ggml_nbytes(g.audio_in));
        ggml_backend_tensor_set(g.positions, pos.data(), 0, ggml_nbytes(g.positions));
        ggml_backend_tensor_set(g.kv_idx, rows.data(), 0, ggml_nbytes(g.kv_idx));
        ggml_backend_tensor_set(g.mask, mask.data(), 0, ggml_nbytes(g.mask));
        configure_sched_n_threads(sched, s.n_threads);
        if (ggml_backend_sched_graph_compute(sched, g.graph) != GGML_STATUS_SUCCESS) {
            log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: verify compute failed", kTag);
            return kBad;
        }
        ++stats.computations;
        ggml_backend_tensor_get(g.argmax, pred.data(), 0, ggml_nbytes(g.argmax));

        // pred[a] is the model's choice after ids[a], so it is compared with the next input, ids[a
        // + 1]. The first mismatch ends the run, because later rows were computed from a token the
        // model did not choose.
        int32_t a = 0;
        while (a < k && pred[static_cast<size_t>(a)] == ids[static_cast<size_t>(a) + 1]) {
            ++a;
            // Stops acceptance at the end of the audio. With cur = 98 and T_out = 100, a = 1 is
            // allowed but a = 2 is taken back, leaving two tokens for positions 99 and 100. Greedy
            // decoding ends at the same point.
            if (cur + a + 1 > T_out) {
                --a;
                break;
            }
        }
        int32_t committed = 0;
        bool ended = false;
        // Row a is included: its input was confirmed, so its prediction is valid even though it
        // matched no draft. Each computation thus gives at least one token unless the model ends
        // the text.
        for (int32_t r = 0; r <= a; ++r) {
            const int32_t at = cur + 1 + r;
            if (at > T_out) break;
            const int32_t t = pred[static_cast<size_t>(r)];
            if (t == eos) {
                ended = true;
                break;
            }
            history.push_back(t);
            gen.push_back(t);
            seen[t] = at;
            ++committed;
        }
        // A computation yields one token without any draft, so only the surplus is counted. Three
        // tokens committed add 2.
        stats.accepted += std::max(0, committed - 1);
        seen[last] = cur;
        if (ended) break;
        if (committed == 0) {
            log_msg(ORVEL_LOG_LEVEL_INFO,
                    "voxtral_realtime spec: no commit at cur_pos=%d (n_audio=%d, predicted[0]=%d) — breaking", cur,
                    T_out, pred[0]);
            break;
        }
        last = history.back();
        // Moves to the newest token's position. Cache rows written for rejected drafts begin
        // exactly here, and the next block overwrites them: after a = 1 with k = 4, rows cur + 2
        // to cur + 4 are stale and the new block starts at cur + 2.
        cur = static_cast<int32_t>(history.size()) - 1;
    }
    return ORVEL_STATUS_OK;
}

// Teacher-forced replay of the decoded sequence for the dumps.
orvel_status replay(Session& s, const Model& m, ggml_backend_sched_t sched, const std::vector<int32_t>& prompt,
                    const std::vector<int32_t>& gen, int32_t T_out) {
    const HParams& hp = m.hparams;
    const int32_t P = static_cast<int32_t>(prompt.size()), V = hp.vocab_size;
    // A replay_fill_id of 0 or more in the model's parameters wins; a negative value falls back to
    // the built-in filler.
    const int32_t fill = hp.replay_fill_id >= 0 ? hp.replay_fill_id : filler(m, kReplayFiller);
    std::vector<int32_t> ids(prompt);
    ids.insert(ids.end(), gen.begin(), gen.end());
    // Brings the sequence to exactly T_out inputs. A shorter one is padded. One that ran to the
    // end of the audio has T_out + 1 tokens, and its last token, which was never fed to the
    // decoder, is cut.
    ids.resize(static_cast<size_t>(T_out), fill);
    ORVEL_TRY(fresh_ctx(s, 256));
    lm_run::CacheShape shape{hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_n_layers, lm_run::cache_type(s.precision)};
    ORVEL_TRY(lm_run::ensure_cache(s.kv, m.backends.primary, s.kv.n_ctx, shape, kTag));
    // Builds the prompt graph with T_out as its length, so the whole sequence runs in one pass and
    // logits can be read at positions inside it.
    const PrefillGraph g =
        build_prefill_graph(s.compute_ctx, m.weights, hp, s.kv, s.ada_scales, T_out, s.dec_flash, true);
    if (g.graph == nullptr) return kBad;
    ORVEL_TRY(lm_run::alloc_graph(sched, g.graph, kTag, "tail-forward"));
    ggml_backend_tensor_set(g.input_ids, ids.data(), 0, ggml_nbytes(g.input_ids));
    ggml_backend_tensor_set(g.audio_in, audio_row(s, m, 0), 0, ggml_nbytes(g.audio_in));
    lm_run::set_prompt_inputs(g.positions, g.attn_mask, T_out);
    configure_sched_n_threads(sched, s.n_threads);
    if (ggml_backend_sched_graph_compute(sched, g.graph) != GGML_STATUS_SUCCESS) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: teacher-forced dump compute failed", kTag);
        return kBad;
    }
    // Tensors that the graph did not provide are skipped, and the others are dumped under their
    // own names.
    for (ggml_tensor* t : {g.tok_emb, g.audio_injected, g.block_first, g.block_mid, g.block_last, g.out_before_head})
        if (t != nullptr) debug::dump_tensor(ggml_get_name(t), t, "dec");
    s.dump_logits_a.resize(static_cast<size_t>(V));
    // Row P - 1 is the last prompt position, whose logits choose the first generated token. The
    // offset is in bytes: rows times V floats.
    ggml_backend_tensor_get(g.logits, s.dump_logits_a.data(), static_cast<size_t>(P - 1) * V * sizeof(float),
                            static_cast<size_t>(V) * sizeof(float));
    const int64_t shape1[1] = {V};
    debug::dump_host_f32("dec.logits_raw", s.dump_logits_a.data(), V, shape1, 1, "dec");
    // Row P + 7 predicts the generated token with index 8, counting from 0 at row P - 1. Short
    // clips lack that row, so no second dump is written and dump_logits_b keeps its old contents.
    if (P + 7 < T_out) {
        s.dump_logits_b.resize(static_cast<size_t>(V));
        ggml_backend_tensor_get(g.logits, s.dump_logits_b.data(), static_cast<size_t>(P + 7) * V * sizeof(float),
                                static_cast<size_t>(V) * sizeof(float));
        debug::dump_host_f32("dec.logits_raw.gen8", s.dump_logits_b.data(), V, shape1, 1, "dec");
    }
    return ORVEL_STATUS_OK;
}

// Matches six ASCII characters only and ignores the locale. Bytes of multi-byte UTF-8 characters
// never match, so trimming cannot split one.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

} // namespace

// Pure arithmetic, done before any audio is touched. An unusable token size, a negative length or
// a missing frontend returns early with total and T_out at 0.
Framing frame_clip(const Model& m, int64_t n_samples, int32_t delay) {
    Framing f;
    f.spt = m.hparams.samples_per_token();
    if (f.spt < 1 || n_samples < 0 || m.frontend == nullptr) return f;
    // Rounds up to whole tokens. If spt were 1280, 3000 samples would take 3 tokens; with a delay
    // of 6 the buffer would hold 32 + 3 + 6 + 11 = 52 tokens, or 66560 samples, with the clip
    // starting at 40960.
    f.n_tok = (n_samples + f.spt - 1) / f.spt;
    f.offset = static_cast<int64_t>(kLeftPadTokens) * f.spt;
    f.total = f.spt * (f.n_tok + kLeftPadTokens + delay + kTrailingTokens);
    f.n_frames = m.frontend->n_frames_for(static_cast<uint64_t>(f.total));
    // Predicts the encoder's output length, which forward_buffer later compares with the real one.
    // With 416 frames and a downsample factor of 4, (414 / 2 + 1) / 4 = 52. The guard matters
    // because integer division rounds toward zero, and a single frame would otherwise count as one
    // embedding.
    f.T_out = f.n_frames >= 2 ? ((f.n_frames - 2) / 2 + 1) / m.hparams.downsample_factor : 0;
    return f;
}

// Starts from silence and copies the clip in at f.offset. A clip that does not fit the framing is
// left out, so f must come from frame_clip with the same n_samples.
std::vector<float> framed_samples(const Framing& f, const float* samples, int64_t n_samples) {
    std::vector<float> buf(static_cast<size_t>(f.total), 0.0f);
    if (n_samples > 0 && f.offset + n_samples <= f.total)
        std::memcpy(buf.data() + f.offset, samples, static_cast<size_t>(n_samples) * sizeof(float));
    return buf;
}

// Null parameters, or a struct_size below 60, give 1 without reading n_draft. Otherwise 0 stays 0
// and the rest is clamped: -3 becomes 1, 5 stays 5, 20 becomes 8.
int32_t resolve_n_draft(const orvel_run_params* params) {
    if (params == nullptr || params->struct_size < 60) return 1;
    const int32_t v = params->n_draft;
    return v == 0 ? 0 : std::min(std::max(v, 1), kMaxDraft);
}

std::string detok_generated(const Model& m, const std::vector<int32_t>& tokens) {
    std::vector<int32_t> kept;
    kept.reserve(tokens.size());
    for (int32_t t : tokens)
        if (!m.tok.is_control(t)) kept.push_back(t);
    std::string text = m.tok.decode(kept.data(), static_cast<int>(kept.size()));
    size_t b = 0, e = text.size();
    while (b < e && is_space(text[b])) ++b;
    while (e > b && is_space(text[e - 1])) --e;
    // For text made only of white space, b meets e and the result is an empty string.
    return text.substr(b, e - b);
}

// Expects n_draft in the range resolve_n_draft returns. On any error text, tokens and stats_out
// stay untouched, though buffers and timings in the session may already have changed.
orvel_status forward_buffer(Session& s, const Model& m, const float* samples, int n_samples, int32_t delay,
                            bool dump, int32_t n_draft, std::string& text, std::vector<int32_t>* tokens,
                            DecodeStats* stats_out) {
    if (m.frontend == nullptr) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "voxtral_realtime run: model has no MelFrontend");
        return ORVEL_STATUS_INVALID_ARGUMENT;
    }
    const HParams& hp = m.hparams;
    const Framing f = frame_clip(m, n_samples, delay);
    // Refused before the mel: the token count follows from the frame count.
    if (f.T_out >= hp.dec_max_position_embeddings) {
        log_msg(ORVEL_LOG_LEVEL_ERROR,
                "voxtral_realtime run: clip needs %lld positions > model max %d (dec_max_position, ~2.9 h). See "
                "orvel_capabilities.max_audio_ms.",
                static_cast<long long>(f.T_out + 1), hp.dec_max_position_embeddings);
        return ORVEL_STATUS_AUDIO_TOO_LONG;
    }
    const int64_t t_mel = ggml_time_us();
    {
        // The framed copy lives only in this block, so its memory is released before decoding
        // starts.
        const std::vector<float> buf = framed_samples(f, samples, n_samples);
        int32_t n_mels = 0, n_frames = 0;
        const int32_t st = m.frontend->compute(buf.data(), buf.size(), s.mel, n_mels, n_frames, s.n_threads);
        if (st != ORVEL_STATUS_OK) {
            log_msg(ORVEL_LOG_LEVEL_ERROR, "voxtral_realtime run: mel compute failed (%s)",
                    orvel_status_string(static_cast<orvel_status>(st)));
            return static_cast<orvel_status>(st);
        }
        if (n_mels != hp.num_mel_bins) {
            log_msg(ORVEL_LOG_LEVEL_ERROR, "voxtral_realtime run: mel bins %d != %d", n_mels, hp.num_mel_bins);
            return kBad;
        }
        s.mel_us = ggml_time_us() - t_mel;
        if (dump) {
            const int64_t shape[2] = {n_mels, n_frames};
            debug::dump_host_f32("enc.mel.in", s.mel.data(), static_cast<int64_t>(s.mel.size()), shape, 2,
                                 "frontend.mel");
        }
        int32_t T_out = 0;
        ORVEL_TRY(encode(s, m, n_frames, dump, T_out));
        // Everything after this trusts the count predicted from the framing, so a different count
        // from the encoder stops the run before any audio row is read.
        if (T_out != f.T_out) {
            log_msg(ORVEL_LOG_LEVEL_ERROR, "voxtral_realtime run: %d audio tokens, %lld expected", T_out,
                    static_cast<long long>(f.T_out));
            return kBad;
        }
    }
    const int32_t T_out = static_cast<int32_t>(f.T_out);
    // Must come before the decoder graphs, which take s.ada_scales as an input when they are
    // built.
    ORVEL_TRY(compute_ada_scales(s, m, delay));
    const std::vector<int32_t> prompt = prompt_ids(m, delay);
    const int32_t P = static_cast<int32_t>(prompt.size());
    // Decoding needs at least one audio position after the prompt, so equality is refused too.
    if (P >= T_out) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "voxtral_realtime run: prompt %d >= n_audio %d (clip too short)", P, T_out);
        return ORVEL_STATUS_INVALID_ARGUMENT;
    }
    // The verify block writes rows up to cur + n_draft.
    const int64_t need = static_cast<int64_t>(T_out) + n_draft + 1;
    // Starts from the present capacity, so the cache never shrinks between runs, and grows by
    // doubling. From 1024 rows, T_out = 1500 with one draft needs 1502 and gets 2048.
    int64_t rows = std::max<int64_t>(s.kv.n_ctx, k_initial_kv_ctx);
    while (rows < need) rows *= 2;
    const lm_run::CacheShape shape{hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_n_layers,
                                   lm_run::cache_type(s.precision)};
    ORVEL_TRY(lm_run::ensure_cache(s.kv, m.backends.primary, static_cast<int32_t>(rows), shape, kTag));

    const int64_t t_dec = ggml_time_us();
    ggml_backend_sched_t sched = session_sched(s, m);
    if (sched == nullptr) return kBad;
    std::vector<int32_t> gen;
    int32_t first = 0;
    ORVEL_TRY(prefill(s, m, sched, prompt, first));
    DecodeStats stats;
    // If the model ends at once, gen stays empty and both decoders are skipped; they read
    // gen.back() and need that first token.
    if (first != m.specials.eos) {
        gen.push_back(first);
        ORVEL_TRY(fresh_ctx(s, 128));
        if (n_draft == 0) {
            ORVEL_TRY(decode_greedy(s, m, sched, P, T_out, gen, stats));
        } else {
            ORVEL_TRY(decode_drafts(s, m, sched, prompt, T_out, n_draft, gen, stats));
        }
    }
    s.decode_us = ggml_time_us() - t_dec;
    // Runs after decode_us is taken, so the extra pass does not count as decoding time.
    if (dump) ORVEL_TRY(replay(s, m, sched, prompt, gen, T_out));
    text = detok_generated(m, gen);
    if (tokens != nullptr) *tokens = gen;
    if (stats_out != nullptr) *stats_out = stats;
    return ORVEL_STATUS_OK;
}

// Accepts a single non-empty clip and always uses the model's default delay. The session's text
// and segments are written only after the pipeline succeeds.
orvel_status run(orvel_session* session, const float* samples, int n_samples, const orvel_run_params* params) {
    if (session == nullptr || samples == nullptr || n_samples <= 0) return ORVEL_STATUS_INVALID_ARGUMENT;
    auto& s = *static_cast<Session*>(session);
    const auto& m = *static_cast<const Model*>(s.model);
    if (m.backends.primary == nullptr) return ORVEL_STATUS_INVALID_ARGUMENT;
    if (lm_run::poll_abort(s)) return ORVEL_STATUS_ABORTED;
    debug::init();
    const bool dump = debug::enabled();
    std::string text;
    ORVEL_TRY(forward_buffer(s, m, samples, n_samples, m.hparams.default_num_delay_tokens, dump,
                             resolve_n_draft(params), text));
    s.text = text;
    s.timestamp_kind = 0;
    s.has_result = true;
    orvel_session::SegmentEntry seg;
    seg.text = text;
    seg.t0_ms = 0;
    // The one segment spans the caller's own samples; the silence added by the framing is not part
    // of its end time.
    seg.t1_ms = lm_run::segment_end_ms(n_samples, m.hparams.sample_rate);
    s.segments.push_back(seg);
    return ORVEL_STATUS_OK;
}

} // namespace orvel::voxtral_realtime
