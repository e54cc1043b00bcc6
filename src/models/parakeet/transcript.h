// Parakeet's offline run and the step every run shares: the encoder inputs
// filled on the host (language one-hot, relative positions, chunked mask),
// and decoded tokens turned into the session's tokens, words, segment and text.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "layers/conformer.h"
#include "models/parakeet/decoder.h"
#include "models/parakeet/hparams.h"
#include "orvel.h"
#include "text/tokenizer.h"

struct orvel_session;

namespace orvel::parakeet {

class ParakeetModel;
class ParakeetSession;

// Descriptor entry point: one utterance of 16 kHz samples into the result.
orvel_status run(orvel_session* session, const float* samples, int n_samples, const orvel_run_params* params);

orvel_status run_one_shot_inner(ParakeetSession& s, const ParakeetModel& m, const float* samples, int32_t n,
                                const orvel_run_params& params);

// The prompt index for a language (null or empty: the automatic one); −1
// when there is none.
int32_t resolve_prompt_id(const ParakeetHParams& hp, const char* language);

// out = n_batch × n_frames × n_prompts, [item][frame][prompt], one-hot per
// item (items past the list reuse ids[0]); false for an empty list or an id
// outside [0, n_prompts), items before it filled.
bool fill_prompt_one_hot(std::vector<float>& out, int32_t n_prompts, int32_t n_frames, int32_t n_batch,
                         const std::vector<int32_t>& ids);

// Centre row of the relative-position table with `n_pos` rows.
int64_t pos_table_centre(const ParakeetHParams& hp, int64_t n_pos);

using conformer::fill_pos_table;

// Additive chunked-attention mask [T queries][T keys]: 0 allowed, −inf masked.
void fill_chunked_mask(std::vector<float>& mask, int64_t T, int32_t att_left, int32_t att_right);

// Encoder frame length in milliseconds.
double encoder_frame_ms(const ParakeetHParams& hp);

bool is_strippable_special(const orvel::Tokenizer& tok, int32_t id);
void normalize_transcript_whitespace(std::string& s);

// Fills the session's result from decoded tokens (the tokens, words, segment
// and text steps of decode_and_populate). Returns 0.
orvel_status populate_result(orvel_session& s, const orvel::Tokenizer& tok, const std::vector<TdtToken>& decoded,
                             double frame_ms, int32_t max_timestamp_kind, const orvel_run_params& params);

// The three steps of decode_and_populate, for callers that decode several
// utterances at once: the decoder-input dump (named after `dump_name`, or
// "dec.enc_out", with ".b<item>" for item >= 0), the head's greedy decoding
// (touches nothing but `decoded`, so utterances may decode on several
// threads), and the result filled from the decoded tokens.
void dump_decoder_input(const float* enc, int32_t n_frames, int32_t d_model, int32_t item, const char* dump_name);
orvel_status decode_tokens(const ParakeetModel& m, const float* enc, int32_t n_frames, int32_t d_model,
                           int32_t n_threads, std::vector<TdtToken>& decoded);
orvel_status populate_decoded(ParakeetSession& s, const ParakeetModel& m, const orvel_run_params& params,
                              const std::vector<TdtToken>& decoded);

// Decodes one utterance's encoder output (frame-major n_frames × d_model) with
// the model's head and fills the session's result. item < 0: a single run.
orvel_status decode_and_populate(ParakeetSession& s, const ParakeetModel& m, const orvel_run_params& params,
                                 const float* enc, int32_t n_frames, int32_t d_model, int32_t item,
                                 const char* dump_name);

} // namespace orvel::parakeet
