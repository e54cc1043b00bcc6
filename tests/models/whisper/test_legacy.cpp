// The legacy Whisper file: a Python writer turns the GGUF fixture's weights
// into a .bin, which must decode as the GGUF does; one table of refusals
// over patched and cut copies of that file; the variant names and the
// special ids of the three vocabulary sizes; the payload-size rule and the
// analysis window.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "models/whisper/bin_loader.h"
#include "models/whisper/legacy.h"
#include "run_harness.h"

namespace {

using namespace orvel::test;

// The legacy format fixes the feed-forward width at four times the state.
const WhisperGeometry kGeo = [] {
    WhisperGeometry g;
    g.ffn_dim = 4 * g.d_model;
    return g;
}();

// Runs the Python writer over the .npy weights in `dir`, so the fixture must be written there
// first. An empty `mode` is left off the command line; the tests pass modes such as "extra" or
// "drop:decoder.ln.bias" to get a deliberately bent copy. The path comes back even when the script
// fails, because EXPECT_EQ records the failure without leaving the function.
std::string write_bin(const TempDir& dir, const std::string& name, const std::string& mode = "") {
    const WhisperIds ids = whisper_ids(true);
    std::vector<std::string> args = {dir.path().string(), (dir / name).string(), std::to_string(ids.vocab),
                                     std::to_string(kGeo.n_heads), std::to_string(kGeo.max_target_positions),
                                     std::to_string(ids.eot)};
    if (!mode.empty()) args.push_back(mode);
    std::string out;
    EXPECT_EQ(run_python("models/whisper/write_bin.py", args, &out), 0) << out;
    return (dir / name).string();
}

orvel_status load(const std::string& path, orvel_model** m) {
    orvel_model_load_params p;
    orvel_model_load_params_init(&p);
    p.backend = ORVEL_BACKEND_CPU;
    return orvel_model_load_file(path.c_str(), &p, m);
}

// Writes the weights and the legacy file once per suite. The tests then work on `good`, its path,
// and on `bytes`, its contents, which patched() and substr() copy rather than change. `dir` is a
// pointer so that its lifetime runs from suite set-up to tear-down instead of starting with the
// program's statics.
struct Legacy : ::testing::Test {
    static void SetUpTestSuite() {
        dir = new TempDir;
        FixtureSpec f = make_whisper_fixture(kGeo);
        ASSERT_TRUE(f.write_npy(dir->path()));
        // A decoder half as wide, for a file whose two widths differ.
        WhisperGeometry narrow = kGeo;
        narrow.d_model = 8;
        narrow.ffn_dim = 32;
        ASSERT_TRUE(make_whisper_fixture(narrow).write_npy(dir->path() / "narrow"));
        good = write_bin(*dir, "m.bin");
        bytes = read_file(good);
    }
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
    }
    static TempDir* dir;
    static std::string good, bytes;
};
TempDir* Legacy::dir = nullptr;
std::string Legacy::good, Legacy::bytes;

TEST_F(Legacy, DecodesAsTheGgufModel) {
    orvel_model* raw = nullptr;
    LogCapture log;
    ASSERT_EQ(load(good, &raw), ORVEL_STATUS_OK) << log.joined();
    auto* bm = static_cast<orvel::whisper::WhisperModel*>(raw);
    EXPECT_EQ(bm->variant, "whisper");
    EXPECT_EQ(bm->hparams.no_timestamps_token_id, 50363);
    EXPECT_EQ(bm->hparams.prev_sot_token_id, 50361);
    // Timestamps step by 0.02 s, so 30.00 lies 1500 ids above 0.00: 50364 + 1500 = 51864, the last
    // id of the 51865-entry vocabulary.
    EXPECT_EQ(bm->tok.find("<|0.00|>"), 50364);
    EXPECT_EQ(bm->tok.find("<|30.00|>"), 51864);
    EXPECT_EQ(bm->language_token_ids.size(), 99u);
    EXPECT_EQ(bm->hparams.suppress_tokens.size(), 88u);
    const std::vector<int32_t> suppress = bm->hparams.suppress_tokens;

    // The GGUF twin, given the legacy file's suppression list and window.
    RunHarness g(kGeo, [&](FixtureSpec& f) {
        f.set_arr_i32("stt.whisper.suppress_tokens", suppress);
        f.set_tensor_values("frontend.window", orvel::whisper::hann_periodic(400));
    });
    ASSERT_TRUE(g.error.empty()) << g.error;
    orvel_session_params sp;
    orvel_session_params_init(&sp);
    sp.n_threads = 2;
    orvel_session* bs = nullptr;
    ASSERT_EQ(orvel_session_init(raw, &sp, &bs), ORVEL_STATUS_OK);
    const orvel_whisper_run_ext ext = greedy_ext();
    const orvel_run_params p = params_with(&ext);
    const std::vector<float> audio = noise_audio(120000, 9);
    ASSERT_EQ(g.run(audio, &p), ORVEL_STATUS_OK);
    ASSERT_EQ(orvel_run(bs, audio.data(), static_cast<int32_t>(audio.size()), &p), ORVEL_STATUS_OK) << log.joined();
    // Guards the comparison below, which two empty transcripts would also pass.
    EXPECT_FALSE(g.s().text.empty());
    EXPECT_EQ(bs->text, g.s().text);
    // The session was made from the model, so it is freed first.
    orvel_session_free(bs);
    orvel_model_free(raw);
}

