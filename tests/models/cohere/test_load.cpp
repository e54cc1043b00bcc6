// Loading a Cohere ASR model: every refusal with its message, what a load
// makes of the file (variant, capabilities, context limits, the vocabulary
// and a padded embedding), the query-bias fold, and the session.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cohere_fixture.h"
#include "core/model.h"
#include "ggml-backend.h"
#include "models/cohere/model.h"
#include "models/moonshine/model.h"
#include "support/gguf_writer.h"
#include "support/test_util.h"

namespace {

using orvel::cohere::CohereModel;
using orvel::test::CanaryGeometry;
using orvel::test::FixtureSpec;
using orvel::test::LogCapture;
using orvel::test::make_cohere_fixture;
using orvel::test::TempDir;

// The outcome of one load, with the directory its file lives in. model stays null when the load is
// refused, so cm() may be called only after status was checked to be OK. The destructor passes
// model on in both cases.
struct Loaded {
    TempDir dir;
    orvel_model* model = nullptr;
    orvel_status status = ORVEL_STATUS_OK;
    std::string log;
    ~Loaded() { orvel_model_free(model); }
    CohereModel& cm() { return *static_cast<CohereModel*>(model); }
};

// Writes the spec and loads it on the CPU backend. It returns void because ASSERT_TRUE needs that.
// If the write fails, status keeps its initial OK and model stays null, but the test is already
// marked as failed.
void load_spec(Loaded& l, const FixtureSpec& f) {
    ASSERT_TRUE(f.write(l.dir / "m.gguf"));
    orvel_model_load_params p;
    orvel_model_load_params_init(&p);
    p.backend = ORVEL_BACKEND_CPU;
    // The capture starts just before the load and ends with this function, so its text is copied
    // into l.log for the checks that follow.
    LogCapture log;
    l.status = orvel_model_load_file((l.dir / "m.gguf").c_str(), &p, &l.model);
    l.log = log.joined();
}

// Builds a new spec on each call, so a change made for one case cannot reach the next.
FixtureSpec base() { return make_cohere_fixture(CanaryGeometry{}); }

constexpr orvel_status kBad = ORVEL_STATUS_GGUF_LOAD_ERROR;

TEST(CohereLoad, RefusalTable) {
    // make is a plain function pointer, so the lambdas in the table can't capture anything. Each
    // builds its spec only when its turn comes.
    struct Case {
        const char* what;
        FixtureSpec (*make)();
        orvel_status want;
        const char* msg;
    };
    // Each case spoils an otherwise valid fixture in one respect. Where a change would trip an
    // earlier check as well, a second key is set to get past it: an n_fft of 500 needs a
    // win_length of 400, because the fixture's window would be longer than the FFT and be refused
    // first. Messages are matched as substrings, so some entries give only the key's name.
    const Case cases[] = {
        // keys
        {"decoder_start_token_id missing", [] { return base().remove("stt.cohere.decoder_start_token_id"); }, kBad,
         "cohere: required KV \"stt.cohere.decoder_start_token_id\" missing or wrong type"},
        {"hidden_size as i32", [] { return base().set_i32("stt.cohere.decoder.hidden_size", 16); }, kBad,
         "cohere: required KV \"stt.cohere.decoder.hidden_size\" missing or wrong type"},
        {"log_softmax as u32", [] { return base().set_u32("stt.cohere.head.log_softmax", 1); }, kBad,
         "cohere: optional KV \"stt.cohere.head.log_softmax\" has wrong type"},
        {"no eos in the tokenizer", [] { return base().remove("tokenizer.ggml.eos_token_id"); }, kBad,
         "cohere: GGUF tokenizer has no eos_token_id -- regenerate with an up-to-date converter"},
        // the thirteen validations, in order
        {"1 encoder positive", [] { return base().set_u32("stt.cohere.encoder.d_ff", 0); }, kBad,
         "cohere: encoder hparams must be positive"},
        {"2 encoder heads", [] { return base().set_u32("stt.cohere.encoder.n_heads", 3); }, kBad,
         "cohere: encoder d_model (16) not divisible by n_heads (3)"},
        {"3 decoder positive", [] { return base().set_u32("stt.cohere.decoder.max_seq_len", 0); }, kBad,
         "cohere: decoder hparams must be positive"},
        {"4 decoder heads", [] { return base().set_u32("stt.cohere.decoder.n_heads", 5); }, kBad,
         "cohere: decoder hidden (16) not divisible by n_heads (5)"},
        {"5 activation", [] { return base().set_str("stt.cohere.decoder.activation", "gelu"); }, kBad,
         "cohere: unsupported decoder activation \"gelu\" (only relu, silu, swish are implemented)"},
        {"6 frontend dimensions", [] { return base().set_u32("stt.frontend.hop_length", 0); }, kBad,
         "cohere: frontend dimensions must be positive"},
        {"7 window longer than the FFT", [] { return base().set_u32("stt.frontend.win_length", 513); }, kBad,
         "cohere: frontend win_length (513) > n_fft (512)"},
        {"8 f_min equal to f_max", [] { return base().set_f32("stt.frontend.f_min", 8000.0f); }, kBad,
         "cohere: frontend mel band invalid: f_min=8000.000000 f_max=8000.000000"},
        {"8 negative f_min", [] { return base().set_f32("stt.frontend.f_min", -1.0f); }, kBad,
         "cohere: frontend mel band invalid"},
        {"9 frontend type", [] { return base().set_str("stt.frontend.type", "fbank"); }, kBad,
         "cohere: unsupported frontend type \"fbank\" (only \"mel\")"},
        {"10 window", [] { return base().set_str("stt.frontend.window", "hamming"); }, kBad,
         "cohere: unsupported frontend window \"hamming\" (only \"hann\" is implemented)"},
        {"11 normalize", [] { return base().set_str("stt.frontend.normalize", "none"); }, kBad,
         "cohere: unsupported frontend normalize \"none\" (only \"per_feature\" is implemented)"},
        {"12 n_fft", [] { return base().set_u32("stt.frontend.n_fft", 500).set_u32("stt.frontend.win_length", 400); },
         kBad, "cohere: frontend n_fft (500) must be a power of 2"},
        {"13 pad_mode", [] { return base().set_str("stt.frontend.pad_mode", "edge"); }, kBad,
         "cohere: unsupported frontend pad_mode \"edge\" (only \"reflect\" and \"constant\" are implemented)"},
        // hostile bounds
        {"huge decoder depth", [] { return base().set_u32("stt.cohere.decoder.n_layers", 2000); }, kBad,
         "stt.cohere.decoder.n_layers"},
        {"huge hidden size", [] { return base().set_u32("stt.cohere.decoder.hidden_size", 1u << 30).set_u32("stt.cohere.decoder.n_heads", 1); }, kBad,
         "stt.cohere.decoder.hidden_size"},
        {"huge max_seq_len", [] { return base().set_u32("stt.cohere.decoder.max_seq_len", 0x7fffffffu); }, kBad,
         "stt.cohere.decoder.max_seq_len"},
        {"even conv kernel", [] { return base().set_u32("stt.cohere.encoder.conv_kernel", 4); }, kBad,
         "cohere: stt.cohere.encoder.conv_kernel = 4 must be odd"},
        // tensors
        {"no token embedding", [] { return base().remove_tensor("dec.embed.token.weight"); }, kBad,
         "cohere: missing tensor \"dec.embed.token.weight\""},
        {"embedding of another width",
         [] {
             // The old tensor is removed first, so that the name is not in the file twice. The 24
             // rows are kept and only the width is wrong, 12 where the decoder has 16.
             return base().remove_tensor("dec.embed.token.weight").add_tensor("dec.embed.token.weight", {12, 24});
         },
         kBad, "cohere: dec.embed.token.weight ne[0]=12, expected 16"},
        {"embedding of an integer type",
         [] {
             // The shape is the right one, so that only the element type can cause the refusal.
             return base().remove_tensor("dec.embed.token.weight").add_tensor("dec.embed.token.weight", {16, 24},
                                                                               GGML_TYPE_I32);
         },
         kBad, "which token lookup cannot read"},
        {"head bias of another length",
         [] { return base().remove_tensor("head.bias").add_tensor("head.bias", {23}); }, kBad,
         "cohere: tensor \"head.bias\" shape mismatch"},
        {"no projection", [] { return base().remove_tensor("enc_dec_proj.weight"); }, kBad,
         "cohere: missing tensor \"enc_dec_proj.weight\""},
        {"a Canary decoder name", [] { return base().remove_tensor("dec.blocks.1.ff.dense_out.bias"); }, kBad,
         "cohere: missing tensor \"dec.blocks.1.ff.dense_out.bias\""},
        {"query bias missing", [] { return base().remove_tensor("enc.blocks.0.attn.linear_q.bias"); }, kBad,
         "cohere: missing tensor \"enc.blocks.0.attn.linear_q.bias\""},
        {"eos past the embedding",
         [] {
             // Thirty pieces over an embedding of 24 rows. The eos id 27 is valid for the
             // tokenizer (27 < 30) but has no embedding row (27 >= 24), so checking it against the
             // piece count alone would let it through.
             std::vector<std::string> pieces;
             for (int i = 0; i < 30; ++i) pieces.push_back("p" + std::to_string(i));
             // The token types belong to the list of pieces replaced here, so they are removed
             // along with it.
             return base().set_arr_str("tokenizer.ggml.tokens", pieces).remove("tokenizer.ggml.token_type")
                 .set_u32("tokenizer.ggml.eos_token_id", 27);
         },
         kBad, "tokenizer.ggml.eos_token_id"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new Loaded for each case gives it its own directory, log and model pointer.
        Loaded l;
        load_spec(l, c.make());
        EXPECT_EQ(l.status, c.want) << l.log;
        // A refused load must leave the caller's pointer null, so that there is no half-built
        // model to free.
        EXPECT_EQ(l.model, nullptr);
        EXPECT_NE(l.log.find(c.msg), std::string::npos) << l.log;
    }
}

TEST(CohereLoad, WhatALoadKeeps) {
    Loaded l;
    // Switching log-softmax off shows that the key is read. The second load below leaves the key
    // alone and gets true.
    load_spec(l, base().set_bool("stt.cohere.head.log_softmax", false));
    ASSERT_EQ(l.status, ORVEL_STATUS_OK) << l.log;
    const CohereModel& m = l.cm();
    EXPECT_EQ(m.variant, "cohere-asr");
    EXPECT_EQ(m.caps.sample_rate, 16000);
    EXPECT_FALSE(m.caps.translate);
    EXPECT_EQ(m.caps.max_timestamp_kind, 0);
    // 5000 encoder positions of 8 frames with 160 samples each make 6,400,000 samples, which is
    // 400,000 ms at 16 kHz. The product before the division is 6.4 billion, too large for 32 bits,
    // hence the int64_t.
    EXPECT_EQ(m.caps.max_audio_ms, int64_t{5000} * 8 * 160 * 1000 / 16000);
    EXPECT_TRUE(m.features & (1ull << 3));
    EXPECT_FALSE(m.features & (1ull << ORVEL_FEATURE_PNC));
    EXPECT_TRUE(m.limits.ctx_limited);
    EXPECT_TRUE(m.limits.fixed_max_audio);
    EXPECT_EQ(m.limits.max_ctx, 40);
    // The same length as the ten ids of cohere_prompt().
    EXPECT_EQ(m.limits.prompt_reserve, 10);
    // The reserve is kept as a fixed value, even though this small fixture's max_ctx of 40 is far
    // below it.
    EXPECT_EQ(m.limits.gen_reserve, 512);
    // One encoder position covers 8 frames of 160 samples, and 1280 samples at 16 kHz last 80 ms.
    EXPECT_DOUBLE_EQ(m.limits.ms_per_token, 80.0);
    // One position stores a key and a value of width 16 in each of 2 decoder layers, so 64
    // elements.
    EXPECT_EQ(m.limits.kv_elems_per_pos, 2 * 16 * 2);
    const auto& hp = m.hparams;
    EXPECT_TRUE(hp.encoder_decoder_proj);
    EXPECT_TRUE(hp.enc_use_bias); // default true
    EXPECT_FALSE(hp.head_log_softmax);
    EXPECT_EQ(hp.decoder_start_token_id, orvel::test::kCohereSot);
    EXPECT_EQ(hp.vocab_size, 24);
    EXPECT_EQ(hp.eos, orvel::test::kCohereEos);
    // the head is the token embedding
    EXPECT_EQ(m.weights.head_w, m.weights.tok_emb);
    // Unlike the head's weight, the bias is a tensor of its own, with one value per embedding row.
    ASSERT_NE(m.weights.head_b, nullptr);
    EXPECT_EQ(m.weights.head_b->ne[0], 24);
    ASSERT_NE(m.frontend, nullptr);

    // a file's translate capability is kept as read
    Loaded t;
    // The variant in the file takes the place of the default name checked above.
    load_spec(t, base().set_str("stt.variant", "v2").set_bool("stt.capability.translate", true));
    ASSERT_EQ(t.status, ORVEL_STATUS_OK) << t.log;
    EXPECT_EQ(t.cm().variant, "v2");
    EXPECT_TRUE(t.cm().caps.translate);
    EXPECT_TRUE(t.cm().hparams.head_log_softmax);

    // Moonshine fixes the same fields through the same operation
    orvel_model plain;
    // Set to true first, so that the false below can only come from the call.
    plain.caps.translate = true;
    orvel::moonshine::apply_family_invariants(plain);
    EXPECT_FALSE(plain.caps.translate);
    EXPECT_EQ(plain.caps.sample_rate, 16000);
    // Compared as a whole and not masked, so the call must leave this one bit set and no other.
    EXPECT_EQ(plain.features, 1ull << 3);
}

// An embedding with more rows than the tokenizer has pieces loads; the head
// and its bias are as long as the embedding.
TEST(CohereLoad, PaddedEmbedding) {
    Loaded l;
    // The second argument gives the embedding 32 rows while the tokenizer keeps 24 pieces.
    load_spec(l, make_cohere_fixture(CanaryGeometry{}, 32));
    ASSERT_EQ(l.status, ORVEL_STATUS_OK) << l.log;
    // vocab_size stays the tokenizer's count, so rows 24 to 31 have weights but no piece. Code
    // that sizes logits must use the embedding's row count instead.
    EXPECT_EQ(l.cm().hparams.vocab_size, 24);
    EXPECT_EQ(l.cm().weights.tok_emb->ne[1], 32);
    EXPECT_EQ(l.cm().weights.head_b->ne[0], 32);
}

// Copies an F32 tensor to the host. The size is worked out as four bytes per element, so a tensor
// of another type must not be passed: an F16 one holds only half as many bytes.
std::vector<float> read_back(const ggml_tensor* t) {
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    return v;
}

// After a load every block's query bias is gone and its two position biases
// hold their sums with it; a second load of the same file folds its own
// fresh tensors once.
TEST(CohereLoad, QueryBiasFold) {
    // The fold relies on how relative attention uses the query: q + pos_bias_u meets the keys and
    // q + pos_bias_v the position encodings. A constant bias inside q can therefore be added to
    // both vectors beforehand without changing a score. Adding it to only one of them, or keeping
    // it in q as well, would change the result.
    CanaryGeometry g;
    g.enc_layers = 3;
    const FixtureSpec spec = make_cohere_fixture(g);
    Loaded a, b;
    load_spec(a, spec);
    ASSERT_EQ(a.status, ORVEL_STATUS_OK) << a.log;
    EXPECT_NE(a.log.find("cohere: fused Q bias into pos_u/pos_v for 3 encoder blocks"), std::string::npos) << a.log;
    // The first model is still loaded at this point, so state shared between the two loads would
    // show up in the sums.
    load_spec(b, spec);
    ASSERT_EQ(b.status, ORVEL_STATUS_OK) << b.log;
    for (Loaded* l : {&a, &b}) {
        for (int i = 0; i < g.enc_layers; ++i) {
            SCOPED_TRACE(i);
            const std::string p = "enc.blocks." + std::to_string(i) + ".attn.";
            const auto& blk = l->cm().weights.blocks[static_cast<size_t>(i)];
            // The null pointer is what tells the encoder graph that there is no query bias left to
            // add.
            EXPECT_EQ(blk.linear_q_b, nullptr);
            // The expected sums come from the spec, which loading does not touch. A bias folded
            // twice would show as u0 + 2q.
            const auto& q = spec.tensor(p + "linear_q.bias").values;
            const auto u = read_back(blk.pos_bias_u), v = read_back(blk.pos_bias_v);
            const auto& u0 = spec.tensor(p + "pos_bias_u").values;
            const auto& v0 = spec.tensor(p + "pos_bias_v").values;
            // An ASSERT, because the loop below indexes all the vectors by the length of q.
            ASSERT_EQ(u.size(), q.size());
            for (size_t k = 0; k < q.size(); ++k) {
                EXPECT_FLOAT_EQ(u[k], u0[k] + q[k]) << k;
                EXPECT_FLOAT_EQ(v[k], v0[k] + q[k]) << k;
            }
        }
    }
}

TEST(CohereLoad, SessionAndCache) {
    Loaded l;
    load_spec(l, base());
    ASSERT_EQ(l.status, ORVEL_STATUS_OK) << l.log;
    orvel_session* s = nullptr;
    orvel_session_params sp;
    orvel_session_params_init(&sp);
    // 17 lies below the fixture's limit of 40 and is an unusual size, so finding it in the session
    // shows that the request was used and not a default.
    sp.n_ctx = 17;
    ASSERT_EQ(orvel_session_init(l.model, &sp, &s), ORVEL_STATUS_OK);
    // The cast is checked at run time, so a session of another family gives null here instead of
    // being misread.
    auto* cs = dynamic_cast<orvel::cohere::CohereSession*>(s);
    ASSERT_NE(cs, nullptr);
    EXPECT_EQ(cs->n_ctx, 17);
    EXPECT_TRUE(cs->dec_flash);
    orvel_session_free(s);

    // another family's model is refused
    orvel_model other;
    // A bare orvel_model is not a Cohere model. init_context has to notice that before it uses the
    // model as one, and it reports an invalid argument.
    EXPECT_EQ(orvel::cohere::init_context(&other, nullptr, &s), ORVEL_STATUS_INVALID_ARGUMENT);

    // A batch of 1 goes through the single initialiser and larger ones through the batched one, so
    // both have an accepted and a refused type. BF16 is refused although it is 16 bits wide like
    // F16. The 8 in the second message is ggml's number for Q8_0.
    const struct {
        ggml_type type;
        int32_t batch;
        bool ok;
        const char* msg;
    } cases[] = {
        {GGML_TYPE_F16, 1, true, "cohere kv_cache: allocated"},
        {GGML_TYPE_Q8_0, 1, false, "cohere kv_cache: unsupported kv_type=8 (only F16/F32)"},
        {GGML_TYPE_F32, 3, true, ""},
        {GGML_TYPE_BF16, 2, false, "cohere kv_cache(batched): unsupported kv_type"},
    };
    // The backend belongs to the loaded model. Each cache lives inside one loop round and is gone
    // before l frees the model.
    ggml_backend_t cpu = l.cm().backends.primary;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.msg);
        orvel::cohere::CohereKvCache kv;
        LogCapture log;
        const bool ok = c.batch > 1 ? orvel::cohere::kv_cache_init_batched(kv, cpu, 8, 4, 16, 2, c.batch, c.type)
                                    : orvel::cohere::kv_cache_init(kv, cpu, 8, 4, 16, 2, c.type);
        EXPECT_EQ(ok, c.ok);
        // A case with no message checks only the result, not the log.
        if (*c.msg != '\0') {
            EXPECT_TRUE(log.contains(c.msg)) << log.joined();
        }
        if (ok) {
            // The single initialiser must set n_batch to 1, so that code can read the field
            // whichever of the two made the cache.
            EXPECT_EQ(kv.n_batch, c.batch);
        }
    }
}

} // namespace
