// Shared pieces of the Qwen3-ASR decoder and run tests: a loaded fixture with
// its session, speech-like audio, and decoders whose greedy path is chosen by
// hand (zero layer weights: each logit then depends on the fed token's
// embedding alone).
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "models/qwen3_asr/model.h"
#include "orvel.h"
#include "qwen3_asr_fixture.h"
#include "support/fixture_rig.h"
#include "support/gguf_writer.h"
#include "support/path_decoder.h"
#include "support/test_util.h"

namespace qwen3_asr_test {

using orvel::qwen3_asr::QwenAsrModel;
using orvel::qwen3_asr::QwenAsrSession;
using orvel::test::FixtureSpec;
using orvel::test::QwenAsrGeometry;

// The pieces the header tests decode, and a merge so the tokenizer encodes.
inline std::vector<std::string> header_pieces() {
    return {"<asr_text>", "language", "\xC4\xA0German", "\xC4\xA0Klingon", "Hallo", "\xC4\xA0" "E"};
}

inline QwenAsrGeometry hinted_geometry() {
    QwenAsrGeometry g;
    g.extra_pieces = header_pieces();
    g.merges = {"\xC4\xA0 E"};
    return g;
}

inline int32_t piece(const QwenAsrGeometry& g, const std::string& p) {
    return orvel::test::qwen3_asr_fixture_piece(p, g.extra_pieces);
}

struct Loaded : orvel::test::LoadedFixture {
    QwenAsrModel& qm() { return *static_cast<QwenAsrModel*>(model); }
    QwenAsrSession& qs() { return *static_cast<QwenAsrSession*>(session); }
};

// Writes and loads the spec on the CPU and opens a session.
inline orvel_status open_spec(Loaded& l, const FixtureSpec& spec, int32_t precision = ORVEL_PRECISION_AUTO,
                              int32_t n_ctx = 0, int32_t n_threads = 2) {
    return orvel::test::open_fixture(l, spec, precision, n_ctx, n_threads);
}

using orvel::test::speechlike;

inline orvel::test::PathDecoderLayout path_layout(const QwenAsrGeometry& g) {
    const int64_t vocab = static_cast<int64_t>(orvel::test::qwen3_asr_fixture_vocab(g.extra_pieces).size());
    return {g.hidden, vocab, g.dec_layers, g.dec_heads, g.head_dim, "dec.blocks."};
}

// Zero layer weights and an embedding whose tied head walks a path: with
// the output norm's gain +1 / -1 on two dimensions per edge, consecutive
// tokens of `path` share those dimensions (inner product 2 s^2 for edge k,
// s = k + 1) and every token's own product is zero, so each token is followed
// by its neighbour on the later, heavier edge. A path ending in a repeated
// pair (..., A, B, A) alternates A and B for ever.
inline void chain_decoder(FixtureSpec& f, const QwenAsrGeometry& g, const std::vector<int32_t>& path) {
    orvel::test::chain_decoder(f, path_layout(g), path);
}

// On top of chain_decoder: layer 0 averages over every visible row (zero Q
// and K) and carries the audio rows' share of them (every audio row is the
// same unit vector, the projector's bias) into a dimension only eos reads.
// The first step ends at once when more than half the prompt is audio; a
// shorter utterance walks the path.
inline void length_switch_decoder(FixtureSpec& f, const QwenAsrGeometry& g, const std::vector<int32_t>& path,
                                  int32_t eos) {
    orvel::test::length_switch_decoder(f, path_layout(g), "enc.proj2", path, eos);
}

inline orvel_status run_once(orvel_session* s, const std::vector<float>& a, const char* language = nullptr) {
    orvel_run_params rp;
    orvel_run_params_init(&rp);
    rp.language = language;
    return orvel_run(s, a.data(), static_cast<int32_t>(a.size()), &rp);
}

} // namespace qwen3_asr_test