// Overwrites four bytes at offset `at` with `v` in little-endian order: 51867, which is 0xCA9B,
// becomes 9B CA 00 00, and -1 becomes four FF bytes. `b` is taken by value, so the suite's `bytes`
// stay as they were and calls can be nested. at() throws if the offset lies beyond the data.
std::string patched(std::string b, size_t at, int32_t v) {
    const auto u = static_cast<uint32_t>(v);
    for (size_t i = 0; i < 4; ++i) b.at(at + i) = static_cast<char>((u >> (8 * i)) & 0xFFu);
    return b;
}

TEST_F(Legacy, Refusals) {
    // Offset of the first tensor record. The filterbank starts at 56 and holds 80 x 201 floats, so
    // the vocabulary count sits at 56 + 64320 = 64376 and the pieces begin at 64380. A piece is a
    // 4-byte length followed by its bytes: 5 in all for i below 256, 8 for i = 256, 9 for i =
    // 1000. The sizes have to follow write_bin.py, or the cut files below would end in the wrong
    // place.
    const size_t vocab_end = [] {
        size_t at = 56 + 4 * 80 * 201 + 4;
        const WhisperIds ids = whisper_ids(true);
        for (int i = 0; i < ids.eot; ++i) at += 4 + (i < 256 ? 1 : std::to_string(i).size() + 1);
        return at;
    }();
    // Each row is a whole file image with the status and the log fragment it must produce. The
    // patched offsets are header fields: 4 is the vocabulary size, 12 the encoder width, 40 the
    // mel count, 44 the ftype and 52 the filterbank's bins. A width of 2^29 times four is 2^31,
    // one more than int32 can hold. A cut at vocab_end leaves no tensor record at all; two bytes
    // more leave the start of a record header.
    struct Case {
        const char* name;
        std::string file;
        orvel_status want;
        const char* message;
    } cases[] = {
        {"64 mels", patched(bytes, 40, 64), ORVEL_STATUS_UNSUPPORTED_ARCHITECTURE, "known Whisper geometry"},
        {"vocab 51867", patched(bytes, 4, 51867), ORVEL_STATUS_UNSUPPORTED_ARCHITECTURE, "n_vocab=51867"},
        {"ftype 31", patched(bytes, 44, 31), ORVEL_STATUS_UNSUPPORTED_ARCHITECTURE, "known Whisper geometry"},
        {"ftype -1", patched(bytes, 44, -1), ORVEL_STATUS_UNSUPPORTED_ARCHITECTURE, "known Whisper geometry"},
        {"width past int32 when quadrupled", patched(patched(bytes, 12, 1 << 29), 16, 1),
         ORVEL_STATUS_UNSUPPORTED_ARCHITECTURE, "known Whisper geometry"},
        {"filterbank of 257 bins", patched(bytes, 52, 257), ORVEL_STATUS_GGUF_LOAD_ERROR, "is not 201"},
        {"vocab count 51930", patched(bytes, 56 + 4 * 80 * 201, 51930), ORVEL_STATUS_GGUF_LOAD_ERROR,
         "implausible vocab count 51930"},
        {"no tensors", bytes.substr(0, vocab_end), ORVEL_STATUS_GGUF_LOAD_ERROR, "file declares no tensors"},
        {"cut inside a record header", bytes.substr(0, vocab_end + 2), ORVEL_STATUS_GGUF_LOAD_ERROR,
         "truncated tensor header (after 0 tensors)"},
        {"cut inside the last payload", bytes.substr(0, bytes.size() - 3), ORVEL_STATUS_GGUF_LOAD_ERROR,
         "payload runs past end of file"},
        {"bad magic", patched(bytes, 0, 0x67676d6d), ORVEL_STATUS_GGUF_LOAD_ERROR, ""},
        {"extra tensor", read_file(write_bin(*dir, "x.bin", "extra")), ORVEL_STATUS_GGUF_LOAD_ERROR,
         "unconsumed .bin tensor \"decoder.extra.weight\""},
        {"missing final-norm bias", read_file(write_bin(*dir, "d.bin", "drop:decoder.ln.bias")),
         ORVEL_STATUS_GGUF_LOAD_ERROR, "missing tensor \"decoder.ln.bias\" (canonical \"dec.final_norm.bias\")"},
        {"Q2_K rows of 16", read_file(write_bin(*dir, "q.bin", "q2k")), ORVEL_STATUS_GGUF_LOAD_ERROR, "has 0 nbytes"},
        // Each stack consistent with its own width: only the runs would
        // notice, the batched path by copying encoder rows of one width into
        // a buffer sized by the other.
        {"encoder and decoder widths differ",
         read_file(write_bin(*dir, "w.bin", "decoder_from:" + (dir->path() / "narrow").string())),
         ORVEL_STATUS_GGUF_LOAD_ERROR, "n_audio_state=16 differs from n_text_state=8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir->path() / "case.bin";
        ASSERT_TRUE(write_file(path, c.file));
        LogCapture log;
        orvel::bin_loader::WhisperBinModel bm;
        orvel_model* m = nullptr;
        // The bad-magic copy is not legacy at all: read it with the reader itself.
        const orvel_status st = std::strcmp(c.name, "bad magic") == 0
                                    ? orvel::bin_loader::parse_whisper_bin(path.c_str(), bm)
                                    : load(path.string(), &m);
        EXPECT_EQ(st, c.want) << log.joined();
        EXPECT_EQ(m, nullptr);
        EXPECT_TRUE(log.contains(c.message)) << log.joined();
    }
    // An absent file and a null path have statuses of their own, apart from the load error given
    // to damaged content.
    orvel::bin_loader::WhisperBinModel bm;
    EXPECT_EQ(orvel::bin_loader::parse_whisper_bin((dir->path() / "absent.bin").c_str(), bm),
              ORVEL_STATUS_FILE_NOT_FOUND);
    EXPECT_EQ(orvel::bin_loader::parse_whisper_bin(nullptr, bm), ORVEL_STATUS_INVALID_ARGUMENT);
}

TEST(LegacyEnglish, TinyEnglishOnlyFile) {
    TempDir dir;
    WhisperGeometry g = kGeo;
    g.multilingual = false;
    // Four encoder layers together with the English-only vocabulary are what make the name
    // whisper-tiny.en; the single decoder layer has no say in it.
    g.enc_layers = 4;
    g.dec_layers = 1;
    ASSERT_TRUE(make_whisper_fixture(g).write_npy(dir.path()));
    const WhisperIds ids = whisper_ids(false);
    std::string out;
    // write_bin() passes the multilingual ids and kGeo, so the script is run directly here.
    ASSERT_EQ(run_python("models/whisper/write_bin.py",
                         {dir.path().string(), (dir / "en.bin").string(), std::to_string(ids.vocab),
                          std::to_string(g.n_heads), std::to_string(g.max_target_positions), std::to_string(ids.eot)},
                         &out),
              0)
        << out;
    orvel_model* raw = nullptr;
    LogCapture log;
    ASSERT_EQ(load((dir / "en.bin").string(), &raw), ORVEL_STATUS_OK) << log.joined();
    auto* m = static_cast<orvel::whisper::WhisperModel*>(raw);
    EXPECT_EQ(m->variant, "whisper-tiny.en");
    EXPECT_EQ(m->hparams.asr_task_token_id, -1);
    EXPECT_EQ(m->hparams.translate_token_id, -1);
    EXPECT_FALSE(m->caps.lang_detect);
    EXPECT_FALSE(m->caps.translate);
    ASSERT_EQ(m->caps.n_languages, 1);
    EXPECT_STREQ(m->caps.languages[0], "en");
    EXPECT_TRUE(m->language_token_ids.empty());
    // The special ids sit one lower than in the 51865-entry vocabulary, where this one is 50363,
    // since end-of-text is 50256 here and not 50257.
    EXPECT_EQ(m->hparams.no_timestamps_token_id, 50362);
    EXPECT_EQ(m->tok.find("<|0.00|>"), 50363);
    EXPECT_EQ(m->hparams.begin_suppress_tokens, (std::vector<int32_t>{220, 50256}));
    orvel_model_free(raw);
}

// The first dimension must be a whole number of blocks, and a shape that cannot be sized gives 0,
// which the loader refuses with "has 0 nbytes".
TEST(LegacyPieces, PayloadSizesAndWindow) {
    using orvel::bin_loader::tensor_nbytes;
    const int64_t q33x1[4] = {33, 1, 1, 1}, q32x33[4] = {32, 33, 1, 1}, q33x32[4] = {33, 32, 1, 1};
    // 2^40 by 2^40 is 2^80 elements, more than a 64-bit product can hold.
    const int64_t huge[4] = {int64_t(1) << 40, int64_t(1) << 40, 1, 1}, f32[4] = {3, 5, 1, 1};
    // A Q4_0 block packs 32 values into 18 bytes, so a row of 33 has no valid size, while 33 rows
    // of 32 take 33 x 18 = 594 bytes.
    EXPECT_EQ(tensor_nbytes(GGML_TYPE_Q4_0, q33x1), 0);
    EXPECT_EQ(tensor_nbytes(GGML_TYPE_Q4_0, q32x33), 33 * 18);
    // The 1056 values would fill 33 blocks exactly, yet the answer is 0: divisibility is asked of
    // the row, not of the total.
    EXPECT_EQ(tensor_nbytes(GGML_TYPE_Q4_0, q33x32), 0); // rows of partial blocks
    EXPECT_EQ(tensor_nbytes(GGML_TYPE_F32, huge), 0);     // no overflow
    EXPECT_EQ(tensor_nbytes(GGML_TYPE_F32, f32), 60);

    const std::vector<float> w = orvel::whisper::hann_periodic(400);
    ASSERT_EQ(w.size(), 400u);
    EXPECT_EQ(w[0], 0.0f);
    EXPECT_FLOAT_EQ(w[200], 1.0f);
    // Tells the periodic window from the symmetric one: with a period of 400, w[399] mirrors w[1],
    // whereas a symmetric window of 400 points would end on 0 like w[0].
    EXPECT_FLOAT_EQ(w[399], w[1]);
    EXPECT_TRUE(orvel::whisper::hann_periodic(0).empty());
}

// The special ids of each vocabulary size.
struct VocabIds {
    // -1 stands for a token the vocabulary does not offer.
    int32_t vocab, eot, sot, translate, transcribe, prev_sot, no_speech, no_timestamps, ts_first, ts_last;
    // Zero marks an English-only vocabulary: the test then expects neither language detection nor
    // translation, and last_language stays null.
    size_t n_languages;
    const char* last_language;
};
// 1501 timestamps, 0.00 to 30.00, run from 50363 to 51863.
const VocabIds kEnglishOnly{51864, 50256, 50257, -1, -1, 50360, 50361, 50362, 50363, 51863, 0, nullptr};
// 99 languages fill 50259 to 50357, right after the start token, and translate follows at 50358.
const VocabIds kMulti51865{51865, 50257, 50258, 50358, 50359, 50361, 50362, 50363, 50364, 51864, 99, "<|su|>"};
// The hundredth language takes 50358, which moves translate and the ids after it up by one;
// end-of-text and start keep theirs.
const VocabIds kMulti51866{51866, 50257, 50258, 50359, 50360, 50362, 50363, 50364, 50365, 51865, 100, "<|yue|>"};

TEST(LegacyVariants, NamesAndSpecialIds) {
    TempDir dir;
    WhisperGeometry g = kGeo;
    // These are the largest layer counts in the table below, so one fixture per mel count serves
    // every case; the "layers:" mode tells the writer how many to use.
    g.enc_layers = 32;
    g.dec_layers = 32;
    ASSERT_TRUE(make_whisper_fixture(g).write_npy(dir / "mel80"));
    g.num_mels = 128;
    ASSERT_TRUE(make_whisper_fixture(g).write_npy(dir / "mel128"));
    // Names follow the encoder depth: 6, 12 and 24 are base, small and medium. At 32, four decoder
    // layers mean turbo, and with 32 decoder layers the mel count parts large-v3 from large. Three
    // encoder layers match no size, which leaves the plain "whisper". The English-only vocabulary
    // adds ".en".
    struct Case {
        int mels, enc, dec;
        const VocabIds* ids;
        const char* variant;
    } cases[] = {
        {80, 6, 1, &kEnglishOnly, "whisper-base.en"},
        {80, 12, 1, &kMulti51866, "whisper-small"},
        {80, 24, 1, &kMulti51865, "whisper-medium"},
        {128, 32, 4, &kMulti51865, "whisper-large-v3-turbo"},
        {80, 32, 4, &kEnglishOnly, "whisper-large-v3-turbo.en"}, // whatever the mel count
        {128, 32, 32, &kMulti51866, "whisper-large-v3"},
        {80, 32, 32, &kMulti51865, "whisper-large"},
        {80, 3, 1, &kMulti51866, "whisper"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.variant);
        const VocabIds& v = *c.ids;
        const auto path = dir / "v.bin";
        std::string out;
        ASSERT_EQ(run_python("models/whisper/write_bin.py",
                             {(dir / (c.mels == 80 ? "mel80" : "mel128")).string(), path.string(),
                              std::to_string(v.vocab), std::to_string(kGeo.n_heads),
                              std::to_string(kGeo.max_target_positions), std::to_string(v.eot),
                              "layers:" + std::to_string(c.enc) + ":" + std::to_string(c.dec)},
                             &out),
                  0)
            << out;
        orvel_model* raw = nullptr;
        LogCapture log;
        ASSERT_EQ(load(path.string(), &raw), ORVEL_STATUS_OK) << log.joined();
        auto* m = static_cast<orvel::whisper::WhisperModel*>(raw);
        EXPECT_EQ(m->variant, c.variant);
        EXPECT_EQ(m->hparams.enc_n_layers, c.enc);
        EXPECT_EQ(m->hparams.dec_n_layers, c.dec);
        EXPECT_EQ(m->hparams.num_mel_bins, c.mels);
        EXPECT_EQ(m->hparams.vocab_size, v.vocab);
        const orvel::Tokenizer& t = m->tok;
        EXPECT_EQ(t.find("<|endoftext|>"), v.eot);
        EXPECT_EQ(t.find("<|startoftranscript|>"), v.sot);
        EXPECT_EQ(m->hparams.decoder_start_token_id, v.sot);
        EXPECT_EQ(m->hparams.translate_token_id, v.translate);
        EXPECT_EQ(m->hparams.asr_task_token_id, v.transcribe);
        if (v.translate >= 0) {
            EXPECT_EQ(t.find("<|translate|>"), v.translate);
            EXPECT_EQ(t.find("<|transcribe|>"), v.transcribe);
        }
        EXPECT_EQ(t.find("<|startofprev|>"), v.prev_sot);
        EXPECT_EQ(m->hparams.prev_sot_token_id, v.prev_sot);
        EXPECT_EQ(t.find("<|nospeech|>"), v.no_speech);
        EXPECT_EQ(t.find("<|notimestamps|>"), v.no_timestamps);
        EXPECT_EQ(m->hparams.no_timestamps_token_id, v.no_timestamps);
        EXPECT_EQ(t.find("<|0.00|>"), v.ts_first);
        EXPECT_EQ(t.find("<|30.00|>"), v.ts_last);
        EXPECT_EQ(m->hparams.begin_suppress_tokens, (std::vector<int32_t>{220, v.eot}));
        EXPECT_EQ(m->caps.lang_detect, v.n_languages > 0);
        EXPECT_EQ(m->caps.translate, v.n_languages > 0);
        ASSERT_EQ(m->language_token_ids.size(), v.n_languages);
        if (v.n_languages > 0) {
            ASSERT_EQ(m->language_codes.size(), v.n_languages);
            EXPECT_EQ(m->language_token_ids.front(), 50259);
            // English sits at 50259, so n languages end at 50258 + n: 50357 for 99 and 50358 for
            // 100.
            EXPECT_EQ(m->language_token_ids.back(), 50258 + static_cast<int32_t>(v.n_languages));
            EXPECT_EQ(t.find(v.last_language), m->language_token_ids.back());
            EXPECT_EQ(t.find("<|en|>"), 50259);
        } else {
            ASSERT_EQ(m->caps.n_languages, 1);
            EXPECT_STREQ(m->caps.languages[0], "en");
        }
        orvel_model_free(raw);
    }
}

} // namespace
