// Loading Moonshine Streaming model files: every refusal with its status and
// message, the files that must load, the capabilities and the session's
// flash choice; and the frame, mask, dump and budget arithmetic the graphs
// and runs rely on.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include "core/backends.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "models/moonshine_streaming/graphs.h"
#include "models/moonshine_streaming/hparams.h"
#include "models/moonshine_streaming/model.h"
#include "models/moonshine_streaming/run_internal.h"
#include "models/moonshine_streaming/steps.h"
#include "mss_fixture.h"

namespace {

using orvel::test::FixtureSpec;
using orvel::test::LogCapture;
using orvel::test::MssCase;
using orvel::test::MssGeometry;
namespace mss = orvel::moonshine_streaming;

// Prefix of the model's own keys. It sits at namespace scope so that the captureless lambdas in
// the tables below can use it and still convert to plain function pointers.
const std::string P = "stt.moonshine_streaming.";
// NaN compares false with everything, so a range check written as "refuse when x <= 0" would let
// it through. The NaN rows below hold the loader to a check that catches it.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Each row spoils a valid fixture in one respect, opens it, and looks for the message of exactly
// that fault. A new row should keep the rest of the file valid, or an earlier check may refuse it
// first with another message.
TEST(MoonshineStreamingLoad, RefusalsNameTheirCause) {
    struct Case {
        const char* what;
        void (*mutate)(FixtureSpec&);
        // Matched with contains() against the captured log, so it may be a part of a longer line.
        const char* msg;
    };
    // Two rows guard against 32-bit products: 65536 * 65536 is 2^32, which wraps to 0 and would
    // pass as "not wider than 16", and 16 * 268435457 is 2^32 + 16, which wraps to exactly 16. The
    // pad id 0x80000000 does not fit a signed 32-bit id. The start id 12 equals the vocabulary
    // size and so is one past the last valid id, 11. A rotary factor of 0.1 over 8 head dimensions
    // gives 0.8, which leaves no pair to rotate.
    const Case cases[] = {
        {"encoder n_layers missing", [](FixtureSpec& f) { f.remove(P + "encoder.n_layers"); },
         "moonshine_streaming: required KV \"stt.moonshine_streaming.encoder.n_layers\" missing or wrong type"},
        {"encoder n_kv_heads a string", [](FixtureSpec& f) { f.set_str(P + "encoder.n_kv_heads", "2"); },
         "moonshine_streaming: KV stt.moonshine_streaming.encoder.n_kv_heads has wrong type"},
        {"frame_ms missing", [](FixtureSpec& f) { f.remove(P + "encoder.frame_ms"); },
         "moonshine_streaming: required KV \"stt.moonshine_streaming.encoder.frame_ms\" missing or wrong type"},
        {"windows missing", [](FixtureSpec& f) { f.remove(P + "encoder.sliding_windows"); },
         "moonshine_streaming: missing required KV stt.moonshine_streaming.encoder.sliding_windows"},
        {"windows of floats",
         [](FixtureSpec& f) {
             // Four entries are the right count for two layers, so the element type is all that is
             // wrong. The 6 in the message is GGUF's number for float32.
             f.set_arr_f32(P + "encoder.sliding_windows", {4, 1, 2, 3});
         },
         "moonshine_streaming: KV stt.moonshine_streaming.encoder.sliding_windows array element type is not u32/i32 "
         "(got 6)"},
        {"cmvn eps a u32", [](FixtureSpec& f) { f.set_u32(P + "cmvn_eps", 1); },
         "moonshine_streaming: KV stt.moonshine_streaming.cmvn_eps has wrong type"},
        {"encoder head_dim 0", [](FixtureSpec& f) { f.set_u32(P + "encoder.head_dim", 0); },
         "moonshine_streaming: encoder hparams must be positive"},
        {"encoder heads wider than d", [](FixtureSpec& f) { f.set_u32(P + "encoder.head_dim", 9); },
         "moonshine_streaming: encoder d_model (16) < n_heads (2) * head_dim (9)"},
        {"encoder head product wraps to 0 in 32 bits",
         [](FixtureSpec& f) { f.set_u32(P + "encoder.n_heads", 65536).set_u32(P + "encoder.head_dim", 65536); },
         "moonshine_streaming: encoder d_model (16) < n_heads (65536) * head_dim (65536)"},
        {"positions 0", [](FixtureSpec& f) { f.set_u32(P + "decoder.max_position_embeddings", 0); },
         "moonshine_streaming: decoder hparams must be positive"},
        {"decoder heads do not fill d", [](FixtureSpec& f) { f.set_u32(P + "decoder.head_dim", 6); },
         "moonshine_streaming: decoder d_model (16) != n_heads (2) * head_dim (6)"},
        {"decoder head product wraps to d in 32 bits",
         [](FixtureSpec& f) { f.set_u32(P + "decoder.n_heads", 16).set_u32(P + "decoder.head_dim", 268435457); },
         "moonshine_streaming: decoder d_model (16) != n_heads (16) * head_dim (268435457)"},
        {"encoder relu", [](FixtureSpec& f) { f.set_str(P + "encoder.activation", "relu"); },
         "moonshine_streaming: only \"gelu\" encoder activation supported (got \"relu\")"},
        {"decoder gelu", [](FixtureSpec& f) { f.set_str(P + "decoder.activation", "gelu"); },
         "moonshine_streaming: only \"silu\" decoder activation supported (got \"gelu\")"},
        {"tied head, lm_head present", [](FixtureSpec& f) { f.set_bool(P + "decoder.tie_word_embeddings", true); },
         "moonshine_streaming: tie_word_embeddings=true is not supported (reference always carries a separate "
         "proj_out.weight)"},
        {"attention bias", [](FixtureSpec& f) { f.set_bool(P + "attention_bias", true); },
         "moonshine_streaming: attention_bias=true is not supported"},
        {"rotary 1.5", [](FixtureSpec& f) { f.set_f32(P + "partial_rotary_factor", 1.5f); },
         "moonshine_streaming: invalid partial_rotary_factor=1.5 (expected (0, 1])"},
        {"rotary NaN", [](FixtureSpec& f) { f.set_f32(P + "partial_rotary_factor", kNaN); },
         "moonshine_streaming: stt.moonshine_streaming.partial_rotary_factor = nan is out of range"},
        {"rotary rounds to 0", [](FixtureSpec& f) { f.set_f32(P + "partial_rotary_factor", 0.1f); },
         "moonshine_streaming: stt.moonshine_streaming.partial_rotary_factor = 0.1 rotates 0 of the decoder's 8 head "
         "dimensions (at least 2 needed)"},
        {"mel front-end", [](FixtureSpec& f) { f.set_str("stt.frontend.type", "mel"); },
         "moonshine_streaming: unsupported frontend type \"mel\" (only \"raw\")"},
        {"8 kHz", [](FixtureSpec& f) { f.set_u32("stt.frontend.sample_rate", 8000); },
         "moonshine_streaming: unsupported sample_rate=8000 (only 16000 Hz)"},
        {"frame_len 0", [](FixtureSpec& f) { f.set_u32(P + "encoder.frame_len", 0); },
         "moonshine_streaming: invalid encoder frame_len=0"},
        {"frame_len 16001", [](FixtureSpec& f) { f.set_u32(P + "encoder.frame_len", 16001); },
         "moonshine_streaming: stt.moonshine_streaming.encoder.frame_len = 16001 is out of range [1, 16000]"},
        {"three window entries for two layers",
         [](FixtureSpec& f) {
             // Each layer takes a pair of entries, so two layers need four. The message prints the
             // layer count 2 inside "2 * n_layers (2)", not the product.
             f.set_arr_u32(P + "encoder.sliding_windows", {4, 1, 2});
         },
         "moonshine_streaming: encoder.sliding_windows length 3 != 2 * n_layers (2)"},
        {"window 0",
         [](FixtureSpec& f) {
             // Zero lies just below the range. A window counts the frame itself, so 1 is the
             // smallest that leaves a frame anything to attend to.
             f.set_arr_u32(P + "encoder.sliding_windows", {4, 0, 2, 3});
         },
         "moonshine_streaming: stt.moonshine_streaming.encoder.sliding_windows[1] = 0 is out of range [1, 4096]"},
        {"window 5000",
         [](FixtureSpec& f) {
             // Index 2 is the first entry of the second layer's pair, so the range check has to go
             // past the first layer. The index in the message counts through the flat array.
             f.set_arr_u32(P + "encoder.sliding_windows", {4, 1, 5000, 3});
         },
         "moonshine_streaming: stt.moonshine_streaming.encoder.sliding_windows[2] = 5000 is out of range [1, 4096]"},
        {"hidden size disagrees", [](FixtureSpec& f) { f.set_u32(P + "encoder_hidden_size", 20); },
         "moonshine_streaming: encoder_hidden_size (20) disagrees with encoder.d_model (16)"},
        {"pad id 2^31", [](FixtureSpec& f) { f.set_u32(P + "pad_token_id", 0x80000000u); },
         "moonshine_streaming: special token IDs must be set"},
        {"start id = vocab", [](FixtureSpec& f) { f.set_u32(P + "decoder_start_token_id", 12); },
         "moonshine_streaming: stt.moonshine_streaming.decoder_start_token_id = 12 is out of range [0, 11]"},
        {"eos id beyond vocab", [](FixtureSpec& f) { f.set_u32(P + "eos_token_id", 99); },
         "moonshine_streaming: stt.moonshine_streaming.eos_token_id = 99 is out of range [0, 11]"},
        {"cmvn eps 0", [](FixtureSpec& f) { f.set_f32(P + "cmvn_eps", 0.0f); },
         "moonshine_streaming: stt.moonshine_streaming.cmvn_eps = 0 is out of range"},
        {"cmvn eps NaN", [](FixtureSpec& f) { f.set_f32(P + "cmvn_eps", kNaN); },
         "moonshine_streaming: stt.moonshine_streaming.cmvn_eps = nan is out of range"},
        {"rope theta inf", [](FixtureSpec& f) { f.set_f32(P + "rope_theta", kInf); },
         "moonshine_streaming: stt.moonshine_streaming.rope_theta = inf is out of range"},
        {"rope theta negative", [](FixtureSpec& f) { f.set_f32(P + "rope_theta", -1.0f); },
         "moonshine_streaming: stt.moonshine_streaming.rope_theta = -1 is out of range"},
        {"positions 70000", [](FixtureSpec& f) { f.set_u32(P + "decoder.max_position_embeddings", 70000); },
         "moonshine_streaming: stt.moonshine_streaming.decoder.max_position_embeddings = 70000 is out of range [1, "
         "65536]"},
        {"65 encoder layers",
         [](FixtureSpec& f) {
             // The window array grows along with the layer count, 2 * 65 = 130 entries, so its
             // length agrees and the layer limit is what refuses the file.
             f.set_u32(P + "encoder.n_layers", 65)
                 .set_arr_u32(P + "encoder.sliding_windows", std::vector<uint32_t>(130, 2));
         },
         "moonshine_streaming: stt.moonshine_streaming.encoder.n_layers = 65 is out of range [1, 64]"},
        {"head padding 300", [](FixtureSpec& f) { f.set_u32(P + "pad_head_dim_to_multiple_of", 300); },
         "moonshine_streaming: stt.moonshine_streaming.pad_head_dim_to_multiple_of = 300 is out of range [0, 256]"},
        {"widths differ without a projection",
         [](FixtureSpec& f) { f.set_u32(P + "decoder.d_model", 24).set_u32(P + "decoder.n_heads", 3); },
         "moonshine_streaming: encoder d_model (16) != decoder d_model (24) but adapter_has_proj=false"},
        // the catalogue
        {"separate head missing", [](FixtureSpec& f) { f.remove_tensor("dec.lm_head.weight"); },
         "moonshine_streaming: missing tensor \"dec.lm_head.weight\""},
        {"projection claimed but absent", [](FixtureSpec& f) { f.set_bool(P + "adapter_has_proj", true); },
         "moonshine_streaming: missing tensor \"adapter.proj.weight\""},
        {"position table short",
         [](FixtureSpec& f) {
             // The tensor is removed before it is added again under the same name, so the file
             // holds it once. Sizes are in ggml's order, row width first: 16 wide with 31 rows,
             // where 32 positions need 32 rows.
             f.remove_tensor("adapter.pos_emb.weight").add_tensor("adapter.pos_emb.weight", {16, 31});
         },
         "moonshine_streaming: tensor \"adapter.pos_emb.weight\" shape mismatch: expected ne[1]=32, got 31"},
        {"query projection full width",
         [](FixtureSpec& f) {
             // The fixture's encoder attention is narrower than the model: 2 heads of 6 make 12
             // outputs for 16 inputs. A square 16 by 16 matrix would be right only if the heads
             // filled the model width.
             f.remove_tensor("enc.blocks.0.attn.q.weight").add_tensor("enc.blocks.0.attn.q.weight", {16, 16});
         },
         "moonshine_streaming: tensor \"enc.blocks.0.attn.q.weight\" shape mismatch: expected ne[1]=12, got 16"},
        {"quantised convolution",
         [](FixtureSpec& f) {
             // Only the type is at issue here. F16 kernels do load, as the reference test runs
             // with them, so BF16 shows that not just any 16-bit float type is accepted.
             f.remove_tensor("enc.embedder.conv1.weight")
                 .add_tensor("enc.embedder.conv1.weight", {5, 16, 32}, GGML_TYPE_BF16);
         },
         "moonshine_streaming: tensor \"enc.embedder.conv1.weight\" type mismatch"},
    };
    // A new MssCase for each row keeps one row's changes and its failed open out of the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MssCase mc;
        // The spec is built here because the mutation needs something to edit. Building it after
        // the mutation would overwrite the change.
        mc.spec = orvel::test::make_mss_fixture(mc.g);
        c.mutate(mc.spec);
        // Created before open() so that the loader's messages are captured.
        LogCapture log;
        EXPECT_EQ(mc.open(), ORVEL_STATUS_GGUF_LOAD_ERROR);
        // A refusal must also leave the caller without a model handle, not just with an error
        // status.
        EXPECT_EQ(mc.model, nullptr);
        EXPECT_TRUE(log.contains(c.msg)) << log.joined();
    }
}

