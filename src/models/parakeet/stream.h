// Parakeet's live streams: the descriptor's stream entry points, the two
// geometry resolvers, the buffered window with its attention mask, and the
// rebuild of the session's result from the tokens streamed so far.
#pragma once

#include <cstdint>

#include "orvel.h"

struct orvel_session;
struct orvel_model;

namespace orvel::parakeet {

class ParakeetModel;
class ParakeetSession;

// Descriptor entry points.
orvel_status stream_validate(const orvel_session* session, const orvel_run_params* run_params,
                             const orvel_stream_params* stream_params);
orvel_status stream_begin(orvel_session* session, const orvel_run_params* run_params,
                          const orvel_stream_params* stream_params);
orvel_status stream_feed(orvel_session* session, const float* samples, int n_samples, orvel_stream_update* update);
orvel_status stream_finalize(orvel_session* session, orvel_stream_update* update);
void stream_reset(orvel_session* session);
bool accepts_ext_kind(const orvel_model* model, orvel_ext_slot slot, uint32_t kind);

// Left context, chunk and right look-ahead of a buffered window in encoder
// frames, from the "PKBS" record (or the model's defaults); 1 with a message
// for a value the model's menus do not hold.
orvel_status resolve_buffered_stream_geom(const ParakeetModel* m, const orvel_stream_params* sp, int* L, int* C,
                                          int* R);
// Left and right attention context of the cache-aware encoder from the
// "PKST" record (or the model's defaults).
orvel_status resolve_cache_aware_stream_geom(const ParakeetModel* m, const orvel_stream_params* sp, int* left,
                                             int* right);

void reset_streaming_decoder_state(ParakeetSession* s, const ParakeetModel* m);
// The session's tokens and text from every token streamed so far; words and
// segments stay empty while streaming.
void rebuild_streaming_result_text(ParakeetSession* s, const ParakeetModel* m);

// T × T additive mask, row = query frame: 0 where a valid frame may attend
// (its own chunk of C, L frames before it, R after it), −inf elsewhere.
void compute_chunked_limited_with_rc_mask(float* mask, int T, int L, int C, int R, int n_valid);

// Consumes b more samples of the stream and encodes and decodes one window;
// final: decode everything the window holds past its left context.
orvel_status emit_buffered_chunk(ParakeetSession* s, ParakeetModel* m, int64_t b, bool final);

// Cache-aware streaming, built with its streaming encoder. Each is called by
// the entry points above after the shared work is done:
// - begin: after the geometry is resolved into s->left_context and
//   s->right_context and the PCM buffer, tokens, run parameters and decoder
//   state are reset; allocates or clears the caches and computes the schedule.
// - feed: after the samples are appended; runs every whole chunk, polling the
//   abort callback, and keeps s->stream_processed_us current.
// - finalize: encodes and decodes the last partial chunk.
// Until that encoder exists each returns ORVEL_STATUS_NOT_IMPLEMENTED.
orvel_status cache_aware_stream_begin(ParakeetSession* s, ParakeetModel* m);
orvel_status cache_aware_stream_feed(ParakeetSession* s, ParakeetModel* m);
orvel_status cache_aware_stream_finalize(ParakeetSession* s, ParakeetModel* m);

} // namespace orvel::parakeet
