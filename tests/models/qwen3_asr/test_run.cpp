// Qwen3-ASR offline runs on decoders whose greedy path is set by hand: end
// of stream at once, a short chain, the generation cap, the language header
// with and without a hint, the tie rule of the first token, the context
// checks and cache reuse, a long clip's segment end, abort, short input and
// quantised weights.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "layers/lm_run.h"
#include "models/qwen3_asr/encoder.h"
#include "models/qwen3_asr/run.h"
#include "qwen3_asr_rig.h"

namespace {

using namespace qwen3_asr_test;
using orvel::test::LogCapture;

constexpr int32_t kNewline = 10; // "Ċ", the prompt's last piece without a hint
// The character code doubles as the token id: the fixture's vocabulary has "x" at 120 and "y" at
// 121. The expected texts and the tie test depend on both the spelling and the order of these ids.
constexpr int32_t kX = 'x', kY = 'y';

int32_t eos_of(const QwenAsrGeometry& g) { return piece(g, "<|endoftext|>"); }

// The strings are copies, so an outcome can still be compared after the session has run again.
struct Outcome {
    orvel_status status;
    std::string text;
    std::string language;
};

// Text and language are read whatever the status, because a truncated run still delivers what it
// had decoded.
Outcome run_text(Loaded& l, const std::vector<float>& a, const char* language = nullptr) {
    const orvel_status st = run_once(l.session, a, language);
    return {st, orvel_full_text(l.session), orvel_detected_language(l.session)};
}

// Switches on the timing line that the step counts below are read from. The destructor clears the
// variable again even when an ASSERT leaves the test early, so later tests do not inherit it.
struct PerfLog {
    PerfLog() { setenv("ORVEL_PERF_DEBUG", "1", 1); }
    ~PerfLog() { unsetenv("ORVEL_PERF_DEBUG"); }
};

TEST(QwenAsrRun, GreedyPathsAndTheLanguageHeader) {
    const QwenAsrGeometry g = hinted_geometry();
    // A \x escape takes in as many hex digits as follow it. "\xC4\xA0German" works because G is
    // not one; a name starting with A to F would have to go into a separate string literal. The
    // two bytes are the byte-level spelling of a leading space.
    const int32_t eos = eos_of(g), marker = piece(g, "<asr_text>"), lang = piece(g, "language"),
                  german = piece(g, "\xC4\xA0German"), klingon = piece(g, "\xC4\xA0Klingon"), hallo = piece(g, "Hallo");
    struct Case {
        const char* what;
        // Each token's successor is the next entry, beginning from the prompt's last piece. The
        // path is a set of links rather than a script: ending on a token that already has a
        // successor closes a loop, as x, y, x does.
        std::vector<int32_t> path;
        const char* hint;
        orvel_status want;
        std::string text;
        const char* language;
    };
    std::string cycle;
    // 128 pairs are 256 one-letter tokens, exactly the generation cap.
    for (int i = 0; i < 128; ++i) cycle += "xy";
    // With the hint, the prompt already holds the header and decoding joins the same chain after
    // the marker, so "Hallo" is the first token written and no language counts as detected. An
    // unknown name still has its header removed but reports no language. Without the marker
    // nothing is taken for a header, and the words stay in the text.
    const Case cases[] = {
        {"eos first", {kNewline, eos}, nullptr, ORVEL_STATUS_OK, "", ""},
        {"header read", {kNewline, lang, german, marker, hallo, eos}, nullptr, ORVEL_STATUS_OK, "Hallo", "de"},
        {"hint writes the header", {kNewline, lang, german, marker, hallo, eos}, "de", ORVEL_STATUS_OK, "Hallo", ""},
        {"unknown name", {kNewline, lang, klingon, marker, hallo, eos}, nullptr, ORVEL_STATUS_OK, "Hallo", ""},
        {"no marker", {kNewline, lang, german, hallo, eos}, nullptr, ORVEL_STATUS_OK, "language GermanHallo", ""},
        {"never eos", {kNewline, kX, kY, kX}, nullptr, ORVEL_STATUS_OUTPUT_TRUNCATED, cycle, ""},
    };
    const auto audio = speechlike(8000, 3);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FixtureSpec f = orvel::test::make_qwen3_asr_fixture(g);
        chain_decoder(f, g, c.path);
        Loaded l;
        ASSERT_EQ(open_spec(l, f), ORVEL_STATUS_OK);
        PerfLog perf;
        LogCapture log;
        const Outcome o = run_text(l, audio, c.hint);
        EXPECT_EQ(o.status, c.want) << log.joined();
        EXPECT_EQ(o.text, c.text);
        EXPECT_EQ(o.language, c.language);
        EXPECT_EQ(l.session->truncated, c.want == ORVEL_STATUS_OUTPUT_TRUNCATED);
        // One segment is expected even when the text is empty.
        ASSERT_EQ(orvel_n_segments(l.session), 1);
        orvel_segment seg;
        orvel_segment_init(&seg);
        ASSERT_EQ(orvel_get_segment(l.session, 0, &seg), ORVEL_STATUS_OK);
        EXPECT_EQ(seg.t0_ms, 0);
        // 8000 samples at 16 kHz. The end comes from the clip's length and not from what was
        // decoded, so it is the same for every path.
        EXPECT_EQ(seg.t1_ms, 500);
        EXPECT_STREQ(seg.text, c.text.c_str());
        // The two-entry path is the one that goes straight to end of stream. Its single token
        // comes out of the prompt pass, so no decoding step is counted.
        if (c.path.size() == 2) {
            EXPECT_TRUE(log.contains("(0 steps, 0.00 ms/step)")) << log.joined();
        }
        if (c.want == ORVEL_STATUS_OUTPUT_TRUNCATED) {
            EXPECT_TRUE(log.contains("qwen3_asr run: output truncated at 256 tokens \xe2\x80\x94 decode reached the "
                                     "generation budget before end-of-stream"))
                << log.joined();
            // 256 tokens but 255 steps, again because the prompt pass supplies the first one.
            EXPECT_TRUE(log.contains("(255 steps,")) << log.joined();
        }
    }
}

