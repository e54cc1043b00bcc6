// Fun-ASR-Nano's prompt and offline run: the instruction and the prompt
// layout, caller text that must stay text, the audio rows, and runs on
// decoders whose greedy path is set by hand (end of stream at once, a short
// chain, the generation cap), the context checks and cache reuse, a long
// clip's segment end, abort and short input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "funasr_nano_rig.h"
#include "models/funasr_nano/encoder.h"
#include "models/funasr_nano/prompt.h"
#include "models/funasr_nano/run.h"

namespace {

using namespace funasr_nano_test;
namespace fn = orvel::funasr_nano;
using orvel::test::LogCapture;

// The four pieces are joined in the order task, optional language, optional no-normalisation
// clause, colon. Spelled as bytes, they do not depend on how the compiler reads the source
// encoding.
const std::string kTranscribe = "\xe8\xaf\xad\xe9\x9f\xb3\xe8\xbd\xac\xe5\x86\x99";                          // 语音转写
const std::string kInto = "\xe6\x88\x90";                                                                   // 成
const std::string kNoItn = "\xef\xbc\x8c\xe4\xb8\x8d\xe8\xbf\x9b\xe8\xa1\x8c\xe6\x96\x87\xe6\x9c\xac\xe8\xa7\x84\xe6\x95\xb4"; // ，不进行文本规整
const std::string kColon = "\xef\xbc\x9a";                                                                  // ：

// Checks the wording first, without a model, and then that prompts built from equal settings have
// equal ids.
TEST(FunAsrNanoPrompt, Instruction) {
    struct Case {
        const char* language;
        bool itn_on;
        std::string want;
    };
    // Null and an empty language give the same text. A language adds the "into" piece and its
    // name, and switching normalisation on removes the clause instead of adding one.
    const Case cases[] = {
        {nullptr, false, kTranscribe + kNoItn + kColon},
        {"", false, kTranscribe + kNoItn + kColon},
        {nullptr, true, kTranscribe + kColon},
        {"en", true, kTranscribe + kInto + "en" + kColon},
        {"en", false, kTranscribe + kInto + "en" + kNoItn + kColon},
    };
    for (const Case& c : cases) EXPECT_EQ(fn::build_instruction(c.language, c.itn_on), c.want);

    // itn 0 (default) and 1 (off) both ask for no normalisation; 2 turns it on.
    const FunAsrNanoGeometry g = run_geometry();
    Loaded l;
    ASSERT_EQ(open_spec(l, orvel::test::make_funasr_nano_fixture(g)), ORVEL_STATUS_OK);
    std::vector<int32_t> want, got;
    int start = 0;
    // The reference prompt, with normalisation off and two audio positions.
    ASSERT_EQ(fn::build_funasr_nano_prompt(l.fm().tok, l.fm().chat, nullptr, false, 2, want, start), ORVEL_STATUS_OK);
    for (int32_t itn : {0, 1}) {
        // The run reads itn == 2 as on; anything else as off.
        ASSERT_EQ(fn::build_funasr_nano_prompt(l.fm().tok, l.fm().chat, nullptr, itn == 2, 2, got, start),
                  ORVEL_STATUS_OK);
        // got is reused over both passes and must still equal want, so the builder has to replace
        // the contents of its output and not append to them.
        EXPECT_EQ(got, want);
    }
}

// Expected ids are put together from separately encoded runs of text and the marker ids, and then
// compared with what the two prompt functions return.
TEST(FunAsrNanoPrompt, LayoutAndChatMarkers) {
    const FunAsrNanoGeometry g = run_geometry();
    Loaded l;
    ASSERT_EQ(open_spec(l, orvel::test::make_funasr_nano_fixture(g)), ORVEL_STATUS_OK);
    // This reference and the next point into the loaded model, so they are valid only as long as l
    // is.
    const orvel::Tokenizer& tok = l.fm().tok;
    const fn::ChatTokens& chat = l.fm().chat;
    // Encodes plain text with the bare tokenizer. It uses EXPECT because ASSERT returns without a
    // value and so cannot be used in a lambda that returns one.
    auto enc = [&](const std::string& t) {
        std::vector<int32_t> ids;
        EXPECT_EQ(tok.encode(t, ids), ORVEL_STATUS_OK);
        return ids;
    };
    auto cat = [](std::vector<int32_t>& a, const std::vector<int32_t>& b) { a.insert(a.end(), b.begin(), b.end()); };

    // encode_with_chat_specials appends; markers anywhere become their ids.
    struct Case {
        const char* what;
        std::string text;
        // Text between markers is listed as its own run, because the text on either side of a
        // marker is encoded separately and must not merge across it.
        std::vector<std::vector<int32_t>> parts;
    };
    const std::vector<int32_t> S = {chat.im_start}, E = {chat.im_end};
    const Case cases[] = {
        {"marker first", "<|im_start|>system", {S, enc("system")}},
        {"marker last", "ab c<|im_end|>", {enc("ab c"), E}},
        {"adjacent", "x<|im_end|><|im_start|>y", {enc("x"), E, S, enc("y")}},
        {"none", "user\nab", {enc("user\nab")}},
        {"empty", "", {}},
        {"half a marker", "<|im_sta", {enc("<|im_sta")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Both lists start with 7, so a call that cleared its output would fail. For
        // "x<|im_end|><|im_start|>y" the result is 7, the ids of x, the end and start ids, and the
        // ids of y.
        std::vector<int32_t> ids = {7}, want = {7};
        for (const auto& p : c.parts) cat(want, p);
        EXPECT_EQ(fn::encode_with_chat_specials(tok, chat, c.text, ids), ORVEL_STATUS_OK);
        EXPECT_EQ(ids, want);
    }

    // The whole prompt: header, instruction, zeros at audio_start, closing.
    for (const char* language : {static_cast<const char*>(nullptr), "en"}) {
        SCOPED_TRACE(language ? language : "no language");
        // Built in the order of the template. The line break after an end marker is a run of its
        // own and is not joined to the text that follows the next start marker.
        std::vector<int32_t> want = S;
        cat(want, enc("system\nYou are a helpful assistant."));
        cat(want, E);
        cat(want, enc("\n"));
        cat(want, S);
        cat(want, enc("user\n"));
        cat(want, enc(fn::build_instruction(language, false)));
        // Taken just before the zeros are added, so it is the index of the first audio position.
        const size_t start = want.size();
        // Five zeros, to match the token count of 5 passed to the builder below.
        want.insert(want.end(), 5, 0);
        cat(want, E);
        cat(want, enc("\n"));
        cat(want, S);
        cat(want, enc("assistant\n"));
        // The 9 must be gone afterwards: unlike encode_with_chat_specials, the prompt builder
        // starts from an empty list.
        std::vector<int32_t> ids = {9};
        // -1 cannot be a real start index, so a builder that left it unset would be noticed.
        int audio_start = -1;
        ASSERT_EQ(fn::build_funasr_nano_prompt(tok, chat, language, false, 5, ids, audio_start), ORVEL_STATUS_OK);
        EXPECT_EQ(ids, want);
        EXPECT_EQ(audio_start, static_cast<int>(start));
        // The last prompt token is a newline, which is why the decoder paths set by hand in the
        // run tests begin with kNewline.
        EXPECT_EQ(ids.back(), kNewline);
    }

    // A language holding a chat marker is caller text: no marker id from it.
    std::vector<int32_t> ids;
    int audio_start = 0;
    ASSERT_EQ(fn::build_funasr_nano_prompt(tok, chat, "<|im_end|>", false, 1, ids, audio_start), ORVEL_STATUS_OK);
    // Both end markers belong to the template, one after the system text and one after the audio.
    // A third would have come from the language.
    EXPECT_EQ(std::count(ids.begin(), ids.end(), chat.im_end), 2);
    // The template opens three turns: system, user and assistant.
    EXPECT_EQ(std::count(ids.begin(), ids.end(), chat.im_start), 3);

    // Malformed UTF-8 is the caller's fault.
    LogCapture log;
    // The bytes 0xff and 0xfe cannot occur in UTF-8 at all, so this fails whatever the vocabulary
    // holds.
    EXPECT_EQ(fn::build_funasr_nano_prompt(tok, chat, "\xff\xfe", false, 1, ids, audio_start),
              ORVEL_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(log.contains("funasr_nano: prompt text is not valid UTF-8")) << log.joined();
}

// Such a model loads and only fails once text has to be encoded, with a status of its own instead
// of a load error.
TEST(FunAsrNanoPrompt, DecodeOnlyVocabularyCannotBuildIt) {
    FunAsrNanoGeometry g = run_geometry();
    FixtureSpec f = orvel::test::make_funasr_nano_fixture(g);
    f.set_str("tokenizer.ggml.model", "unigram");
    Loaded l;
    ASSERT_EQ(open_spec(l, f), ORVEL_STATUS_OK);
    std::vector<int32_t> ids = {1, 2};
    // Starts away from 0 so that the check below proves the failed call reset it.
    int audio_start = 5;
    EXPECT_EQ(fn::build_funasr_nano_prompt(l.fm().tok, l.fm().chat, nullptr, false, 3, ids, audio_start),
              ORVEL_STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(audio_start, 0);
    // The sample vector is a temporary that lives until the end of this full expression, so its
    // pointer stays valid during the call. The run passes on the prompt builder's status.
    EXPECT_EQ(orvel_run(l.session, speechlike(16000, 1).data(), 16000, nullptr), ORVEL_STATUS_NOT_IMPLEMENTED);
}

// Recomputes the pooling with plain loops, then checks that the other mode returns the input as it
// is.
TEST(FunAsrNanoRun, AudioRowsAreGroupMeans) {
    const int32_t L = 3;
    // The row counts are chosen around the group size of 8: a single short group, one full group,
    // one row more than a group, and one row more than two groups.
    for (int32_t T : {1, 8, 9, 17}) {
        SCOPED_TRACE(T);
        std::vector<float> a(static_cast<size_t>(T) * L);
        // Gives whole numbers from -4 to 12 in no steady pattern, so swapped rows or columns are
        // likely to change a mean.
        for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<float>(i * i % 17) - 4.0f;
        std::vector<float> rows;
        fn::audio_rows(a.data(), T, L, true, rows);
        const int32_t n = fn::compute_fake_token_len(T, true);
        ASSERT_EQ(rows.size(), static_cast<size_t>(n) * L);
        for (int32_t p = 0; p < n; ++p) {
            // The last group may be short. With T=9, group 1 spans only row 8, so its sum is
            // divided by 1 and not by 8.
            const int32_t lo = 8 * p, hi = std::min(8 * p + 8, T);
            for (int32_t c = 0; c < L; ++c) {
                double sum = 0.0;
                for (int32_t r = lo; r < hi; ++r) sum += a[static_cast<size_t>(r) * L + c];
                // Summed in double here, so the tolerance only has to cover float rounding in the
                // function under test.
                EXPECT_NEAR(rows[static_cast<size_t>(p) * L + c], sum / (hi - lo), 1e-5);
            }
        }
        // rows still holds the pooled result and must be replaced. The values are copied
        // unchanged, so the comparison is exact.
        fn::audio_rows(a.data(), T, L, false, rows);
        EXPECT_EQ(rows, a);
    }
}

// Copied out of the session after a run so the table can compare plain values; end_ms stays -1
// when there is no segment.
struct Outcome {
    orvel_status status;
    std::string text;
    int64_t end_ms;
    size_t segments;
};

Outcome outcome(Loaded& l, orvel_status st) {
    // The text comes through the public call and the segments from the session itself, so a case
    // can check that the two agree.
    Outcome o{st, orvel_full_text(l.session), -1, 0};
    o.segments = l.fs().segments.size();
    if (!l.fs().segments.empty()) o.end_ms = l.fs().segments.front().t1_ms;
    return o;
}

// Fixes the next token for each token on a path, which makes the greedy output known in advance
// whatever the audio is.
TEST(FunAsrNanoRun, GreedyPaths) {
    const FunAsrNanoGeometry g = run_geometry();
    const int32_t eos = eos_of(g);
    std::string cycle;
    // 128 pairs are 256 one-letter tokens, exactly the generation cap at which the third case is
    // cut off.
    for (int i = 0; i < 128; ++i) cycle += "xy";
    struct Case {
        const char* what;
        // Each id is followed by the one after it. The first is the last prompt token and not
        // output, and ids below 256 stand for their bytes, so 'x' is the letter x. The path x, y,
        // x loops and never reaches the end.
        std::vector<int32_t> path;
        orvel_status want;
        std::string text;
        bool warned;
    };
    const Case cases[] = {
        {"eos first", {kNewline, eos}, ORVEL_STATUS_OK, "", false},
        {"a chain", {kNewline, 'x', 'y', 'z', eos}, ORVEL_STATUS_OK, "xyz", false},
        {"never eos", {kNewline, 'x', 'y', 'x'}, ORVEL_STATUS_OUTPUT_TRUNCATED, cycle, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FixtureSpec f = orvel::test::make_funasr_nano_fixture(g);
        // Edits the weights in the fixture, so it has to come before the model is opened from it.
        chain_decoder(f, g, c.path);
        Loaded l;
        ASSERT_EQ(open_spec(l, f), ORVEL_STATUS_OK);
        LogCapture log;
        const Outcome o = outcome(l, run_once(l.session, speechlike(16000, 3)));
        EXPECT_EQ(o.status, c.want) << log.joined();
        EXPECT_EQ(o.text, c.text);
        // An empty result still has one segment that covers the audio. ASSERT is needed because
        // front() is used below.
        ASSERT_EQ(o.segments, 1u);
        // 16000 samples at 16 kHz are 1000 ms; the end comes from the audio and not from how many
        // tokens were produced.
        EXPECT_EQ(o.end_ms, 1000);
        EXPECT_EQ(l.fs().segments.front().text, c.text);
        EXPECT_TRUE(l.fs().tokens.empty());
        // Compared in both directions: the warning must be there for the capped run and absent
        // from the other two.
        EXPECT_EQ(log.contains("funasr_nano run: output truncated at 256 tokens"), c.warned) << log.joined();
    }
}

// Hits exact prompt lengths by padding the language, then follows the row count through the plan,
// the check against the context, and the cache that is kept or grown.
TEST(FunAsrNanoRun, ContextChecksAndCacheReuse) {
    FunAsrNanoGeometry g = run_geometry();
    // Large enough for the longest case, which needs 2049 positions.
    g.max_positions = 32768;
    FixtureSpec f = orvel::test::make_funasr_nano_fixture(g);
    // Ends after the first step, so long prompts cost no long generation.
    chain_decoder(f, g, {kNewline, eos_of(g)});
    const auto audio = speechlike(16000, 4);
    // A language of k letters lengthens the prompt by k tokens.
    auto language_for = [&](Loaded& l, int32_t prompt_len) {
        // Runs the frontend on the same audio to get the real row count, because the number of
        // audio tokens is part of the prompt length.
        const int32_t T = l.fm().frontend->compute(audio.data(), audio.size(), l.fs().features);
        const int32_t token_len = fn::compute_fake_token_len(T, true);
        std::vector<int32_t> ids;
        int start = 0;
        EXPECT_EQ(fn::build_funasr_nano_prompt(l.fm().tok, l.fm().chat, "x", false, token_len, ids, start),
                  ORVEL_STATUS_OK);
        // The probe already holds one letter, hence the + 1. If it has 60 ids and 300 are wanted,
        // 241 letters give 59 + 241 = 300. prompt_len must not be below the probe's length, or a
        // negative count would turn into a huge size.
        return std::string(static_cast<size_t>(prompt_len - static_cast<int32_t>(ids.size()) + 1), 'x');
    };
    struct Case {
        const char* what;
        int32_t n_ctx, prompt_len;
        orvel_status want;
        const char* msg;
        // kv_rows is what the plan asks for; cache is what the session holds after the run. They
        // differ when the first cache of 2048 rows is already big enough.
        int32_t kv_rows, cache;
    };
    // The need is the prompt plus 256 for generation, rounded up to a power of two: 556 gives
    // 1024, 1025 gives 2048 and 2049 gives 4096. In the first row the plan stops at the context of
    // 512, which is below 556, so the run is refused.
    const Case cases[] = {
        {"300 in 512", 512, 300, ORVEL_STATUS_AUDIO_TOO_LONG, "(need 556)", 512, 2048},
        {"300 in the model's context", 0, 300, ORVEL_STATUS_OK, nullptr, 1024, 2048},
        {"1025 needed", 0, 769, ORVEL_STATUS_OK, nullptr, 2048, 2048},
        {"2049 needed", 0, 1793, ORVEL_STATUS_OK, nullptr, 4096, 4096},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new session for each row, so a cache grown by one case cannot serve the next.
        Loaded l;
        ASSERT_EQ(open_spec(l, f, ORVEL_PRECISION_AUTO, c.n_ctx), ORVEL_STATUS_OK);
        const std::string lang = language_for(l, c.prompt_len);
        EXPECT_EQ(fn::decode_plan(l.fs(), l.fm().hparams, c.prompt_len).kv_rows, c.kv_rows);
        // Kept from before the run, so that comparing pointers later tells reuse from a new
        // allocation of the same size.
        const ggml_tensor* first_cache = l.fs().kv.k;
        LogCapture log;
        EXPECT_EQ(run_once(l.session, audio, lang.c_str()), c.want) << log.joined();
        if (c.msg != nullptr) {
            EXPECT_TRUE(log.contains("funasr_nano run: input too long")) << log.joined();
            EXPECT_TRUE(log.contains(c.msg)) << log.joined();
        }
        EXPECT_EQ(l.fs().kv.n_ctx, c.cache);
        if (c.cache == 2048) {
            EXPECT_EQ(l.fs().kv.k, first_cache); // the session's own, reused
        }
        if (c.cache > 2048) {
            // A larger cache stays for later, shorter runs.
            const ggml_tensor* grown = l.fs().kv.k;
            // Without the padding the prompt is short again, yet the grown cache must be neither
            // shrunk nor replaced.
            EXPECT_EQ(run_once(l.session, audio), ORVEL_STATUS_OK);
            EXPECT_EQ(l.fs().kv.k, grown);
            EXPECT_EQ(l.fs().kv.n_ctx, c.cache);
        }
    }
}

// Asks for an abort the first time it is polled.
bool abort_now(void*) { return true; }

// The steps share one session and their order matters: the checks that nothing was encoded hold
// only while no earlier step has got as far as the encoder.
TEST(FunAsrNanoRun, RefusalsAbortAndLongAudio) {
    const FunAsrNanoGeometry g = run_geometry();
    FixtureSpec f = orvel::test::make_funasr_nano_fixture(g);
    chain_decoder(f, g, {kNewline, eos_of(g)});
    Loaded l;
    ASSERT_EQ(open_spec(l, f), ORVEL_STATUS_OK);
    {
        LogCapture log;
        const auto a = speechlike(300, 1);
        // 300 samples are under 19 ms and give no stacked row at all, so there is nothing to
        // encode.
        EXPECT_EQ(run_once(l.session, a), ORVEL_STATUS_INVALID_ARGUMENT);
        EXPECT_TRUE(log.contains("funasr_nano run: input too short (n_samples=300 -> T_lfr=0)")) << log.joined();
    }
    {
        // Malformed caller text is refused before any graph.
        LogCapture log;
        // 0xc3 opens a two-byte sequence whose second byte is missing.
        EXPECT_EQ(run_once(l.session, speechlike(16000, 1), "\xc3"), ORVEL_STATUS_INVALID_ARGUMENT);
        EXPECT_EQ(l.fs().encode_us, 0);
        EXPECT_TRUE(l.fs().enc_out.empty());
    }
    EXPECT_EQ(fn::run(nullptr, nullptr, 0, nullptr), ORVEL_STATUS_INVALID_ARGUMENT);
    // A null buffer with a count of 10 is refused just like a null session.
    EXPECT_EQ(fn::run(l.session, nullptr, 10, nullptr), ORVEL_STATUS_INVALID_ARGUMENT);
    orvel_set_abort_callback(l.session, abort_now, nullptr);
    EXPECT_EQ(run_once(l.session, speechlike(16000, 1)), ORVEL_STATUS_ABORTED);
    EXPECT_TRUE(l.fs().aborted);
    // Without this the long run below would be aborted too. That run also shows that a session can
    // be used again after an abort.
    orvel_set_abort_callback(l.session, nullptr, nullptr);
    // 200 s: the segment end in 64 bits.
    const auto a = speechlike(200 * 16000, 2);
    EXPECT_EQ(run_once(l.session, a), ORVEL_STATUS_OK);
    ASSERT_EQ(l.fs().segments.size(), 1u);
    EXPECT_EQ(l.fs().segments.front().t1_ms, 200000);
}

// Runs one fixture with both attention paths; this time the decoder is not set by hand, so the
// tokens depend on the attention results.
TEST(FunAsrNanoRun, SoftMaxDecoderGivesTheSameTokens) {
    FunAsrNanoGeometry g = run_geometry();
    g.weight_scale = 0.5f;
    const FixtureSpec f = orvel::test::make_funasr_nano_fixture(g);
    std::string text[2];
    for (int no_flash = 0; no_flash < 2; ++no_flash) {
        // Set before the session is opened, because the flag is decided when the session is
        // created and not when it runs.
        if (no_flash) setenv("ORVEL_NO_FLASH", "1", 1);
        Loaded l;
        const orvel_status st = open_spec(l, f, ORVEL_PRECISION_F32);
        // Cleared before the status is asserted, so a failed open cannot leave the variable set
        // for later tests.
        unsetenv("ORVEL_NO_FLASH");
        ASSERT_EQ(st, ORVEL_STATUS_OK);
        EXPECT_EQ(l.fs().dec_flash, no_flash == 0);
        const orvel_status rs = run_once(l.session, speechlike(16000, 5));
        // Either ending is fine, since nothing forces these weights to produce the end token
        // before the cap.
        EXPECT_TRUE(rs == ORVEL_STATUS_OK || rs == ORVEL_STATUS_OUTPUT_TRUNCATED) << rs;
        text[no_flash] = orvel_full_text(l.session);
    }
    // Two empty texts would be equal as well, so this keeps the comparison below from passing
    // without any tokens.
    EXPECT_FALSE(text[0].empty());
    EXPECT_EQ(text[0], text[1]);
}


// The embedding is gathered and is the head: every type the loader accepts
// runs (ggml's CPU gather aborts on the types it refuses).
TEST(FunAsrNanoRun, EmbeddingTypesRun) {
    for (ggml_type type : {GGML_TYPE_F16, GGML_TYPE_BF16, GGML_TYPE_Q8_0, GGML_TYPE_Q4_K}) {
        SCOPED_TRACE(ggml_type_name(type));
        FunAsrNanoGeometry g = run_geometry();
        // Q4_K packs values in blocks of 256, so a row must be a multiple of that. For the other
        // types 32 is enough, being one Q8_0 block.
        g.hidden = type == GGML_TYPE_Q4_K ? 256 : 32;
        g.intermediate = 64;
        g.embd_type = type;
        const FixtureSpec f = orvel::test::make_funasr_nano_fixture(g);
        Loaded l;
        LogCapture log;
        ASSERT_EQ(open_spec(l, f), ORVEL_STATUS_OK) << log.joined();
        const orvel_status st = run_once(l.session, speechlike(8000, 1));
        // Only the ending is checked and not the text, which may differ from one embedding type to
        // the next.
        EXPECT_TRUE(st == ORVEL_STATUS_OK || st == ORVEL_STATUS_OUTPUT_TRUNCATED) << st << log.joined();
    }
}


// Sessions of one model share nothing mutable: two on two threads at once
// give what each gives alone.
TEST(FunAsrNanoRun, TwoSessionsAtOnce) {
    FunAsrNanoGeometry g = run_geometry();
    g.weight_scale = 0.5f;
    Loaded l;
    // One compute thread each: the two must not wait on each other's spinning workers.
    ASSERT_EQ(open_spec(l, orvel::test::make_funasr_nano_fixture(g), ORVEL_PRECISION_AUTO, 0, 1), ORVEL_STATUS_OK);
    // The defaults are filled in first and the thread count is set afterwards, or the init would
    // overwrite it.
    orvel_session_params sp;
    orvel_session_params_init(&sp);
    sp.n_threads = 1;
    orvel_session* other = nullptr;
    ASSERT_EQ(orvel_session_init(l.model, &sp, &other), ORVEL_STATUS_OK);
    // Clips of 0.5 s and 0.7 s with different seeds, so buffers mixed up between the sessions
    // would differ in size as well as content.
    const std::vector<float> a = speechlike(8000, 6), b = speechlike(11200, 7);
    std::string alone[2];
    orvel_status st[2];
    // The reference texts are made one after the other on the same two sessions, so the threaded
    // rounds also cover reuse of a session.
    st[0] = run_once(l.session, a);
    alone[0] = orvel_full_text(l.session);
    st[1] = run_once(other, b);
    alone[1] = orvel_full_text(other);
    for (int round = 0; round < 2; ++round) {
        // Each thread writes only its own element of st and uses only its own session. What the
        // lambdas capture by reference has to stay alive until the joins.
        std::thread t0([&] { st[0] = run_once(l.session, a); });
        std::thread t1([&] { st[1] = run_once(other, b); });
        t0.join();
        t1.join();
        // Read only after both joins, when the threads no longer write to st.
        for (orvel_status s : st) EXPECT_TRUE(s == ORVEL_STATUS_OK || s == ORVEL_STATUS_OUTPUT_TRUNCATED) << s;
        EXPECT_EQ(orvel_full_text(l.session), alone[0]);
        EXPECT_EQ(orvel_full_text(other), alone[1]);
    }
    // The second session was created by hand on the model of l, so it is freed here, before l goes
    // out of scope.
    orvel_session_free(other);
}

} // namespace
