// Cohere ASR's hyper-parameters: the encoder and decoder geometry, the head
// and the front-end, read from the file's metadata and checked once, here.
// The record is Canary's geometry (the same builders read it) with the few
// fields only this family has.
#pragma once

#include <cstdint>

#include "models/canary/hparams.h"
#include "orvel.h"

struct gguf_context;

namespace orvel::cohere {

// Of the shared geometry, dec_d_model is the decoder's hidden_size, dec_d_ff
// its inner_size and max_position its max_seq_len; vocab_size is the
// tokenizer's token count (set by the load); the projection is always there.
struct CohereHParams : canary::EncDecHParams {
    int32_t decoder_start_token_id = -1; // read and kept; the prompt does not use it
    bool head_tied_weights = true;       // read and kept; the head is always the token embedding
};

// 1 for a null context; 4 after one logged message for bad or hostile data.
orvel_status read_cohere_hparams(const gguf_context* ctx, CohereHParams& hp);

// Longest input in milliseconds the encoder's position limit allows.
int64_t cohere_max_audio_ms(const CohereHParams& hp);

constexpr const char* kDefaultVariant = "cohere-asr";

} // namespace orvel::cohere