// The counterpart of the refusals: variations that must load, with the capabilities they report.
// The audio limit is the smaller of two figures, positions * 4 * frame_len samples at 16 samples
// per millisecond, and 250 ms per position.
TEST(MoonshineStreamingLoad, AcceptedFilesAndCapabilities) {
    struct Case {
        const char* what;
        // The two hooks act at different stages. geom changes the sizes before the fixture is
        // built, so keys and tensors follow together; mutate edits single entries of the finished
        // spec.
        void (*geom)(MssGeometry&);
        void (*mutate)(FixtureSpec&);
        bool streaming;
        int64_t max_audio_ms;
    };
    // 32 positions of 4 x 16 samples: 128 ms, well below 32 x 250.
    const Case cases[] = {
        {"as written", [](MssGeometry&) {}, [](FixtureSpec&) {}, true, 128},
        {"hidden size absent", [](MssGeometry&) {}, [](FixtureSpec& f) { f.remove(P + "encoder_hidden_size"); }, true,
         128},
        {"288 = 8 heads of 36",
         [](MssGeometry& g) {
             // Both widths equal heads times head size, 8 * 36 = 288. The decoder demands that
             // equality, while the encoder would also accept narrower heads.
             g.d = g.D = 288;
             g.enc_heads = g.dec_heads = 8;
             g.enc_head_dim = g.dec_head_dim = 36;
             g.n_layers_enc = g.n_layers_dec = 1;
             // One encoder layer takes one pair of windows, so this has to shrink together with
             // the layer count above.
             g.windows = {16, 4};
         },
         [](FixtureSpec&) {}, true, 128},
        {"projection to a wider decoder",
         [](MssGeometry& g) {
             // Without the projection, widths of 16 and 24 would be refused. Three decoder heads
             // of 8 fill the new width of 24.
             g.adapter_proj = true;
             g.D = 24;
             g.dec_heads = 3;
         },
         [](FixtureSpec&) {}, true, 128},
        {"streaming off in the file, translate claimed", [](MssGeometry&) {},
         [](FixtureSpec& f) {
             // The streaming flag is taken from the file, but the translate claim is not: the
             // check below expects translate to be false for this row too.
             f.set_bool("stt.capability.streaming", false).set_bool("stt.capability.translate", true);
         },
         false, 128},
        {"frames of 80, 4096 positions: the cap binds first",
         [](MssGeometry& g) {
             // 4096 * 4 * 80 = 1310720 samples, or 81920 ms, far below the 1024000 ms that 250 ms
             // per position would allow.
             g.frame_len = 80;
             g.max_pos = 4096;
         },
         [](FixtureSpec&) {}, true, 81920},
        {"frames of 16000, 2 positions: 250 ms per position binds",
         [](MssGeometry& g) {
             // Here the order turns round: 2 * 4 * 16000 = 128000 samples would be 8000 ms, but
             // two positions at 250 ms each allow just 500 ms.
             g.frame_len = 16000;
             g.max_pos = 2;
         },
         [](FixtureSpec&) {}, true, 500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MssCase mc;
        // The order matters: geometry first, then the fixture built from it, then the edits to
        // that fixture.
        c.geom(mc.g);
        mc.spec = orvel::test::make_mss_fixture(mc.g);
        c.mutate(mc.spec);
        LogCapture log;
        // An ASSERT, since the calls below need the model that a failed open does not give.
        ASSERT_EQ(mc.open(), ORVEL_STATUS_OK) << log.joined();
        orvel_capabilities caps;
        orvel_capabilities_init(&caps);
        ASSERT_EQ(orvel_model_get_capabilities(mc.model, &caps), ORVEL_STATUS_OK);
        EXPECT_EQ(caps.max_audio_ms, c.max_audio_ms);
        EXPECT_EQ(caps.streaming, c.streaming);
        EXPECT_EQ(caps.sample_rate, 16000);
        EXPECT_FALSE(caps.translate);
        EXPECT_EQ(caps.max_timestamp_kind, 0);
        EXPECT_STREQ(orvel_model_variant_string(mc.model), "moonshine-streaming");
    }
}

// Flash attention is chosen when a session is made, separately for encoder and decoder, and is on
// unless ORVEL_NO_FLASH turns it off. One model serves all rows; each row makes its own session
// under another backend kind or environment.
TEST(MoonshineStreamingLoad, SessionsStartWithFlashOnEveryBackend) {
    MssCase mc;
    ASSERT_EQ(mc.open(), ORVEL_STATUS_OK);
    const struct {
        orvel::BackendKind kind;
        // Null leaves the variable unset, which is not the same as setting it to an empty string.
        const char* no_flash;
        bool on;
    } cases[] = {
        {orvel::BackendKind::Cpu, nullptr, true},
        {orvel::BackendKind::Metal, nullptr, true},
        {orvel::BackendKind::Metal, "1", false},
    };
    for (const auto& c : cases) {
        // The backend kind and the variable must both be in place before orvel_session_init, as
        // the flags are read straight after it without any run in between.
        orvel::testing::set_backend_kind_override(c.kind);
        if (c.no_flash != nullptr) setenv("ORVEL_NO_FLASH", c.no_flash, 1);
        orvel_session* s = nullptr;
        ASSERT_EQ(orvel_session_init(mc.model, nullptr, &s), ORVEL_STATUS_OK);
        auto* ms = static_cast<mss::MoonshineStreamingSession*>(s);
        EXPECT_EQ(ms->enc_flash, c.on) << static_cast<int>(c.kind);
        EXPECT_EQ(ms->dec_flash, c.on) << static_cast<int>(c.kind);
        orvel_session_free(s);
        // The environment belongs to the whole process, so the setting is taken back before it can
        // reach another session. Unsetting a variable that was not set does no harm.
        unsetenv("ORVEL_NO_FLASH");
    }
    // The override is global as well and would otherwise carry over into later tests.
    orvel::testing::clear_backend_kind_override();
}

// Plain functions checked against hand-worked numbers; no model file is opened. The one hp object
// is changed as the test goes on, so later blocks set the fields they depend on.
TEST(MoonshineStreamingArithmetic, FramesMasksDumpsAndBudgets) {
    mss::MoonshineStreamingHParams hp;
    hp.frame_len = 80;
    // Whole frames are counted first, then halved twice, rounding up: 800 samples give 10 frames,
    // then 5, then 3. With 850 samples the last 50 do not fill a frame, so the result is still 3.
    // Anything under one frame, negative counts included, gives 0.
    const struct { int32_t n, want; } frames[] = {{800, 3}, {79, 0}, {80, 1}, {0, 0}, {-80, 0}, {16000, 50}, {850, 3}};
    for (const auto& c : frames)
        EXPECT_EQ(mss::encoder_t_enc(hp, c.n), c.want) << c.n;

    // Lengths go up to the next multiple of the frame: 80 stays 80, 81 becomes 160. A frame length
    // of zero or less means no padding, which also avoids a division by zero.
    const struct {
        int32_t n, f;
        size_t want;
    } pads[] = {{1, 80, 80}, {80, 80, 80}, {81, 80, 160}, {5, 0, 5}, {5, -3, 5}};
    for (const auto& c : pads) {
        std::vector<float> x(static_cast<size_t>(c.n), 1.0f);
        const std::vector<float> y = mss::right_pad_pcm(x.data(), c.n, c.f);
        // The size is asserted first, as the loop below takes its bound from y and would miss
        // samples that are absent.
        ASSERT_EQ(y.size(), c.want) << c.n << " " << c.f;
        for (size_t i = 0; i < y.size(); ++i)
            EXPECT_EQ(y[i], i < x.size() ? 1.0f : 0.0f) << i;
    }

    // Row 20 of (16, 4) over 40 frames admits 5 .. 23; (1, 1) the diagonal.
    const struct {
        // Both widths count the frame itself, so (16, 4) reaches 15 frames back and 3 ahead, and
        // (1, 1) leaves the diagonal. Rows 0 and 39 show the window cut off at the two ends of the
        // clip.
        int32_t T, left, right, row, first, last;
    } masks[] = {
        {40, 16, 4, 20, 5, 23}, {40, 16, 4, 0, 0, 3}, {40, 16, 4, 39, 24, 39}, {6, 1, 1, 3, 3, 3}, {1, 1, 1, 0, 0, 0}};
    for (const auto& c : masks) {
        std::vector<float> m;
        mss::build_sliding_window_mask(c.T, c.left, c.right, m);
        ASSERT_EQ(m.size(), static_cast<size_t>(c.T) * c.T);
        for (int32_t j = 0; j < c.T; ++j) {
            // The mask is stored row by row, the row being the frame that attends. Zero leaves an
            // attention score as it is; minus infinity turns its weight to 0 in the soft-max.
            const float v = m[static_cast<size_t>(c.row) * c.T + j];
            if (j >= c.first && j <= c.last)
                EXPECT_EQ(v, 0.0f) << c.row << "," << j;
            else
                EXPECT_TRUE(std::isinf(v) && v < 0) << c.row << "," << j;
        }
    }
    // The host attention's key ranges hold each row's open keys and no other,
    // windows shorter and longer than the clip included.
    const struct {
        int32_t T, left, right;
    } windows[] = {{40, 16, 4}, {6, 1, 1}, {1, 1, 1}, {33, 64, 2}, {17, 3, 40}, {50, 50, 50}};
    for (const auto& c : windows) {
        std::vector<float> m, b;
        mss::build_sliding_window_mask(c.T, c.left, c.right, m);
        // The same windows in the compact form: two numbers per row instead of T, the first open
        // key and the one past the last. For row 20 of (16, 4) over 40 frames these are 5 and 24.
        mss::build_sliding_window_bounds(c.T, c.left, c.right, b);
        ASSERT_EQ(b.size(), static_cast<size_t>(2 * c.T));
        for (int32_t i = 0; i < c.T; ++i)
            for (int32_t j = 0; j < c.T; ++j) {
                // The range is half-open, so the second bound is compared with "<"; with "<="
                // every row whose window ends inside the clip would gain one key.
                const bool open = j >= b[static_cast<size_t>(2 * i)] && j < b[static_cast<size_t>(2 * i + 1)];
                EXPECT_EQ(open, m[static_cast<size_t>(i) * c.T + j] == 0.0f)
                    << c.T << " " << c.left << " " << c.right << ": " << i << "," << j;
            }
    }

    const struct {
        // Eight blocks or fewer are all dumped here; ten and twelve give five spread evenly from
        // first to last. For 12 the points are 0, 2.75, 5.5, 8.25 and 11, giving 0, 3, 6, 8, 11.
        // For 10 the middle point 4.5 becomes 4, so halves go to the even neighbour.
        int32_t n;
        std::vector<int32_t> want;
    } dumps[] = {{12, {0, 3, 6, 8, 11}}, {8, {0, 1, 2, 3, 4, 5, 6, 7}}, {10, {0, 2, 4, 7, 9}}, {1, {0}}};
    for (const auto& c : dumps) {
        std::vector<int32_t> got;
        for (int32_t i = 0; i < c.n; ++i)
            if (mss::dump_block_index(i, c.n)) got.push_back(i);
        EXPECT_EQ(got, c.want) << c.n;
    }

    // 1 s of audio at frames of 80 is 50 encoder frames: 6.5 tokens a second
    // plus 24; the position cap binds below that; the product passes 2^31.
    const struct {
        // 50 frames * 4 * 80 = 16000 samples, so 6.5 + 24 = 30.5, cut to 30. Two million frames
        // are 40000 s and would ask for 260024 tokens, so the cap of 65536 holds. A frame length
        // of 0 gives no duration, and the budget falls back to the cap; no frames at all still
        // leave the 24.
        int32_t f, Q, T, want;
    } budgets[] = {{80, 448, 50, 30},           {80, 28, 50, 28},  {80, 30, 50, 30},
                   {80, 65536, 2000000, 65536}, {0, 448, 50, 448}, {80, 448, 0, 24}};
    for (const auto& c : budgets) {
        hp.frame_len = c.f;
        hp.max_position_embeddings = c.Q;
        EXPECT_EQ(mss::generation_budget(hp, c.T), c.want) << c.f << " " << c.Q << " " << c.T;
    }

    const struct {
        // Q is the model's position count, P the batch's cap, which stops at 2048, and W the first
        // cache window: the largest power of two that fits in P, but at most 64. So 40 starts at
        // 32 and 3 starts at 2.
        int32_t Q, P, W;
    } caps[] = {{4096, 2048, 64}, {448, 448, 64}, {64, 64, 64}, {40, 40, 32}, {3, 3, 2}, {1, 1, 1}};
    for (const auto& c : caps) {
        hp.max_position_embeddings = c.Q;
        const int32_t P = mss::batch_position_cap(hp);
        EXPECT_EQ(P, c.P) << c.Q;
        EXPECT_EQ(mss::initial_batch_window(P), c.W) << c.Q;
    }
}

// The builder does no padding of its own and refuses lengths it cannot frame. The order of its
// checks shows in the messages: 0 is an invalid argument before it is too short, and 79 is too
// short before it is "not a multiple".
TEST(MoonshineStreamingArithmetic, EncoderBuilderRefusesUnframedInput) {
    MssCase mc;
    // The sample counts in the table and the messages assume frames of 80.
    mc.g.frame_len = 80;
    ASSERT_EQ(mc.open(), ORVEL_STATUS_OK);
    const auto* m = static_cast<const mss::MoonshineStreamingModel*>(mc.model);
    const struct {
        int32_t n;
        const char* msg;
    } cases[] = {
        {79, "moonshine_streaming encoder: input too short (n_samples=79 → T_enc=0)"},
        {850, "moonshine_streaming encoder: n_samples=850 not a multiple of frame_len=80 (caller must right-pad "
              "before calling)"},
        {0, "moonshine_streaming encoder: invalid arg"},
    };
    for (const auto& c : cases) {
        ggml_init_params ip{};
        ip.mem_size = 0x1000000;
        // With no_alloc the context holds just the descriptions of tensors and graph, so 16 MiB
        // suffices and no tensor data is reserved.
        ip.no_alloc = true;
        ggml_context* ctx = ggml_init(ip);
        LogCapture log;
        const mss::EncoderBuild b = mss::build_encoder_graph(ctx, m->weights, m->hparams, c.n, false);
        // A null graph is how the builder reports refusal. The context still belongs to the test
        // and is freed below either way.
        EXPECT_EQ(b.graph, nullptr) << c.n;
        EXPECT_TRUE(log.contains(c.msg)) << log.joined();
        ggml_free(ctx);
    }
}

// On the host kernels the encoder's windows are key ranges, so its compute
// buffer grows with the input, not its square: twice the frames, at most
// about twice the bytes (the two layers' [T, T] masks alone would be 8 MB
// and 32 MB).
TEST(MoonshineStreamingArithmetic, EncoderBufferGrowsLinearly) {
    MssCase mc;
    // The lengths measured below, 1000 and 2000 encoder frames, need that many adapter positions;
    // the fixture's usual 32 would not hold them.
    mc.g.max_pos = 4096;
    ASSERT_EQ(mc.open(), ORVEL_STATUS_OK);
    const auto* m = static_cast<const mss::MoonshineStreamingModel*>(mc.model);
    if (!m->weights.host_kernels) GTEST_SKIP() << "no host kernels here";
    // The two halvings make four audio frames per encoder frame, so any multiple of this count is
    // framed exactly and passes the builder's length checks.
    const int32_t per_frame = 4 * m->hparams.frame_len;
    // Builds the graph for T encoder frames and returns the size of its compute buffer without
    // running it. The lambda returns a value, so it has to use EXPECT: gtest's ASSERT macros work
    // only in functions returning void.
    auto buffer_bytes = [&](int32_t T) {
        ggml_init_params ip{};
        ip.mem_size = 0x1000000; // the run's encoder context
        ip.no_alloc = true;
        ggml_context* ctx = ggml_init(ip);
        const mss::EncoderBuild b = mss::build_encoder_graph(ctx, m->weights, m->hparams, T * per_frame, true);
        EXPECT_EQ(b.T, T);
        // Proof that the compact windows are in use: each entry has its range input and no mask. A
        // single [T, T] mask left in place would bring the square growth back.
        for (size_t i = 0; i < b.bounds_in.size(); ++i) {
            EXPECT_NE(b.bounds_in[i], nullptr) << i;
            EXPECT_EQ(b.mask_in[i], nullptr) << i;
        }
        ggml_backend_t cpu = ggml_backend_cpu_init();
        ggml_gallocr_t ga = ggml_gallocr_new(ggml_backend_get_default_buffer_type(cpu));
        // The null check comes first, so a failed build is reported as a failure rather than
        // passed on to the allocator.
        EXPECT_TRUE(b.graph != nullptr && ggml_gallocr_reserve(ga, b.graph));
        // The size has to be read before the allocator is freed.
        const size_t bytes = ggml_gallocr_get_buffer_size(ga, 0);
        ggml_gallocr_free(ga);
        ggml_backend_free(cpu);
        ggml_free(ctx);
        return bytes;
    };
    const size_t one = buffer_bytes(1000), two = buffer_bytes(2000);
    // Without this, two sizes of zero would satisfy the comparison below.
    ASSERT_GT(one, 0u);
    // The factor 2.1 leaves some room above exact doubling for parts that do not scale evenly. A
    // buffer ruled by [T, T] tensors would grow by nearly 4.
    EXPECT_LE(static_cast<double>(two), 2.1 * static_cast<double>(one)) << one << " -> " << two << " bytes";
}

} // namespace
