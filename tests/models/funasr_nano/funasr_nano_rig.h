// Shared pieces of the Fun-ASR-Nano run tests: a loaded fixture with its
// session, speech-like audio, and decoders whose greedy path is chosen by
// hand (zero layer outputs: each logit then depends on the fed token's
// embedding alone).
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "funasr_nano_fixture.h"
#include "models/funasr_nano/model.h"
#include "orvel.h"
#include "support/fixture_rig.h"
#include "support/gguf_writer.h"
#include "support/path_decoder.h"
#include "support/test_util.h"

namespace funasr_nano_test {

using orvel::funasr_nano::FunAsrNanoModel;
using orvel::funasr_nano::FunAsrNanoSession;
using orvel::test::FixtureSpec;
using orvel::test::FunAsrNanoGeometry;

constexpr int32_t kNewline = 10; // "Ċ", the prompt's last piece

// A geometry whose tokenizer encodes (one merge and its piece).
inline FunAsrNanoGeometry run_geometry() {
    FunAsrNanoGeometry g;
    g.extra_pieces = {"ab"};
    g.merges = {"a b"};
    return g;
}

inline int32_t piece(const FunAsrNanoGeometry& g, const std::string& p) {
    return orvel::test::funasr_nano_fixture_piece(p, g.extra_pieces);
}
inline int32_t eos_of(const FunAsrNanoGeometry& g) { return piece(g, "<|im_end|>"); }

struct Loaded : orvel::test::LoadedFixture {
    FunAsrNanoModel& fm() { return *static_cast<FunAsrNanoModel*>(model); }
    FunAsrNanoSession& fs() { return *static_cast<FunAsrNanoSession*>(session); }
};

// Writes and loads the spec on the CPU and opens a session.
inline orvel_status open_spec(Loaded& l, const FixtureSpec& spec, int32_t precision = ORVEL_PRECISION_AUTO,
                              int32_t n_ctx = 0, int32_t n_threads = 2) {
    return orvel::test::open_fixture(l, spec, precision, n_ctx, n_threads);
}

using orvel::test::speechlike;

inline orvel::test::PathDecoderLayout path_layout(const FunAsrNanoGeometry& g) {
    const int64_t vocab = static_cast<int64_t>(orvel::test::funasr_nano_fixture_vocab(g.extra_pieces).size());
    return {g.hidden, vocab, g.dec_layers, g.dec_heads, g.head_dim, "dec.layers."};
}

// Zero attention and FFN outputs and an embedding whose tied head walks a
// path: with the output norm's gain +1 / -1 on two dimensions per edge,
// consecutive tokens of `path` share those dimensions (inner product 2 s^2
// for edge k, s = k + 1) and every token's own product is zero, so each
// token is followed by its neighbour on the later, heavier edge. A path
// ending in a repeated pair (..., A, B, A) alternates A and B for ever.
inline void chain_decoder(FixtureSpec& f, const FunAsrNanoGeometry& g, const std::vector<int32_t>& path) {
    orvel::test::chain_decoder(f, path_layout(g), path);
}

// On top of chain_decoder (with no adaptor blocks and no low frame rate):
// every audio row is the same unit vector (linear2's bias), and layer 0
// averages over every visible row (zero Q and K) and carries the audio rows'
// share of them into a dimension only eos reads. The first token is eos at
// once when more than half the prompt is audio; a shorter utterance walks
// the path.
inline void length_switch_decoder(FixtureSpec& f, const FunAsrNanoGeometry& g, const std::vector<int32_t>& path,
                                  int32_t eos) {
    orvel::test::length_switch_decoder(f, path_layout(g), "adaptor.linear2", path, eos);
}

inline orvel_status run_once(orvel_session* s, const std::vector<float>& a, const char* language = nullptr,
                             int32_t itn = 0) {
    orvel_run_params rp;
    orvel_run_params_init(&rp);
    rp.language = language;
    rp.itn = itn;
    return orvel_run(s, a.data(), static_cast<int32_t>(a.size()), &rp);
}

} // namespace funasr_nano_test