// Two rows of equal logits: the first token, taken on the host, is the
// later id, as every later token taken in the graph would be.
TEST(QwenAsrRun, EqualMaximaGoToTheLastId) {
    const QwenAsrGeometry g;
    const int32_t eos = eos_of(g);
    FixtureSpec f = orvel::test::make_qwen3_asr_fixture(g);
    chain_decoder(f, g, {kNewline, kX, eos});
    std::vector<float> emb = f.tensor("dec.token_embd.weight").values;
    const size_t H = static_cast<size_t>(g.hidden);
    // The output layer is tied to the embedding, so giving y the row of x makes their logits
    // equal. Rows are H values apart: with a hidden size of 16, values 1920 to 1935 are copied to
    // 1936 to 1951. The copy also makes y behave like x as an input, so the chain still goes on to
    // end of stream.
    std::copy_n(emb.begin() + kX * H, H, emb.begin() + kY * H);
    f.set_tensor_values("dec.token_embd.weight", emb);
    Loaded l;
    ASSERT_EQ(open_spec(l, f), ORVEL_STATUS_OK);
    const Outcome o = run_text(l, speechlike(8000, 3));
    EXPECT_EQ(o.status, ORVEL_STATUS_OK);
    EXPECT_EQ(o.text, "y");
}

TEST(QwenAsrRun, WeightTypes) {
    struct Case {
        const char* what;
        void (*geom)(QwenAsrGeometry&);
    };
    const Case cases[] = {
        {"f16", [](QwenAsrGeometry& g) { g.matrix_type = GGML_TYPE_F16; }},
        {"q8_0",
         [](QwenAsrGeometry& g) {
             // Q8_0 stores 32 values to a block and a row must be whole blocks, so the widths
             // below are raised to 32, with the mel bins and head counts adjusted to go with them.
             g.matrix_type = GGML_TYPE_Q8_0;
             g.d_model = 32;
             g.ffn_dim = 32;
             g.num_mels = 64;
             g.hidden = 32;
             g.intermediate = 32;
             g.dec_heads = 4;
             g.dec_kv_heads = 2;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QwenAsrGeometry g = hinted_geometry();
        // The geometry has to be final before ids are looked up and the fixture is built, since
        // both are derived from it.
        c.geom(g);
        const int32_t eos = eos_of(g);
        FixtureSpec f = orvel::test::make_qwen3_asr_fixture(g);
        chain_decoder(f, g, {kNewline, piece(g, "language"), piece(g, "\xC4\xA0German"), piece(g, "<asr_text>"),
                             piece(g, "Hallo"), eos});
        Loaded l;
        LogCapture log;
        ASSERT_EQ(open_spec(l, f), ORVEL_STATUS_OK) << log.joined();
        const Outcome o = run_text(l, speechlike(8000, 5));
        EXPECT_EQ(o.status, ORVEL_STATUS_OK) << log.joined();
        EXPECT_EQ(o.text, "Hallo");
        EXPECT_EQ(o.language, "de");
    }
}

// Samples giving exactly `rows` audio rows (3 per whole 20-frame chunk).
std::vector<float> audio_with_rows(Loaded& l, int32_t rows, uint32_t seed) {
    const auto& fe = *l.qm().frontend;
    // The integer division makes this fit multiples of 3: 300 rows are 100 chunks, or 2000 frames.
    const int32_t want_frames = rows / 3 * 20;
    int64_t n = 160LL * want_frames;
    // The front-end's frame count need not be exactly samples / 160, so the length is corrected by
    // the measured difference. If 2000 frames were wanted and 2001 came out, the next try is 160
    // samples shorter. After four misses, or when the front-end fails, the result is empty.
    for (int i = 0; i < 4; ++i) {
        const auto a = speechlike(static_cast<int32_t>(n), seed);
        std::vector<float> mel;
        int32_t m = 0, frames = 0;
        if (fe.compute(a.data(), a.size(), mel, m, frames, 0) != 0) return {};
        const auto t = orvel::qwen3_asr::compute_encoder_timing(frames, l.qm().hparams);
        if (t.n_audio_tokens == rows) return a;
        n += 160LL * (want_frames - frames);
    }
    return {};
}

TEST(QwenAsrRun, ContextSizingAndRefusal) {
    const QwenAsrGeometry g;
    FixtureSpec f = orvel::test::make_qwen3_asr_fixture(g);
    chain_decoder(f, g, {kNewline, kX, eos_of(g)});
    // No requested context: 300 rows need 571 positions, a cache of 1024
    // rows; the session's first one of 2048 is kept and cleared.
    {
        Loaded l;
        ASSERT_EQ(open_spec(l, f), ORVEL_STATUS_OK);
        const auto a = audio_with_rows(l, 300, 9);
        ASSERT_FALSE(a.empty());
        // Comparing the buffer's address afterwards tells a cache that was kept from one that was
        // freed and allocated again at the same size.
        ggml_backend_buffer_t first = l.qs().kv.buffer;
        LogCapture log;
        EXPECT_EQ(run_text(l, a).status, ORVEL_STATUS_OK) << log.joined();
        EXPECT_EQ(l.qs().kv.n_ctx, 2048);
        EXPECT_EQ(l.qs().kv.buffer, first);
        ggml_tensor* mask = ggml_get_tensor(l.qs().compute_ctx, "step.mask");
        ASSERT_NE(mask, nullptr);
        EXPECT_EQ(mask->ne[0], 1024);
        // 300 audio rows and 15 prompt tokens, then the one step that feeds x back and yields end
        // of stream.
        EXPECT_EQ(l.qs().kv.n_past, 315 + 1);
    }
    // A requested context of 500 cannot hold them: refused before the encoder.
    {
        Loaded l;
        // The 315 input tokens alone would fit into 500. It is the 256 positions reserved for
        // output that bring the need to 571.
        ASSERT_EQ(open_spec(l, f, ORVEL_PRECISION_AUTO, 500), ORVEL_STATUS_OK);
        const auto a = audio_with_rows(l, 300, 9);
        LogCapture log;
        EXPECT_EQ(run_text(l, a).status, ORVEL_STATUS_AUDIO_TOO_LONG);
        EXPECT_TRUE(log.contains("qwen3_asr run: input too long \xe2\x80\x94 300 audio + 15 prompt tokens leave no "
                                 "room for output within the 500-token context (need 571)."))
            << log.joined();
        // No encoder time and no compute context: the refusal came before any graph was built.
        EXPECT_EQ(l.qs().encode_us, 0);
        EXPECT_EQ(l.qs().compute_ctx, nullptr);
    }
    // A context past 2048 grows the cache to the power of two it needs.
    {
        QwenAsrGeometry big = g;
        big.max_positions = 1 << 14;
        FixtureSpec fb = orvel::test::make_qwen3_asr_fixture(big);
        chain_decoder(fb, big, {kNewline, kX, eos_of(big)});
        Loaded l;
        ASSERT_EQ(open_spec(l, fb), ORVEL_STATUS_OK);
        const auto a = audio_with_rows(l, 1800, 4);
        ASSERT_FALSE(a.empty());
        EXPECT_EQ(run_text(l, a).status, ORVEL_STATUS_OK);
        // 1800 + 15 + 256 = 2071 positions, just over 2048, so the next power of two is 4096.
        EXPECT_EQ(l.qs().kv.n_ctx, 2048 * 2);
    }
}

// 200 s of audio: the segment's end in milliseconds passes 2^31 / 1000
// samples.
TEST(QwenAsrRun, LongClipSegmentEnd) {
    const QwenAsrGeometry g;
    FixtureSpec f = orvel::test::make_qwen3_asr_fixture(g);
    // Ten times the usual hop turns 3,200,000 samples into about 2000 frames instead of 20000.
    f.set_u32("stt.frontend.hop_length", 1600); // few frames for a long clip
    chain_decoder(f, g, {kNewline, kX, eos_of(g)});
    Loaded l;
    ASSERT_EQ(open_spec(l, f), ORVEL_STATUS_OK);
    const std::vector<float> a(200 * 16000, 0.01f);
    LogCapture log;
    ASSERT_EQ(run_text(l, a).status, ORVEL_STATUS_OK) << log.joined();
    orvel_segment seg;
    orvel_segment_init(&seg);
    ASSERT_EQ(orvel_get_segment(l.session, 0, &seg), ORVEL_STATUS_OK);
    // Samples times 1000 is 3.2 billion here, more than a signed 32-bit integer holds, so the
    // product has to be formed in 64 bits.
    EXPECT_EQ(seg.t1_ms, 200000);
    // Here the sample count itself is past 32 bits, while the result still fits: 3,000,000,000 *
    // 1000 / 16000.
    EXPECT_EQ(orvel::lm_run::segment_end_ms(3'000'000'000LL, 16000), 187'500'000);
}

TEST(QwenAsrRun, AbortAndShortInput) {
    const QwenAsrGeometry g;
    FixtureSpec f = orvel::test::make_qwen3_asr_fixture(g);
    chain_decoder(f, g, {kNewline, kX, eos_of(g)});
    Loaded l;
    ASSERT_EQ(open_spec(l, f), ORVEL_STATUS_OK);
    orvel_set_abort_callback(l.session, [](void*) { return true; }, nullptr);
    EXPECT_EQ(run_text(l, speechlike(8000, 1)).status, ORVEL_STATUS_ABORTED);
    EXPECT_TRUE(orvel_was_aborted(l.session));
    // Without removing the callback, the runs below would be aborted too.
    orvel_set_abort_callback(l.session, nullptr, nullptr);
    LogCapture log;
    const std::vector<float> tiny(10, 0.1f);
    EXPECT_EQ(run_text(l, tiny).status, ORVEL_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(log.contains("qwen3_asr run: MelFrontend::compute failed (")) << log.joined();
    // The abort flag belongs to the latest run: one that fails for another reason must not still
    // report the earlier abort.
    EXPECT_FALSE(orvel_was_aborted(l.session));
    // A normal run at the end shows that neither the abort nor the failed input left the session
    // unusable.
    EXPECT_EQ(run_text(l, speechlike(8000, 1)).text, "x");
}

// Whether the decoder writes at all depends on how much of the prompt is
// audio: a long clip ends at once, a short one runs to the cap.
TEST(QwenAsrRun, AttentionOverTheAudioRows) {
    const QwenAsrGeometry g;
    FixtureSpec f = orvel::test::make_qwen3_asr_fixture(g);
    // End of stream is passed apart from the chain because the loop x, y, x does not lead to it;
    // the amount of audio decides whether it is chosen.
    length_switch_decoder(f, g, {kNewline, kX, kY, kX}, eos_of(g));
    Loaded l;
    ASSERT_EQ(open_spec(l, f), ORVEL_STATUS_OK);
    // 3000 samples are about 19 frames, so 3 audio rows; the 64000 below are about 400 frames and
    // 60 rows. Both clips go through one session, so the second result also depends on nothing
    // being left over from the first.
    const Outcome shortc = run_text(l, speechlike(3000, 1));
    EXPECT_EQ(shortc.status, ORVEL_STATUS_OUTPUT_TRUNCATED);
    EXPECT_EQ(shortc.text.size(), 256u);
    const Outcome longc = run_text(l, speechlike(64000, 2));
    EXPECT_EQ(longc.status, ORVEL_STATUS_OK);
    EXPECT_EQ(longc.text, "");
}

} // namespace
