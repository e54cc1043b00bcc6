// Canary sessions: the flash switches and their environment overrides, the
// backend kind the encoder's choice follows, the parameter record, and the
// KV cache in both layouts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "canary_fixture.h"
#include "core/backends.h"
#include "core/model.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "models/canary/model.h"
#include "support/gguf_writer.h"
#include "support/test_util.h"

namespace {

using orvel::canary::CanaryKvCache;
using orvel::canary::CanaryModel;
using orvel::canary::CanarySession;
using orvel::test::CanaryGeometry;
using orvel::test::LogCapture;
using orvel::test::TempDir;

// Writes a small model file and loads it on the CPU. The destructor body frees the model before
// the member dir is destroyed, so the file outlives its user.
struct Model {
    TempDir dir;
    orvel_model* model = nullptr;
    Model() {
        // EXPECT is used because googletest's ASSERT macros return from the function and cannot
        // stand in a constructor; after a failure the test body still runs.
        EXPECT_TRUE(orvel::test::make_canary_fixture(CanaryGeometry{}).write(dir / "m.gguf"));
        orvel_model_load_params p;
        orvel_model_load_params_init(&p);
        p.backend = ORVEL_BACKEND_CPU;
        EXPECT_EQ(orvel_model_load_file((dir / "m.gguf").c_str(), &p, &model), ORVEL_STATUS_OK);
    }
    ~Model() { orvel_model_free(model); }
    // The cast is unchecked and holds because the fixture loaded here is a Canary model.
    CanaryModel& cm() { return *static_cast<CanaryModel*>(model); }
};

// A cache tensor as floats, whatever its storage type.
void read_cache(const ggml_tensor* t, std::vector<float>& out) {
    out.resize(static_cast<size_t>(ggml_nelements(t)));
    if (t->type == GGML_TYPE_F32) {
        ggml_backend_tensor_get(t, out.data(), 0, ggml_nbytes(t));
        return;
    }
    // Any type other than F32 is taken to be F16: the raw halves are read first and then widened.
    // The tests here pass only these two types.
    std::vector<ggml_fp16_t> h(out.size());
    ggml_backend_tensor_get(t, h.data(), 0, ggml_nbytes(t));
    ggml_fp16_to_fp32_row(h.data(), out.data(), static_cast<int64_t>(out.size()));
}

// Holds the override for a scope, also when an ASSERT leaves the test early. The destructor clears
// it and does not restore an earlier one, so these must not be nested.
struct KindOverride {
    explicit KindOverride(orvel::BackendKind k) { orvel::testing::set_backend_kind_override(k); }
    ~KindOverride() { orvel::testing::clear_backend_kind_override(); }
};

TEST(CanarySession, FlashFlags) {
    Model m;
    struct Case {
        const char* what;
        const char* no_flash;
        const char* force_flash;
        bool metal;
        bool enc, dec;
    };
    // Force flash beats everything, then no flash turns both sides off, and Metal alone turns off
    // only the encoder's. The value "0" counts as unset, while "yes" counts as set.
    const Case cases[] = {
        {"defaults on the CPU", nullptr, nullptr, false, true, true},
        {"no flash", "1", nullptr, false, false, false},
        {"no flash set to 0 is unset", "0", nullptr, false, true, true},
        {"force flash wins", "1", "1", false, true, true},
        {"metal: encoder without flash", nullptr, nullptr, true, false, true},
        {"metal and force flash", nullptr, "yes", true, true, true},
        {"metal and no flash", "1", nullptr, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The environment belongs to the whole process, so both variables are cleared first or a
        // case would inherit those of the one before.
        unsetenv("ORVEL_NO_FLASH");
        unsetenv("ORVEL_FORCE_FLASH");
        if (c.no_flash != nullptr) setenv("ORVEL_NO_FLASH", c.no_flash, 1);
        if (c.force_flash != nullptr) setenv("ORVEL_FORCE_FLASH", c.force_flash, 1);
        // The pointer stays empty unless the case wants Metal. It is released at the end of each
        // pass, so the next case sees the real kind again.
        std::unique_ptr<KindOverride> kind;
        if (c.metal) kind = std::make_unique<KindOverride>(orvel::BackendKind::Metal);
        orvel_session* s = nullptr;
        ASSERT_EQ(orvel_session_init(m.model, nullptr, &s), ORVEL_STATUS_OK);
        auto* cs = static_cast<CanarySession*>(s);
        EXPECT_EQ(cs->enc_flash, c.enc);
        EXPECT_EQ(cs->dec_flash, c.dec);
        EXPECT_EQ(cs->kv.n_batch, 1);
        // Opening a session reserves no cache memory yet.
        EXPECT_FALSE(cs->kv.allocated());
        orvel_session_free(s);
    }
    unsetenv("ORVEL_NO_FLASH");
    unsetenv("ORVEL_FORCE_FLASH");
}

TEST(CanarySession, ParametersAndForeignModels) {
    Model m;
    orvel_session_params p;
    orvel_session_params_init(&p);
    p.n_threads = 3;
    p.precision = ORVEL_PRECISION_F32;
    p.n_ctx = 77;
    orvel_session* s = nullptr;
    ASSERT_EQ(orvel::canary::init_context(m.model, &p, &s), ORVEL_STATUS_OK);
    EXPECT_EQ(s->n_threads, 3);
    EXPECT_EQ(s->precision, ORVEL_PRECISION_F32);
    EXPECT_EQ(s->n_ctx, 77);
    EXPECT_EQ(s->model, m.model);
    orvel_session_free(s);

    // The record still holds n_ctx = 77, but its stated size says the field is not there. The
    // session must fall back to 0 and not read it.
    p.struct_size = 16; // the record ends before n_ctx
    s = nullptr;
    ASSERT_EQ(orvel::canary::init_context(m.model, &p, &s), ORVEL_STATUS_OK);
    EXPECT_EQ(s->n_ctx, 0);
    orvel_session_free(s);
    // The public entry point has to respect the short record in the same way as the family's
    // function.
    ASSERT_EQ(orvel_session_init(m.model, &p, &s), ORVEL_STATUS_OK);
    EXPECT_EQ(s->n_ctx, 0);
    orvel_session_free(s);

    // A model that adds nothing to the base type, so init_context must recognise that it is not a
    // CanaryModel before using it as one. On refusal the output pointer stays null.
    struct Foreign : orvel_model {};
    Foreign other;
    s = nullptr;
    EXPECT_EQ(orvel::canary::init_context(&other, nullptr, &s), ORVEL_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(orvel::canary::kv_type_for(ORVEL_PRECISION_F32), GGML_TYPE_F32);
    EXPECT_EQ(orvel::canary::kv_type_for(ORVEL_PRECISION_F16), GGML_TYPE_F16);
    // AUTO stores the cache as F16; F32 has to be asked for.
    EXPECT_EQ(orvel::canary::kv_type_for(ORVEL_PRECISION_AUTO), GGML_TYPE_F16);
}

TEST(CanaryKvCache, RefusesBadTypesAndSizes) {
    Model m;
    ggml_backend_t be = m.cm().backends.primary;
    // One cache goes through all the cases, so each refusal must leave it unallocated for the
    // next.
    CanaryKvCache kv;
    struct Case {
        const char* what;
        bool batched;
        int32_t n_ctx, T_enc, d, layers, n_batch;
        ggml_type type;
        const char* msg;
    };
    // A batched call for one utterance gives the message without "(batched)", so it goes through
    // the single layout's check. In the last row the self cache would need 2^10 * 2^16 * 2^20 *
    // 2^30 = 2^76 elements, which wraps to 0 in 64 bits, so the overflow must be caught while
    // multiplying.
    const Case cases[] = {
        {"Q8_0", false, 8, 4, 16, 2, 1, GGML_TYPE_Q8_0, "canary kv_cache: unsupported kv_type=8"},
        {"BF16 batched", true, 8, 4, 16, 2, 3, GGML_TYPE_BF16, "canary kv_cache(batched): unsupported kv_type"},
        {"BF16 batched of one", true, 8, 4, 16, 2, 1, GGML_TYPE_BF16, "canary kv_cache: unsupported kv_type=30"},
        {"no positions", false, 0, 4, 16, 2, 1, GGML_TYPE_F16, "invalid size"},
        {"product past 64 bits", true, 1 << 30, 1 << 30, 1 << 16, 1024, 1 << 20, GGML_TYPE_F16, "invalid size"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        const bool ok = c.batched ? orvel::canary::kv_cache_init_batched(kv, be, c.n_ctx, c.T_enc, c.d, c.layers,
                                                                         c.n_batch, c.type)
                                  : orvel::canary::kv_cache_init(kv, be, c.n_ctx, c.T_enc, c.d, c.layers, c.type);
        EXPECT_FALSE(ok);
        EXPECT_FALSE(kv.allocated());
        EXPECT_TRUE(log.contains(c.msg)) << log.joined();
    }
}

// Rows written at the positions the layout formulas give are read back from
// exactly there.
TEST(CanaryKvCache, LayoutsPlaceRowsByTheirFormulas) {
    Model m;
    ggml_backend_t be = m.cm().backends.primary;
    const int32_t L = 2, d = 4, n_ctx = 5, T = 3;
    for (int32_t B : {1, 3}) {
        for (ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16}) {
            SCOPED_TRACE(testing::Message() << "B=" << B << " type=" << ggml_type_name(type));
            CanaryKvCache kv;
            LogCapture log;
            ASSERT_TRUE(orvel::canary::kv_cache_init_batched(kv, be, n_ctx, T, d, L, B, type));
            // The allocation message is expected only for B = 1; a real batch does not log it.
            EXPECT_EQ(log.contains("canary kv_cache: allocated"), B == 1);
            EXPECT_EQ(kv.n_batch, B);
            EXPECT_EQ(kv.n_ctx, n_ctx);
            EXPECT_EQ(kv.T_enc, T);
            EXPECT_FALSE(kv.cross_ready);
            EXPECT_STREQ(ggml_get_name(kv.self_k), "kv_self_k");
            EXPECT_STREQ(ggml_get_name(kv.cross_v), "kv_cross_v");
            EXPECT_EQ(ggml_nelements(kv.self_v), int64_t{L} * d * B * n_ctx);
            EXPECT_EQ(ggml_nelements(kv.cross_k), int64_t{L} * d * B * T);
            // cleared on creation
            std::vector<uint8_t> raw(ggml_nbytes(kv.self_k), 0xff);
            ggml_backend_tensor_get(kv.self_k, raw.data(), 0, raw.size());
            for (uint8_t byte : raw) ASSERT_EQ(byte, 0);
            // one value per (layer, utterance, position): its own code
            const size_t es = ggml_element_size(kv.self_k);
            // Writes one element in the cache's own type. elem counts elements and is turned into
            // a byte offset here; the half is always computed but used only for F16.
            auto put = [&](ggml_tensor* t, int64_t elem, float v) {
                ggml_fp16_t h = ggml_fp32_to_fp16(v);
                ggml_backend_tensor_set(t, type == GGML_TYPE_F32 ? static_cast<const void*>(&v) : &h, elem * es, es);
            };
            // The value tells its own place: l = 1, b = 2, p = 4 with B = 3 goes to element ((1 *
            // 3 + 2) * 5 + 4) * 4 + 1 = 117 as 124. Such small whole numbers are exact in F16 too,
            // so the checks below can ask for equality.
            for (int32_t l = 0; l < L; ++l)
                for (int32_t b = 0; b < B; ++b) {
                    for (int32_t p = 0; p < n_ctx; ++p)
                        put(kv.self_k, ((int64_t{l} * B + b) * n_ctx + p) * d + 1, 100.0f * l + 10.0f * b + p);
                    for (int32_t t = 0; t < T; ++t)
                        put(kv.cross_v, ((int64_t{l} * B + b) * T + t) * d + 2, 100.0f * l + 10.0f * b + t);
                }
            // the single layout is the batched one with B = 1
            std::vector<float> self(static_cast<size_t>(ggml_nelements(kv.self_k)));
            std::vector<float> cross(static_cast<size_t>(ggml_nelements(kv.cross_v)));
            read_cache(kv.self_k, self);
            read_cache(kv.cross_v, cross);
            // Counting the non-zero elements shows that no two positions share one: B = 3 gives 2
            // * 3 * 5 - 1 = 29, and an overlap would give fewer.
            int written = 0;
            for (size_t i = 0; i < self.size(); ++i) written += self[i] != 0.0f;
            EXPECT_EQ(written, L * B * n_ctx - 1); // (0, 0, 0) holds 0 itself
            for (int32_t l = 0; l < L; ++l)
                for (int32_t b = 0; b < B; ++b) {
                    for (int32_t p = 0; p < n_ctx; ++p)
                        EXPECT_EQ(self[static_cast<size_t>(((l * B + b) * n_ctx + p) * d + 1)], 100.0f * l + 10.0f * b + p);
                    for (int32_t t = 0; t < T; ++t)
                        EXPECT_EQ(cross[static_cast<size_t>(((l * B + b) * T + t) * d + 2)], 100.0f * l + 10.0f * b + t);
                }
            // These are set by hand so that the reset in free() can be seen; otherwise they would
            // already hold their starting values.
            kv.filled = kv.filled_copy = 3;
            kv.cross_ready = true;
            kv.free();
            EXPECT_FALSE(kv.allocated());
            EXPECT_EQ(kv.self_k, nullptr);
            EXPECT_EQ(kv.filled, 0);
            EXPECT_EQ(kv.filled_copy, 0);
            // Back to the single layout's value, also after a batch of three.
            EXPECT_EQ(kv.n_batch, 1);
            EXPECT_FALSE(kv.cross_ready);
            EXPECT_EQ(kv.n_ctx, n_ctx); // kept
            EXPECT_EQ(kv.T_enc, T);
        }
    }
}

} // namespace
