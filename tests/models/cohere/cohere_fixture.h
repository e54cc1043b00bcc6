// Tiny Cohere ASR model files for tests: every key and tensor a model of the
// given geometry needs (the encoder is the Canary fixture's), with seeded
// random weights, and a vocabulary holding the prompt's pieces.
#pragma once

#include <cstdint>

#include "canary_fixture.h"
#include "support/gguf_writer.h"

namespace orvel::test {

// Vocabulary: ids below kCoherePieces are the special pieces (control
// tokens), the rest "▁t<id>".
constexpr int32_t kCoherePad = 0;
constexpr int32_t kCohereEos = 1;
constexpr int32_t kCohereSpace = 2;      // "▁"
constexpr int32_t kCohereSoc = 3;        // "<|startofcontext|>"
constexpr int32_t kCohereSot = 4;        // "<|startoftranscript|>"
constexpr int32_t kCohereEmo = 5;        // "<|emo:undefined|>"
constexpr int32_t kCohereEn = 6;         // "<|en|>"
constexpr int32_t kCoherePnc = 7;        // "<|pnc|>"
constexpr int32_t kCohereNoitn = 8;      // "<|noitn|>"
constexpr int32_t kCohereNotimestamp = 9; // "<|notimestamp|>"
constexpr int32_t kCohereNodiarize = 10; // "<|nodiarize|>"
constexpr int32_t kCohereDe = 11;        // "<|de|>"
constexpr int32_t kCoherePieces = 12;

// The prompt of the default language.
inline std::vector<int32_t> cohere_prompt(int32_t lang = kCohereEn) {
    return {kCohereSpace, kCohereSoc, kCohereSot, kCohereEmo, lang, lang,
            kCoherePnc,   kCohereNoitn, kCohereNotimestamp, kCohereNodiarize};
}

// g.vocab is the tokenizer's size; the token embedding and head bias get
// `emb_rows` rows (g.vocab when 0). g.proj is ignored: the projection is
// always there.
void fill_cohere_fixture(FixtureSpec& f, const CanaryGeometry& g, int32_t emb_rows = 0);
FixtureSpec make_cohere_fixture(const CanaryGeometry& g, int32_t emb_rows = 0);

} // namespace orvel::test
