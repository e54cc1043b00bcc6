// Loading Whisper GGUF files: the hyper-parameter rules, the bounds on
// hostile values and ids, the front-end tables, the tokenizer and language
// tables, over multilingual and English-only fixtures with the real id layout.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "core/model.h"
#include "models/whisper/model.h"
#include "support/gguf_writer.h"
#include "support/test_util.h"
#include "whisper_fixture.h"

namespace {

using orvel::test::FixtureSpec;
using orvel::test::LogCapture;
using orvel::test::TempDir;
using orvel::test::WhisperGeometry;
using orvel::whisper::WhisperModel;

// Loads small Whisper GGUF files and checks the status, the log text and the resulting model. The
// file-based tests copy a shared base spec, shorten its window with frames8(), apply their own
// changes and pass it to load(), which writes the file, opens it on the CPU backend and fills this
// holder. The holder owns the model and frees it at the end of its scope, so it is passed by
// reference. The last two tests call the model readers and the front-end installer directly.
struct Loaded {
    orvel_model* model = nullptr;
    orvel_status status = ORVEL_STATUS_OK;
    std::string log;
    // Runs for refused loads too, when the pointer is null. A copy of the holder would free the
    // same model twice.
    ~Loaded() { orvel_model_free(model); }
    // The cast is unchecked and the pointer is dereferenced at once, so call this only after a
    // load that returned ORVEL_STATUS_OK.
    WhisperModel& wm() { return *static_cast<WhisperModel*>(model); }
};

// The result goes through `out` because ASSERT_TRUE can be used only in a function returning void.
// The log capture is local, which is why its text is copied into `out.log` before returning.
void load(const FixtureSpec& f, Loaded& out) {
    TempDir dir;
    ASSERT_TRUE(f.write(dir / "m.gguf"));
    orvel_model_load_params p;
    orvel_model_load_params_init(&p);
    p.backend = ORVEL_BACKEND_CPU;
    LogCapture log;
    out.status = orvel_model_load_file((dir / "m.gguf").c_str(), &p, &out.model);
    out.log = log.joined();
}

// One geometry, written once per binary, mutated per case.
const FixtureSpec& base_spec(bool multilingual) {
    // Built on first use and then shared by the tests of the process, hence const: callers take a
    // copy before changing anything. A single layer per stack keeps the written file small.
    static const FixtureSpec multi = [] {
        WhisperGeometry g;
        g.enc_layers = g.dec_layers = 1;
        g.max_source_positions = 16;
        return orvel::test::make_whisper_fixture(g);
    }();
    static const FixtureSpec en = [] {
        WhisperGeometry g;
        g.multilingual = false;
        g.enc_layers = g.dec_layers = 1;
        g.max_source_positions = 16;
        return orvel::test::make_whisper_fixture(g);
    }();
    return multilingual ? multi : en;
}

// 32 x 160 = 5120 samples is the largest count that passes the check against nb_max_frames x
// hop_length; the refusal table shows 5121 being turned down.
void frames8(FixtureSpec& f) {
    // A 16-position encoder takes windows of at most 32 frames.
    f.set_u32("stt.frontend.nb_max_frames", 32).set_u32("stt.frontend.n_samples", 32 * 160);
}

TEST(WhisperLoad, MultilingualModel) {
    FixtureSpec f = base_spec(true);
    frames8(f);
    Loaded l;
    load(f, l);
    ASSERT_EQ(l.status, ORVEL_STATUS_OK) << l.log;
    WhisperModel& m = l.wm();
    const auto ids = orvel::test::whisper_ids(true);
    EXPECT_EQ(m.arch, &orvel::whisper::arch);
    EXPECT_STREQ(orvel_model_arch_string(l.model), "whisper");
    EXPECT_EQ(m.variant, "whisper"); // no stt.variant key
    EXPECT_EQ(m.hparams.sot_token_id, ids.sot); // falls back to the decoder start
    EXPECT_EQ(m.hparams.asr_task_token_id, ids.transcribe);
    // The key is not in the fixture, so the hyper-parameter stays -1 and prev_sot_id() has to find
    // the token by its text.
    EXPECT_EQ(m.hparams.prev_sot_token_id, -1);
    EXPECT_EQ(orvel::whisper::prev_sot_id(m), ids.prev_sot); // from the tokenizer
    EXPECT_EQ(orvel::whisper::eot_id(m), 50257);
    EXPECT_EQ(m.tok.pre, "gpt2"); // the file says "whisper"
    EXPECT_EQ(m.hparams.suppress_tokens, (std::vector<int32_t>{1, 2, 7}));
    EXPECT_EQ(m.hparams.fe_f_max, 8000.0f);
    EXPECT_EQ(m.hparams.fe_pad_mode, "reflect");
    EXPECT_TRUE(m.caps.lang_detect);
    EXPECT_TRUE(m.caps.translate);
    EXPECT_EQ(m.caps.sample_rate, 16000);
    EXPECT_EQ(m.caps.max_timestamp_kind, ORVEL_TIMESTAMPS_SEGMENT);
    // Checks the four lowest feature bits only; higher ones may be set or not.
    EXPECT_EQ(m.features & 0xFu, 0xFu);
    EXPECT_EQ(m.language_codes, (std::vector<std::string>{"en", "de", "fr"}));
    // The three languages are not neighbours in the token table but sit at offsets 0, 2 and 6 from
    // English, so ids counted off by list position would fail here.
    EXPECT_EQ(m.language_token_ids, (std::vector<int32_t>{ids.first_language, ids.first_language + 2,
                                                          ids.first_language + 6}));
    // Stops here when there is no front end, since the next lines dereference the optional.
    ASSERT_TRUE(m.mel.has_value());
    // The window comes from the file's table, not from the window name.
    EXPECT_FLOAT_EQ(static_cast<float>(m.mel->window[0]), f.tensor("frontend.window").values[0]);
    EXPECT_EQ(m.mel->filterbank, f.tensor("frontend.mel_filterbank").values);
    EXPECT_EQ(m.weights.enc_blocks.size(), 1u);
    EXPECT_EQ(m.weights.dec_blocks.size(), 1u);
}

TEST(WhisperLoad, EnglishOnlyModel) {
    FixtureSpec f = base_spec(false);
    frames8(f);
    f.set_str("stt.frontend.window", "hann"); // accepted like hann_periodic
    Loaded l;
    load(f, l);
    ASSERT_EQ(l.status, ORVEL_STATUS_OK) << l.log;
    WhisperModel& m = l.wm();
    EXPECT_EQ(m.variant, "tiny.en");
    EXPECT_EQ(orvel::whisper::eot_id(m), 50256);
    EXPECT_EQ(m.hparams.asr_task_token_id, -1);
    EXPECT_EQ(m.hparams.translate_token_id, -1);
    EXPECT_FALSE(m.caps.lang_detect);
    EXPECT_FALSE(m.caps.translate);
    // The code is listed although no language token goes with it.
    EXPECT_EQ(m.language_codes, (std::vector<std::string>{"en"}));
    EXPECT_TRUE(m.language_token_ids.empty());
    EXPECT_FLOAT_EQ(static_cast<float>(m.mel->window[0]), f.tensor("frontend.window").values[0]);
}

// Each row starts from a spec that would load and breaks it in one respect. All rows end in the
// same status, so the expected message is what shows that the intended check fired and not some
// other one.
TEST(WhisperLoad, Refusals) {
    struct Case {
        const char* what;
        bool multilingual;
        // A plain function pointer, so a case's lambda cannot capture anything and works on the
        // spec it is given.
        void (*mutate)(FixtureSpec&);
        // Searched for as a substring of the captured log; several rows give only part of a
        // message.
        const char* msg;
    };
    // Rows run from missing or mistyped keys through the numbered value rules, the size bounds and
    // the token ids to the tensors. Where a change would trip another check as well, the row
    // adjusts further keys, so that the check it names is the one that reports. Several limits are
    // probed one step outside: 65 layers against 64, 4097 positions against 4096, id 51865 against
    // a last valid id of 51864.
    const Case cases[] = {
        {"required key missing", true, [](FixtureSpec& f) { f.remove("stt.whisper.encoder.ffn_dim"); },
         "required KV \"stt.whisper.encoder.ffn_dim\" missing or wrong type"},
        {"required u32 stored as INT32", true, [](FixtureSpec& f) { f.set_i32("stt.whisper.decoder.n_layers", 1); },
         "required KV \"stt.whisper.decoder.n_layers\" missing or wrong type"},
        {"optional bool as u32", true, [](FixtureSpec& f) { f.set_u32("stt.whisper.decoder.scale_embedding", 0); },
         "optional KV \"stt.whisper.decoder.scale_embedding\" has wrong type"},
        {"optional u32 as string", true, [](FixtureSpec& f) { f.set_str("stt.whisper.sot_token_id", "x"); },
         "whisper: KV stt.whisper.sot_token_id has wrong type"},
        {"optional array of u32", true, [](FixtureSpec& f) { f.set_arr_u32("stt.whisper.suppress_tokens", {1}); },
         "whisper: KV stt.whisper.suppress_tokens has wrong type (expected int32 array)"},
        {"optional f32 as u32", true, [](FixtureSpec& f) { f.set_u32("stt.frontend.f_max", 8000); },
         "whisper: KV stt.frontend.f_max has wrong type"},
        {"rule 1", true, [](FixtureSpec& f) { f.set_u32("stt.whisper.encoder.num_mel_bins", 0); },
         "whisper: encoder hparams must be positive"},
        {"rule 2", true, [](FixtureSpec& f) { f.set_u32("stt.whisper.encoder.n_heads", 3); },
         "whisper: encoder d_model (16) not divisible by n_heads (3)"},
        {"rule 3", true, [](FixtureSpec& f) { f.set_u32("stt.whisper.decoder.vocab_size", 0); },
         "whisper: decoder hparams must be positive"},
        {"rule 4", true, [](FixtureSpec& f) { f.set_u32("stt.whisper.decoder.n_heads", 5); },
         "whisper: decoder d_model (16) not divisible by n_heads (5)"},
        {"rule 5", true,
         [](FixtureSpec& f) {
             // Both widths have to be divisible by the head counts, or rule 2 or 4 could answer
             // instead. The fixture's heads divide 16, so they divide 384 and 512 as well.
             f.set_u32("stt.whisper.encoder.d_model", 384).set_u32("stt.whisper.decoder.d_model", 512);
         },
         "whisper: encoder d_model (384) != decoder d_model (512); cross-attention would mismatch"},
        {"rule 6", true, [](FixtureSpec& f) { f.set_str("stt.whisper.decoder.activation", "relu"); },
         "whisper: only \"gelu\" activation is supported (enc=\"gelu\", dec=\"relu\")"},
        {"rule 7", true, [](FixtureSpec& f) { f.set_bool("stt.whisper.decoder.tie_word_embeddings", false); },
         "tie_word_embeddings=false is not supported"},
        {"rule 8", true, [](FixtureSpec& f) { f.set_bool("stt.whisper.decoder.scale_embedding", true); },
         "scale_embedding=true is not supported"},
        {"rule 9 (u32 max reads as negative)", true,
         [](FixtureSpec& f) { f.set_u32("stt.whisper.no_timestamps_token_id", 0xFFFFFFFFu); },
         "whisper: decoder_start_token_id / no_timestamps_token_id must be set"},
        {"rule 10", true, [](FixtureSpec& f) { f.set_u32("stt.frontend.hop_length", 0); },
         "whisper: frontend dimensions must be positive"},
        {"rule 11", true, [](FixtureSpec& f) { f.set_u32("stt.frontend.win_length", 320); },
         "whisper: frontend win_length (320) != n_fft (400); only full-length window is supported"},
        {"rule 12", true, [](FixtureSpec& f) { f.set_u32("stt.frontend.num_mels", 128); },
         "whisper: frontend num_mels (128) != encoder num_mel_bins (80)"},
        {"rule 13", true, [](FixtureSpec& f) { f.set_str("stt.frontend.type", "fbank"); },
         "whisper: unsupported frontend type \"fbank\" (only \"mel\")"},
        {"rule 14", true, [](FixtureSpec& f) { f.set_str("stt.frontend.window", "hamming"); },
         "whisper: unsupported frontend window \"hamming\""},
        {"rule 15 (per_utterance)", true, [](FixtureSpec& f) { f.set_str("stt.frontend.normalize", "per_utterance"); },
         "whisper: unsupported frontend normalize \"per_utterance\" (only \"whisper_logmel\" is supported)"},
        {"rule 16", true, [](FixtureSpec& f) { f.set_str("stt.frontend.mel_norm", "htk"); },
         "whisper: unsupported frontend mel_norm \"htk\""},
        {"rule 17", true, [](FixtureSpec& f) { f.set_str("stt.frontend.pad_mode", "constant"); },
         "whisper: unsupported frontend pad_mode \"constant\""},
        {"rule 18", true, [](FixtureSpec& f) { f.set_bool("stt.frontend.center", false); },
         "whisper: non-centered STFT is not supported"},
        {"rule 19", true, [](FixtureSpec& f) { f.set_f32("stt.frontend.dither", 0.1f); },
         "whisper: stt.frontend.dither=0.1 is not supported"},
        // Bounds on what sizes caches, graphs and products.
        {"65 encoder layers", true, [](FixtureSpec& f) { f.set_u32("stt.whisper.encoder.n_layers", 65); },
         "whisper: stt.whisper.encoder.n_layers = 65 is out of range [1, 64]"},
        {"65 decoder layers", true, [](FixtureSpec& f) { f.set_u32("stt.whisper.decoder.n_layers", 65); },
         "whisper: stt.whisper.decoder.n_layers = 65 is out of range [1, 64]"},
        {"text context 4097", true,
         [](FixtureSpec& f) { f.set_u32("stt.whisper.decoder.max_target_positions", 4097); },
         "whisper: stt.whisper.decoder.max_target_positions = 4097 is out of range [1, 4096]"},
        {"audio context 4097", true,
         [](FixtureSpec& f) { f.set_u32("stt.whisper.encoder.max_source_positions", 4097); },
         "whisper: stt.whisper.encoder.max_source_positions = 4097 is out of range [1, 4096]"},
        {"width 2^20", true,
         [](FixtureSpec& f) {
             // Both widths change together; with one alone the mismatch of rule 5 would be a
             // second reason to refuse, and the message could be another.
             f.set_u32("stt.whisper.encoder.d_model", 1u << 20).set_u32("stt.whisper.decoder.d_model", 1u << 20);
         },
         "whisper: stt.whisper.encoder.d_model = 1048576 is out of range [1, 16384]"},
        {"ffn 2^20", true, [](FixtureSpec& f) { f.set_u32("stt.whisper.decoder.ffn_dim", 1u << 20); },
         "whisper: stt.whisper.decoder.ffn_dim = 1048576 is out of range [1, 16384]"},
        {"vocab 2^30", true, [](FixtureSpec& f) { f.set_u32("stt.whisper.decoder.vocab_size", 1u << 30); },
         "stt.whisper.decoder.vocab_size = 1073741824 is out of range"},
        {"n_fft 2^30", true,
         [](FixtureSpec& f) { f.set_u32("stt.frontend.n_fft", 1u << 30).set_u32("stt.frontend.win_length", 1u << 30); },
         "whisper: stt.frontend.n_fft = 1073741824 is out of range"},
        {"odd window frames", true,
         [](FixtureSpec& f) { f.set_u32("stt.frontend.nb_max_frames", 31).set_u32("stt.frontend.n_samples", 100); },
         "whisper: stt.frontend.nb_max_frames = 31 must be even and at most 2 x max_source_positions (32)"},
        {"window frames above the encoder", true, [](FixtureSpec& f) { f.set_u32("stt.frontend.nb_max_frames", 34); },
         "whisper: stt.frontend.nb_max_frames = 34 must be even"},
        {"default 3000 frames above a 16-position encoder", true,
         [](FixtureSpec& f) { f.remove("stt.frontend.nb_max_frames"); },
         "whisper: stt.frontend.nb_max_frames = 3000 must be even"},
        {"window samples above frames x hop", true,
         [](FixtureSpec& f) { f.set_u32("stt.frontend.n_samples", 32 * 160 + 1); },
         "whisper: stt.frontend.n_samples = 5121 exceeds nb_max_frames x hop_length (5120)"},
        {"front-end the mel code refuses", true,
         [](FixtureSpec& f) { f.set_f32("stt.frontend.pre_emphasis", std::numeric_limits<float>::infinity()); },
         "whisper: pre_emphasis is not finite"},
        // Every id the decoder embeds is a row of the token table.
        {"decoder start at vocab", true,
         [](FixtureSpec& f) { f.set_u32("stt.whisper.decoder_start_token_id", 51865); },
         "whisper: stt.whisper.decoder_start_token_id = 51865 is out of range [0, 51864]"},
        {"no-timestamps at vocab", true,
         [](FixtureSpec& f) { f.set_u32("stt.whisper.no_timestamps_token_id", 51865); },
         "whisper: stt.whisper.no_timestamps_token_id = 51865 is out of range [0, 51864]"},
        {"sot beyond vocab", true, [](FixtureSpec& f) { f.set_u32("stt.whisper.sot_token_id", 60000); },
         "whisper: stt.whisper.sot_token_id = 60000 is out of range [0, 51864]"},
        {"transcribe beyond vocab", true, [](FixtureSpec& f) { f.set_u32("stt.whisper.transcribe_token_id", 51865); },
         "whisper: stt.whisper.transcribe_token_id = 51865 is out of range [-1, 51864]"},
        {"translate beyond vocab", true, [](FixtureSpec& f) { f.set_u32("stt.whisper.translate_token_id", 99999); },
         "whisper: stt.whisper.translate_token_id = 99999 is out of range [-1, 51864]"},
        {"prev-sot beyond vocab", true, [](FixtureSpec& f) { f.set_u32("stt.whisper.prev_sot_token_id", 51865); },
         "whisper: stt.whisper.prev_sot_token_id = 51865 is out of range [-1, 51864]"},
        {"eot beyond a smaller vocab", true,
         [](FixtureSpec& f) {
             // The token table holds the first 50257 ids; the tokenizer's eot 50257 is not among them.
             f.set_u32("stt.whisper.decoder.vocab_size", 50257)
                 .set_u32("stt.whisper.decoder_start_token_id", 1)
                 .set_u32("stt.whisper.no_timestamps_token_id", 2)
                 .remove("stt.whisper.transcribe_token_id")
                 .remove("stt.whisper.translate_token_id");
         },
         "whisper: tokenizer.ggml.eos_token_id = 50257 is out of range [0, 50256]"},
        {"language token beyond vocab", true,
         [](FixtureSpec& f) {
             // English, 50259, is the last row of a 50260-row table, so German at 50261 falls
             // outside. The table is replaced to fit the new size, and the keys whose ids would
             // lie beyond it are moved or removed, so that the language check is the one left to
             // fail.
             f.set_u32("stt.whisper.decoder.vocab_size", 50260)
                 .set_u32("stt.whisper.no_timestamps_token_id", 2)
                 .remove("stt.whisper.transcribe_token_id")
                 .remove("stt.whisper.translate_token_id")
                 .remove_tensor("dec.token_embd.weight")
                 .add_tensor("dec.token_embd.weight", {16, 50260});
         },
         "whisper: language token '<|de|>' (id 50261) is outside stt.whisper.decoder.vocab_size = 50260"},
        {"language without a token", true,
         [](FixtureSpec& f) { f.set_arr_str("general.languages", {"en", "xx"}); },
         "whisper: language 'xx' has no '<|xx|>' token in tokenizer vocab"},
        // Tables and catalogue.
        {"filterbank of the wrong size", true,
         [](FixtureSpec& f) {
             // An n_fft of 400 gives 400 / 2 + 1 = 201 frequency bins; the replacement has 200.
             f.remove_tensor("frontend.mel_filterbank").add_tensor("frontend.mel_filterbank", {200, 80});
         },
         "frontend.mel_filterbank"},
        {"window missing", true, [](FixtureSpec& f) { f.remove_tensor("frontend.window"); },
         "whisper: missing tensor \"frontend.window\""},
        {"conv kernel as BF16", true,
         [](FixtureSpec& f) {
             // The shape stays right and only the type changes, which makes the type check the one
             // that reports.
             f.remove_tensor("enc.conv.1.weight").add_tensor("enc.conv.1.weight", {3, 16, 16}, GGML_TYPE_BF16);
         },
         "whisper: tensor \"enc.conv.1.weight\" type mismatch"},
        {"bias as F16", true,
         [](FixtureSpec& f) {
             // The same pattern for a bias: F16, which a convolution kernel may have in the
             // Accepted test below, is refused here.
             f.remove_tensor("dec.blocks.0.cross_attn.v.bias")
                 .add_tensor("dec.blocks.0.cross_attn.v.bias", {16}, GGML_TYPE_F16);
         },
         "whisper: tensor \"dec.blocks.0.cross_attn.v.bias\" type mismatch"},
        {"token table of the wrong width", true,
         [](FixtureSpec& f) {
             // One row short of the 51865 ids in the vocabulary.
             f.remove_tensor("dec.token_embd.weight").add_tensor("dec.token_embd.weight", {16, 51864});
         },
         "whisper: tensor \"dec.token_embd.weight\" shape mismatch"},
        {"decoder block missing", true,
         [](FixtureSpec& f) { f.remove_tensor("dec.blocks.0.ffn.fc2.bias"); },
         "whisper: missing tensor \"dec.blocks.0.ffn.fc2.bias\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FixtureSpec f = base_spec(c.multilingual);
        // Applied before the mutation, so that cases setting nb_max_frames or n_samples themselves
        // have the last word.
        frames8(f);
        c.mutate(f);
        Loaded l;
        load(f, l);
        EXPECT_EQ(l.status, ORVEL_STATUS_GGUF_LOAD_ERROR) << l.log;
        EXPECT_EQ(l.model, nullptr);
        EXPECT_NE(l.log.find(c.msg), std::string::npos) << l.log;
    }
}

// The permissive side of the same rules: each row changes something that comes close to a refusal
// and must still load.
TEST(WhisperLoad, Accepted) {
    struct Case {
        const char* what;
        bool multilingual;
        void (*mutate)(FixtureSpec&);
        // May be null when loading without error is all there is to check.
        void (*check)(WhisperModel&);
    };
    const Case cases[] = {
        {"detection off: missing language pieces are fine", true,
         [](FixtureSpec& f) {
             // The same language list is refused in the test above while detection is on, because
             // 'xx' has no token. With detection off the codes are kept as they are and the id
             // list stays empty.
             f.set_bool("stt.capability.lang_detect", false).set_arr_str("general.languages", {"en", "xx"});
         },
         [](WhisperModel& m) {
             EXPECT_EQ(m.language_codes, (std::vector<std::string>{"en", "xx"}));
             EXPECT_TRUE(m.language_token_ids.empty());
         }},
        {"capabilities default on without the keys", true,
         [](FixtureSpec& f) { f.remove("stt.capability.lang_detect").remove("stt.capability.translate"); },
         [](WhisperModel& m) {
             // An absent key leaves the raw hyper-parameter false while the capability comes out
             // true, so what the model can do has to be read from `caps`.
             EXPECT_TRUE(m.caps.lang_detect);
             EXPECT_TRUE(m.caps.translate);
             EXPECT_FALSE(m.hparams.cap_lang_detect);
         }},
        {"explicit sot and prev-sot", true,
         [](FixtureSpec& f) {
             f.set_u32("stt.whisper.sot_token_id", 50258).set_u32("stt.whisper.prev_sot_token_id", 50361);
         },
         [](WhisperModel& m) {
             EXPECT_EQ(m.hparams.sot_token_id, 50258);
             EXPECT_EQ(orvel::whisper::prev_sot_id(m), 50361);
         }},
        {"a <|startofprev|> outside the token table counts as absent", true,
         [](FixtureSpec& f) {
             // Only the first 50300 ids are rows of the token table.
             f.set_u32("stt.whisper.decoder.vocab_size", 50300)
                 .set_u32("stt.whisper.no_timestamps_token_id", 2)
                 .set_arr_str("general.languages", {"en"})
                 .remove("stt.whisper.transcribe_token_id")
                 .remove("stt.whisper.translate_token_id")
                 .remove_tensor("dec.token_embd.weight")
                 .add_tensor("dec.token_embd.weight", {16, 50300});
         },
         [](WhisperModel& m) { EXPECT_EQ(orvel::whisper::prev_sot_id(m), -1); }},
        {"no-timestamps at the last id", true,
         [](FixtureSpec& f) { f.set_u32("stt.whisper.no_timestamps_token_id", 51864); },
         [](WhisperModel& m) { EXPECT_EQ(m.hparams.no_timestamps_token_id, 51864); }},
        {"F16 conv kernels and Q8_0 projections", true,
         [](FixtureSpec& f) {
             f.remove_tensor("enc.conv.0.weight").add_tensor("enc.conv.0.weight", {3, 80, 16}, GGML_TYPE_F16);
             f.remove_tensor("enc.blocks.0.attn.q.weight")
                 .add_tensor("enc.blocks.0.attn.q.weight", {32, 32}, GGML_TYPE_Q8_0);
         },
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FixtureSpec f = base_spec(c.multilingual);
        frames8(f);
        c.mutate(f);
        // The row is recognised by the start of its name, so renaming it would lose the wider
        // fixture.
        if (std::string(c.what).rfind("F16", 0) == 0) {
            // A 32-wide model so that Q8_0 blocks fit a row.
            WhisperGeometry g;
            g.enc_layers = g.dec_layers = 1;
            g.max_source_positions = 16;
            g.d_model = 32;
            // A multiple of 32 like the width, as a Q8_0 row has to be made of whole 32-value
            // blocks: two per row at 64.
            g.ffn_dim = 64;
            g.conv_type = GGML_TYPE_F16;
            g.matrix_type = GGML_TYPE_Q8_0;
            f = orvel::test::make_whisper_fixture(g);
            // The spec has just been replaced as a whole, so the short window has to be set again.
            frames8(f);
        }
        Loaded l;
        load(f, l);
        ASSERT_EQ(l.status, ORVEL_STATUS_OK) << l.log;
        if (c.check != nullptr) c.check(l.wm());
    }
}

// Both readers must turn down a null GGUF context with ORVEL_STATUS_INVALID_ARGUMENT, which is
// distinct from the load error reported for a bad file.
TEST(WhisperLoad, ReadersOnNullContext) {
    orvel::whisper::WhisperHParams hp;
    EXPECT_EQ(orvel::whisper::read_whisper_hparams(nullptr, hp), ORVEL_STATUS_INVALID_ARGUMENT);
    orvel::whisper::WhisperWeights w;
    EXPECT_EQ(orvel::whisper::build_whisper_weights(nullptr, hp, w), ORVEL_STATUS_INVALID_ARGUMENT);
}

// Calls the front-end installer directly, since a file with such a value would be turned down
// earlier by the hyper-parameter rules and never get this far.
TEST(WhisperLoad, InstallMelRefusesUnknownNormalisation) {
    // Real hyper-parameters from a loaded file, returned by value: the copy is made before `l`
    // goes out of scope and frees the model.
    orvel::whisper::WhisperHParams hp = [] {
        FixtureSpec f = base_spec(true);
        frames8(f);
        Loaded l;
        load(f, l);
        return l.wm().hparams;
    }();
    std::optional<orvel::MelFrontend> mel;
    // Both table arguments are empty, and the installer still has to produce a front end from the
    // hyper-parameters alone.
    ASSERT_EQ(orvel::whisper::install_mel_from_buffers(hp, {}, {}, mel), ORVEL_STATUS_OK);
    ASSERT_TRUE(mel.has_value());
    // Remembered to show that the refused call below leaves the existing front end in place.
    const int32_t bins = mel->n_bins;
    hp.fe_normalize = "none";
    LogCapture log;
    EXPECT_EQ(orvel::whisper::install_mel_from_buffers(hp, {}, {}, mel), ORVEL_STATUS_GGUF_LOAD_ERROR);
    EXPECT_TRUE(log.contains("whisper: unsupported fe_normalize='none'")) << log.joined();
    ASSERT_TRUE(mel.has_value()); // untouched
    EXPECT_EQ(mel->n_bins, bins);
    // Accepted here although the same value in a file is refused, as rule 15 in Refusals shows:
    // the installer takes more normalisations than the file reader does.
    hp.fe_normalize = "per_utterance";
    EXPECT_EQ(orvel::whisper::install_mel_from_buffers(hp, {}, {}, mel), ORVEL_STATUS_OK);
}

} // namespace
