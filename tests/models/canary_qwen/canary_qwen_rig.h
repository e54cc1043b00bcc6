// Shared pieces of the Canary-Qwen tests: a loaded fixture with its session
// and speech-like audio.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "canary_qwen_fixture.h"
#include "models/canary_qwen/model.h"
#include "orvel.h"
#include "support/fixture_rig.h"
#include "support/gguf_writer.h"
#include "support/path_decoder.h"
#include "support/test_util.h"

namespace canary_qwen_test {

using orvel::canary_qwen::CanaryQwenModel;
using orvel::canary_qwen::CanaryQwenSession;
using orvel::test::CanaryQwenGeometry;
using orvel::test::FixtureSpec;

struct Loaded : orvel::test::LoadedFixture {
    CanaryQwenModel& qm() { return *static_cast<CanaryQwenModel*>(model); }
    CanaryQwenSession& qs() { return *static_cast<CanaryQwenSession*>(session); }
};

// Writes and loads the spec on the CPU; opens a session unless no_session.
inline orvel_status open_spec(Loaded& l, const FixtureSpec& spec, int32_t precision = ORVEL_PRECISION_AUTO,
                              int32_t n_ctx = 0, bool no_session = false) {
    return orvel::test::open_fixture(l, spec, precision, n_ctx, 2, !no_session);
}

using orvel::test::speechlike;

inline orvel_status run_once(orvel_session* s, const std::vector<float>& a) {
    return orvel_run(s, a.data(), static_cast<int32_t>(a.size()), nullptr);
}

} // namespace canary_qwen_test

namespace canary_qwen_test {

// The prompt's last token (the "\n" after "assistant"): the first step's
// input whatever the audio.
constexpr int32_t kNewline = 0x0A;

inline orvel::test::PathDecoderLayout path_layout(const CanaryQwenGeometry& g) {
    const int64_t vocab = static_cast<int64_t>(orvel::test::canary_qwen_fixture_vocab().size());
    return {g.hidden, vocab, g.dec_layers, g.dec_heads, g.head_dim, "dec.blocks."};
}

// Zero layer weights and an embedding whose tied head walks a path: with
// the output norm's gain +1 / -1 on two dimensions per edge, consecutive
// tokens of `path` share those dimensions (inner product 2 s^2 for edge k,
// s = k + 1) and every token's own product is zero, so each token is followed
// by its neighbour on the later, heavier edge. A path ending in a repeated
// pair (..., A, B, A) alternates A and B for ever.
inline void chain_decoder(FixtureSpec& f, const CanaryQwenGeometry& g, const std::vector<int32_t>& path) {
    orvel::test::chain_decoder(f, path_layout(g), path);
}

// On top of chain_decoder: layer 0 averages over every visible row (zero Q
// and K) and carries the audio rows' share of them (every audio row is the
// same unit vector, the projection's bias) into a dimension only eos reads.
// The first step ends at once when more than half the prompt is audio; a
// shorter utterance walks the path.
inline void length_switch_decoder(FixtureSpec& f, const CanaryQwenGeometry& g, const std::vector<int32_t>& path,
                                  int32_t eos) {
    orvel::test::length_switch_decoder(f, path_layout(g), "enc.proj", path, eos);
}

inline int32_t eos_id() { return orvel::test::canary_qwen_fixture_piece("<|endoftext|>"); }

} // namespace canary_qwen_test
