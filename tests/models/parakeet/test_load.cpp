// Loading Parakeet models: the metadata refusals with their messages, the
// streaming capability rule, each head's weights, the load-time rewrites and
// the host decoder's float32 copies.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/model.h"
#include "ggml-backend.h"
#include "models/parakeet/model.h"
#include "parakeet_fixture.h"
#include "support/fixture_rig.h"
#include "support/gguf_writer.h"
#include "support/test_util.h"

namespace {

using orvel::parakeet::ParakeetModel;
using orvel::test::FixtureSpec;
using orvel::test::LogCapture;
using orvel::test::make_parakeet_fixture;
using orvel::test::ParakeetGeometry;
using orvel::test::TempDir;

// A std::string rather than a char pointer, so that E + "n_layers" builds the full key. It has
// static storage, which lets the captureless lambdas in the tables below use it.
const std::string E = "stt.parakeet.encoder.";

// Returns the status instead of asserting on it, because some tests expect a refusal and others a
// model. On success the caller owns the model in *out and releases it with orvel_model_free.
orvel_status load(const FixtureSpec& f, const TempDir& dir, orvel_model** out) {
    return orvel::test::load_fixture(f, dir, out);
}

// Reads a tensor back through the backend interface instead of dereferencing its data pointer, so
// the comparison does not depend on where the buffer lives. The byte count assumes four bytes per
// element, which is why the type is checked here. The tensor must be non-null and already have its
// data loaded.
std::vector<float> backend_values(const ggml_tensor* t) {
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    EXPECT_EQ(t->type, GGML_TYPE_F32);
    ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    return v;
}

// One row of the refusal table: a change applied to an otherwise loadable fixture and the message
// it must cause. The change is a plain function pointer, so a row's lambda cannot capture anything
// and rows stay independent of each other.
struct Mutation {
    const char* what;
    void (*mutate)(FixtureSpec&);
    const char* msg; // the one error message, exactly
};

// Every refusal is status 4 with exactly one error message.
TEST(ParakeetHParams, MutationsAreRefusedWithTheirMessage) {
    // The loader stops at the first broken rule, so a row must leave the fixture valid for the
    // checks that run before its own. That is why some rows change two or more keys. The messages
    // also show the fixture's defaults: d_model 16, two encoder blocks, a convolution kernel of 5,
    // a tdt head and four extra joint outputs.
    const Mutation cases[] = {
        // types
        {"n_layers as INT32", [](FixtureSpec& f) { f.set_i32(E + "n_layers", 2); },
         "parakeet: required KV \"stt.parakeet.encoder.n_layers\" missing or wrong type"},
        {"pos_emb_max_len missing", [](FixtureSpec& f) { f.remove(E + "pos_emb_max_len"); },
         "parakeet: required KV \"stt.parakeet.encoder.pos_emb_max_len\" missing or wrong type"},
        {"use_bias as UINT32", [](FixtureSpec& f) { f.set_u32(E + "use_bias", 1); },
         "parakeet: optional KV \"stt.parakeet.encoder.use_bias\" has wrong type"},
        {"att_context_left as UINT32", [](FixtureSpec& f) { f.set_u32(E + "att_context_left", 4); },
         "parakeet: optional KV \"stt.parakeet.encoder.att_context_left\" has wrong type"},
        {"att_context_style as INT32", [](FixtureSpec& f) { f.set_i32(E + "att_context_style", 0); },
         "parakeet: optional KV \"stt.parakeet.encoder.att_context_style\" has wrong type"},
        {"f_min as UINT32", [](FixtureSpec& f) { f.set_u32("stt.frontend.f_min", 0); },
         "parakeet: required KV \"stt.frontend.f_min\" missing or wrong type"},
        {"joint.activation missing", [](FixtureSpec& f) { f.remove("stt.parakeet.joint.activation"); },
         "parakeet: required KV \"stt.parakeet.joint.activation\" missing or wrong type"},
        // context menus
        {"empty context menu", [](FixtureSpec& f) { f.set_arr_i32(E + "att_context_size_choices", {}); },
         "parakeet: stt.parakeet.encoder.att_context_size_choices has odd length 0 (expected pairs)"},
        {"odd context menu", [](FixtureSpec& f) { f.set_arr_i32(E + "att_context_size_choices", {-1, -1, 4}); },
         "parakeet: stt.parakeet.encoder.att_context_size_choices has odd length 3 (expected pairs)"},
        {"menu entry 0 differs",
         [](FixtureSpec& f) { f.set_arr_i32(E + "att_context_size_choices", {70, 13, -1, -1}); },
         "parakeet: att_context_size_choices[0] = (70, 13) but att_context_left/right = (-1, -1); GGUF is "
         "inconsistent"},
        {"context menu of UINT32", [](FixtureSpec& f) { f.set_arr_u32(E + "att_context_size_choices", {1, 1}); },
         "parakeet: stt.parakeet.encoder.att_context_size_choices has wrong type (expected int32 array)"},
        {"chunk menu of strings", [](FixtureSpec& f) { f.set_arr_str(E + "att_chunk_chunk_choices", {"a"}); },
         "parakeet: stt.parakeet.encoder.att_chunk_chunk_choices has wrong type (expected int32 array)"},
        // enumerations
        {"style 2 without menus", [](FixtureSpec& f) { f.set_str(E + "att_context_style", "chunked_limited_with_rc"); },
         "parakeet: att_context_style=chunked_limited_with_rc requires non-empty att_chunk_{left,chunk,right}_choices "
         "arrays in the GGUF; got 0/0/0 entries"},
        {"style 2 with one menu",
         [](FixtureSpec& f) {
             // Only the left menu is filled, with two entries, so the message counts 2/0/0. One
             // usable menu is not enough: this style needs entries in each of the three.
             f.set_str(E + "att_context_style", "chunked_limited_with_rc").set_arr_i32(E + "att_chunk_left_choices", {1, 2});
         },
         "parakeet: att_context_style=chunked_limited_with_rc requires non-empty att_chunk_{left,chunk,right}_choices "
         "arrays in the GGUF; got 2/0/0 entries"},
        {"style in capitals", [](FixtureSpec& f) { f.set_str(E + "att_context_style", "Regular"); },
         "parakeet: unsupported att_context_style \"Regular\" (allowed: regular, chunked_limited, "
         "chunked_limited_with_rc)"},
        {"conv norm group_norm", [](FixtureSpec& f) { f.set_str(E + "conv_norm_type", "group_norm"); },
         "parakeet: unsupported conv_norm_type \"group_norm\" (allowed: batch_norm, layer_norm)"},
        {"head kind", [](FixtureSpec& f) { f.set_str("stt.parakeet.head_kind", "las"); },
         "parakeet: unsupported head_kind \"las\" (allowed: tdt, rnnt, ctc)"},
        // head
        {"tdt without durations", [](FixtureSpec& f) { f.remove("stt.parakeet.tdt.durations"); },
         "parakeet: required KV \"stt.parakeet.tdt.durations\" missing or wrong type (head_kind=tdt)"},
        {"durations of floats", [](FixtureSpec& f) { f.set_arr_f32("stt.parakeet.tdt.durations", {0, 1, 2, 3}); },
         "parakeet: required KV \"stt.parakeet.tdt.durations\" missing or wrong type (head_kind=tdt)"},
        {"max_symbols as INT32", [](FixtureSpec& f) { f.set_i32("stt.parakeet.tdt.max_symbols", 5); },
         "parakeet: optional KV \"stt.parakeet.tdt.max_symbols\" has wrong type"},
        {"rnnt with extra outputs", [](FixtureSpec& f) { f.set_str("stt.parakeet.head_kind", "rnnt"); },
         "parakeet: head_kind=rnnt requires joint.num_extra_outputs=0 (got 4)"},
        {"empty durations",
         [](FixtureSpec& f) {
             // The extra outputs drop to 0 together with the durations. The two lengths then
             // agree, 0 and 0, so the refusal can only come from the rule that a tdt head needs at
             // least one duration.
             f.set_arr_i32("stt.parakeet.tdt.durations", {}).set_u32("stt.parakeet.joint.num_extra_outputs", 0);
         },
         "parakeet: stt.parakeet.tdt.durations must be non-empty (head_kind=tdt)"},
        {"durations shorter than the extra outputs",
         [](FixtureSpec& f) { f.set_arr_i32("stt.parakeet.tdt.durations", {0, 1, 2}); },
         "parakeet: stt.parakeet.tdt.durations length (3) must equal joint.num_extra_outputs (4)"},
        {"negative duration", [](FixtureSpec& f) { f.set_arr_i32("stt.parakeet.tdt.durations", {0, -1, 2, -3}); },
         "parakeet: stt.parakeet.tdt.durations contains negative value -1"},
        {"max_symbols of 2^31", [](FixtureSpec& f) { f.set_u32("stt.parakeet.tdt.max_symbols", 0x80000000u); },
         "parakeet: stt.parakeet.tdt.max_symbols must be >= 0 (got -2147483648)"},
        {"joint activation gelu", [](FixtureSpec& f) { f.set_str("stt.parakeet.joint.activation", "gelu"); },
         "parakeet: unsupported joint activation \"gelu\" (only relu, sigmoid, tanh are implemented)"},
        {"predictor vocab 1", [](FixtureSpec& f) { f.set_u32("stt.parakeet.predictor.vocab", 1); },
         "parakeet: predictor hparams must be positive"},
        {"joint hidden 0", [](FixtureSpec& f) { f.set_u32("stt.parakeet.joint.hidden", 0); },
         "parakeet: joint hparams invalid"},
        // encoder
        {"n_heads 0", [](FixtureSpec& f) { f.set_u32(E + "n_heads", 0); }, "parakeet: encoder hparams must be positive"},
        {"n_layers of 2^32-1 reads negative", [](FixtureSpec& f) { f.set_u32(E + "n_layers", 0xffffffffu); },
         "parakeet: encoder hparams must be positive"},
        {"d_model not a multiple of n_heads", [](FixtureSpec& f) { f.set_u32(E + "n_heads", 3); },
         "parakeet: encoder d_model (16) not divisible by n_heads (3)"},
        // front-end
        {"hop 0", [](FixtureSpec& f) { f.set_u32("stt.frontend.hop_length", 0); },
         "parakeet: frontend dimensions must be positive"},
        {"win_length > n_fft", [](FixtureSpec& f) { f.set_u32("stt.frontend.win_length", 600); },
         "parakeet: frontend win_length (600) > n_fft (512)"},
        {"f_min = f_max", [](FixtureSpec& f) { f.set_f32("stt.frontend.f_min", 8000.0f); },
         "parakeet: frontend mel band invalid: f_min=8000.000000 f_max=8000.000000"},
        {"negative f_min", [](FixtureSpec& f) { f.set_f32("stt.frontend.f_min", -1.0f); },
         "parakeet: frontend mel band invalid: f_min=-1.000000 f_max=8000.000000"},
        {"f_max NaN", [](FixtureSpec& f) { f.set_f32("stt.frontend.f_max", std::nanf("")); },
         "parakeet: frontend mel band invalid: f_min=0.000000 f_max=nan"},
        {"negative dither", [](FixtureSpec& f) { f.set_f32("stt.frontend.dither", -0.5f); },
         "parakeet: frontend dither must be >= 0 (got -0.500000)"},
        {"front-end fbank", [](FixtureSpec& f) { f.set_str("stt.frontend.type", "fbank"); },
         "parakeet: unsupported frontend type \"fbank\" (only \"mel\")"},
        {"window hamming", [](FixtureSpec& f) { f.set_str("stt.frontend.window", "hamming"); },
         "parakeet: unsupported frontend window \"hamming\" (only \"hann\" is implemented)"},
        {"normalize global", [](FixtureSpec& f) { f.set_str("stt.frontend.normalize", "global"); },
         "parakeet: unsupported frontend normalize \"global\" (only \"per_feature\" and \"none\" are implemented)"},
        {"n_fft 400", [](FixtureSpec& f) { f.set_u32("stt.frontend.n_fft", 400); },
         "parakeet: frontend n_fft (400) must be a power of 2 (radix-2 FFT requirement)"},
        // prompt
        {"prompt locales of INT32",
         [](FixtureSpec& f) {
             // A non-zero num_prompts turns on the reading of the other prompt keys. The indices
             // are absent here as well, yet the single message is about the type of the locales,
             // so the locales are examined before the indices.
             f.set_u32("stt.parakeet.prompt.num_prompts", 2).set_u32("stt.parakeet.prompt.hidden", 4)
                 .set_str("stt.parakeet.prompt.field", "x").set_str("stt.parakeet.prompt.activation", "relu")
                 .set_arr_i32("stt.parakeet.prompt.dictionary.locales", {0});
         },
         "parakeet: stt.parakeet.prompt.dictionary.locales has wrong type (expected string array)"},
        {"prompt without locales",
         [](FixtureSpec& f) {
             // Both dictionary arrays are left out, and the message names the locales because they
             // are looked up first. The next row supplies them to get as far as the indices.
             f.set_u32("stt.parakeet.prompt.num_prompts", 2).set_u32("stt.parakeet.prompt.hidden", 4)
                 .set_str("stt.parakeet.prompt.field", "x").set_str("stt.parakeet.prompt.activation", "relu");
         },
         "parakeet: stt.parakeet.prompt.dictionary.locales is required when prompt.num_prompts > 0"},
        {"prompt without indices",
         [](FixtureSpec& f) {
             // One valid locale gets past the locale check, which leaves the absent indices as the
             // next thing to be refused.
             f.set_u32("stt.parakeet.prompt.num_prompts", 2).set_u32("stt.parakeet.prompt.hidden", 4)
                 .set_str("stt.parakeet.prompt.field", "x").set_str("stt.parakeet.prompt.activation", "relu")
                 .set_arr_str("stt.parakeet.prompt.dictionary.locales", {"en"});
         },
         "parakeet: stt.parakeet.prompt.dictionary.indices is required when prompt.num_prompts > 0"},
        {"prompt indices of strings",
         [](FixtureSpec& f) {
             // The index is the text "0", not the number. The array's element type decides, and
             // strings are not converted even when they would parse as a number.
             f.set_u32("stt.parakeet.prompt.num_prompts", 2).set_u32("stt.parakeet.prompt.hidden", 4)
                 .set_str("stt.parakeet.prompt.field", "x").set_str("stt.parakeet.prompt.activation", "relu")
                 .set_arr_str("stt.parakeet.prompt.dictionary.locales", {"en"})
                 .set_arr_str("stt.parakeet.prompt.dictionary.indices", {"0"});
         },
         "parakeet: stt.parakeet.prompt.dictionary.indices has wrong type (expected int32 array)"},
        {"prompt dictionary lengths differ",
         [](FixtureSpec& f) {
             // Two locales against one index. The arrays are parallel, entry i of one belonging to
             // entry i of the other, so unequal lengths leave a locale without its prompt.
             f.set_u32("stt.parakeet.prompt.num_prompts", 2).set_u32("stt.parakeet.prompt.hidden", 4)
                 .set_str("stt.parakeet.prompt.field", "x").set_str("stt.parakeet.prompt.activation", "relu")
                 .set_arr_str("stt.parakeet.prompt.dictionary.locales", {"en", "de"})
                 .set_arr_i32("stt.parakeet.prompt.dictionary.indices", {0});
         },
         "parakeet: prompt dictionary locales/indices length mismatch (2 vs 1)"},
        {"prompt activation gelu",
         [](FixtureSpec& f) {
             // The dictionary is complete and consistent, one locale with index 0, so the
             // activation is the only thing left to refuse. The joint network accepts sigmoid and
             // tanh as well, but the prompt accepts relu alone.
             f.set_u32("stt.parakeet.prompt.num_prompts", 2).set_u32("stt.parakeet.prompt.hidden", 4)
                 .set_str("stt.parakeet.prompt.field", "x").set_str("stt.parakeet.prompt.activation", "gelu")
                 .set_arr_str("stt.parakeet.prompt.dictionary.locales", {"en"})
                 .set_arr_i32("stt.parakeet.prompt.dictionary.indices", {0});
         },
         "parakeet: unsupported prompt activation \"gelu\" (only \"relu\" is implemented)"},
        {"prompt hidden 0",
         [](FixtureSpec& f) {
             // A zero width with the prompt switched on is an error. Only num_prompts = 0 switches
             // the prompt off, as the defaults test below shows.
             f.set_u32("stt.parakeet.prompt.num_prompts", 2).set_u32("stt.parakeet.prompt.hidden", 0)
                 .set_str("stt.parakeet.prompt.field", "x").set_str("stt.parakeet.prompt.activation", "relu")
                 .set_arr_str("stt.parakeet.prompt.dictionary.locales", {"en"})
                 .set_arr_i32("stt.parakeet.prompt.dictionary.indices", {0});
         },
         "parakeet: prompt.hidden must be > 0 (got 0)"},
        {"prompt index out of range",
         [](FixtureSpec& f) {
             // With two prompts the valid indices are 0 and 1. The first entry, 1, passes and the
             // second, 2, equals the count and fails, which shows that the upper bound is
             // exclusive and that entries after the first are checked too.
             f.set_u32("stt.parakeet.prompt.num_prompts", 2).set_u32("stt.parakeet.prompt.hidden", 4)
                 .set_str("stt.parakeet.prompt.field", "x").set_str("stt.parakeet.prompt.activation", "relu")
                 .set_arr_str("stt.parakeet.prompt.dictionary.locales", {"en", "de"})
                 .set_arr_i32("stt.parakeet.prompt.dictionary.indices", {1, 2});
         },
         "parakeet: prompt dictionary index 2 out of range [0, 2)"},
        {"prompt auto_id out of range",
         [](FixtureSpec& f) {
             // The dictionary is valid, so only auto_id can be refused. It obeys the same
             // half-open range as the dictionary indices: 2 is one past the last prompt when there
             // are two.
             f.set_u32("stt.parakeet.prompt.num_prompts", 2).set_u32("stt.parakeet.prompt.hidden", 4)
                 .set_str("stt.parakeet.prompt.field", "x").set_str("stt.parakeet.prompt.activation", "relu")
                 .set_arr_str("stt.parakeet.prompt.dictionary.locales", {"en"})
                 .set_arr_i32("stt.parakeet.prompt.dictionary.indices", {0})
                 .set_u32("stt.parakeet.prompt.auto_id", 2);
         },
         "parakeet: prompt.auto_id 2 out of range [0, 2)"},
        // hostile sizes: refused before they size anything
        {"n_layers 100000", [](FixtureSpec& f) { f.set_u32(E + "n_layers", 100000); },
         "parakeet: stt.parakeet.encoder.n_layers = 100000 is out of range [1, 1024]"},
        {"n_layers beyond the blocks present", [](FixtureSpec& f) { f.set_u32(E + "n_layers", 3); },
         "parakeet: missing tensor \"enc.blocks.2.norm_ff1.weight\""},
        {"predictor layers beyond the tensors present",
         [](FixtureSpec& f) { f.set_u32("stt.parakeet.predictor.n_layers", 900); },
         "parakeet: missing tensor \"pred.lstm.899.Wx\""},
        {"predictor layers 2^20", [](FixtureSpec& f) { f.set_u32("stt.parakeet.predictor.n_layers", 1u << 20); },
         "parakeet: stt.parakeet.predictor.n_layers = 1048576 is out of range [1, 1024]"},
        {"d_model 2^30", [](FixtureSpec& f) { f.set_u32(E + "d_model", 1u << 30); },
         "parakeet: stt.parakeet.encoder.d_model = 1073741824 is out of range [1, 65536]"},
        {"vocab 2^30", [](FixtureSpec& f) { f.set_u32("stt.parakeet.predictor.vocab", 1u << 30); },
         "parakeet: stt.parakeet.predictor.vocab = 1073741824 is out of range [2, 16777216]"},
        {"even conv kernel", [](FixtureSpec& f) { f.set_u32(E + "conv_kernel", 4); },
         "parakeet: stt.parakeet.encoder.conv_kernel = 4 must be odd"},
        {"conv contexts not summing to kernel - 1",
         [](FixtureSpec& f) { f.set_i32(E + "conv_context_left", 3).set_i32(E + "conv_context_right", 3); },
         "parakeet: conv_context_left + conv_context_right = 3 + 3 must equal conv_kernel - 1 = 4"},
        {"conv context beyond the kernel", [](FixtureSpec& f) { f.set_i32(E + "conv_context_left", 9); },
         "parakeet: stt.parakeet.encoder.conv_context_left = 9 is out of range [-1, 4]"},
        {"conv context -2", [](FixtureSpec& f) { f.set_i32(E + "conv_context_right", -2); },
         "parakeet: stt.parakeet.encoder.conv_context_right = -2 is out of range [-1, 4]"},
        {"attention context 2^30",
         [](FixtureSpec& f) {
             // Entry 0 of the menu must equal the left and right contexts. It is therefore changed
             // to the same huge left value, with right kept at -1, so that the range check is what
             // refuses the file and not the consistency check between the two keys.
             f.set_i32(E + "att_context_left", 1 << 30).set_arr_i32(E + "att_context_size_choices", {1 << 30, -1});
         },
         "parakeet: stt.parakeet.encoder.att_context_left = 1073741824 is out of range [-1, 65536]"},
        {"menu entry 2^30",
         [](FixtureSpec& f) { f.set_arr_i32(E + "att_context_size_choices", {-1, -1, 4, 1 << 30}); },
         "parakeet: stt.parakeet.encoder.att_context_size_choices[3] = 1073741824 is out of range [-1, 65536]"},
        {"chunk of 0 frames", [](FixtureSpec& f) { f.set_arr_i32(E + "att_chunk_chunk_choices", {2, 0}); },
         "parakeet: stt.parakeet.encoder.att_chunk_chunk_choices[1] = 0 is out of range [1, 65536]"},
        {"right menu -5", [](FixtureSpec& f) { f.set_arr_i32(E + "att_chunk_right_choices", {-5}); },
         "parakeet: stt.parakeet.encoder.att_chunk_right_choices[0] = -5 is out of range [-1, 65536]"},
        {"duration 2^30", [](FixtureSpec& f) { f.set_arr_i32("stt.parakeet.tdt.durations", {0, 1, 2, 1 << 30}); },
         "parakeet: stt.parakeet.tdt.durations[3] = 1073741824 is out of range [0, 65536]"},
        {"max_symbols 2^20", [](FixtureSpec& f) { f.set_u32("stt.parakeet.tdt.max_symbols", 1u << 20); },
         "parakeet: stt.parakeet.tdt.max_symbols = 1048576 is out of range [0, 65536]"},
        {"pre-encode cache 2^30", [](FixtureSpec& f) { f.set_i32(E + "streaming.pre_encode_cache_size", 1 << 30); },
         "parakeet: stt.parakeet.encoder.streaming.pre_encode_cache_size = 1073741824 is out of range [-2147483648, "
         "1048576]"},
        {"sampling_frames_first as UINT32",
         [](FixtureSpec& f) { f.set_u32(E + "streaming.sampling_frames_first", 1); },
         "parakeet: optional KV \"stt.parakeet.encoder.streaming.sampling_frames_first\" has wrong type"},
        {"extra outputs 2^20",
         [](FixtureSpec& f) {
             // The value out of range is joint.hidden, 1048576 against a limit of 65536. Switching
             // to rnnt also requires num_extra_outputs to be 0; left at 4, the file would be
             // refused by that rule instead.
             f.set_str("stt.parakeet.head_kind", "rnnt").set_u32("stt.parakeet.joint.num_extra_outputs", 0)
                 .set_u32("stt.parakeet.joint.hidden", 1u << 20);
         },
         "parakeet: stt.parakeet.joint.hidden = 1048576 is out of range [1, 65536]"},
        {"n_fft 2^17", [](FixtureSpec& f) { f.set_u32("stt.frontend.n_fft", 1u << 17); },
         "parakeet: n_fft = 131072 is out of range [1, 65536]"},
        {"num_prompts 2^31 reads negative", [](FixtureSpec& f) { f.set_u32("stt.parakeet.prompt.num_prompts", 0x80000000u); },
         "parakeet: stt.parakeet.prompt.num_prompts = -2147483648 is out of range [0, 65536]"},
        // tensors
        {"missing block tensor", [](FixtureSpec& f) { f.remove_tensor("enc.blocks.1.conv.depthwise.weight"); },
         "parakeet: missing tensor \"enc.blocks.1.conv.depthwise.weight\""},
        {"bias expected but absent", [](FixtureSpec& f) { f.remove_tensor("enc.blocks.0.attn.linear_v.bias"); },
         "parakeet: missing tensor \"enc.blocks.0.attn.linear_v.bias\""},
    };
    // Each row gets its own directory, fixture and log capture, so neither a change nor a message
    // from one row can reach the next. The checks are non-fatal, so one failing row does not hide
    // the results of the rows after it.
    for (const Mutation& c : cases) {
        TempDir dir;
        FixtureSpec f = make_parakeet_fixture(ParakeetGeometry{});
        c.mutate(f);
        LogCapture log;
        // Starts as null and must still be null after the refusal: a failed load hands nothing to
        // the caller, so there is nothing to free here.
        orvel_model* model = nullptr;
        EXPECT_EQ(load(f, dir, &model), ORVEL_STATUS_GGUF_LOAD_ERROR) << c.what;
        EXPECT_EQ(model, nullptr) << c.what;
        // Only messages at error level are counted. A refusal that is logged where it is found and
        // again by a calling function would give 2 and fail, while warnings or information lines
        // do not matter.
        int n_errors = 0;
        for (const auto& m : log.messages())
            if (m.first == ORVEL_LOG_LEVEL_ERROR) ++n_errors;
        EXPECT_EQ(n_errors, 1) << c.what << ": " << log.joined();
        EXPECT_TRUE(log.contains(c.msg)) << c.what << "\n  want: " << c.msg << "\n  got:  " << log.joined();
    }
}

// Calls the reader directly, without a file. The status differs from the one in the table above: a
// null context is a mistake in the call, not a defect in a model file.
TEST(ParakeetHParams, NullContextIsInvalidArgument) {
    orvel::parakeet::ParakeetHParams hp;
    EXPECT_EQ(orvel::parakeet::read_parakeet_hparams(nullptr, hp), ORVEL_STATUS_INVALID_ARGUMENT);
}

// What the reader fills in when optional keys are absent, and the keys a
// head does not read.
TEST(ParakeetHParams, DefaultsAndHeadDependentKeys) {
    // The head goes into the geometry before the fixture is built, then mutate edits the finished
    // fixture, and check inspects the hyperparameters of the loaded model. Checks run on a
    // successful load only.
    struct Case {
        const char* what;
        const char* head;
        void (*mutate)(FixtureSpec&);
        void (*check)(const orvel::parakeet::ParakeetHParams&);
    };
    const Case cases[] = {
        {"absent optional encoder keys", "tdt",
         [](FixtureSpec& f) {
             // The left and right contexts go together with the menu. Had only one of them been
             // removed, the test could not show that the reader makes up a consistent set:
             // contexts of -1 and a menu holding the single pair (-1, -1).
             for (const char* k : {"use_bias", "xscaling", "att_context_left", "att_context_right",
                                   "att_context_size_choices", "att_context_style", "conv_norm_type"})
                 f.remove(E + k);
             // without use_bias the block biases are not looked up at all
         },
         [](const orvel::parakeet::ParakeetHParams& hp) {
             EXPECT_FALSE(hp.use_bias);
             EXPECT_EQ(hp.att_context_left, -1);
             // Fatal because the next line indexes entry 0. Inside a lambda it returns from the
             // lambda only, which is allowed because the lambda returns void; the loop then
             // carries on and frees the model.
             ASSERT_EQ(hp.att_context_size_choices.size(), 1u);
             EXPECT_EQ(hp.att_context_size_choices[0], std::make_pair(-1, -1));
             EXPECT_EQ(hp.att_context_style, 0);
             EXPECT_EQ(hp.conv_norm_type, 0);
             EXPECT_EQ(hp.tdt_max_symbols, 10);
             EXPECT_EQ(hp.prompt_auto_id, -1);
         }},
        {"rnnt ignores tdt keys", "rnnt",
         [](FixtureSpec& f) {
             // Both values differ from what is expected below. If the reader took these keys for
             // an rnnt head, max_symbols would come out as 3 and the durations as {0, 1}.
             f.set_u32("stt.parakeet.tdt.max_symbols", 3).set_arr_i32("stt.parakeet.tdt.durations", {0, 1});
         },
         [](const orvel::parakeet::ParakeetHParams& hp) {
             // An rnnt head still has a limit on symbols, the default of 10, but it has no
             // durations.
             EXPECT_EQ(hp.tdt_max_symbols, 10);
             EXPECT_TRUE(hp.tdt_durations.empty());
         }},
        {"ctc needs no predictor or joint keys", "ctc",
         [](FixtureSpec& f) { f.set_str("stt.parakeet.joint.activation", "nonsense"); },
         [](const orvel::parakeet::ParakeetHParams& hp) {
             // A ctc head leaves the predictor and joint fields at zero or empty. The load
             // succeeding is itself part of the check: an unknown joint activation is refused for
             // a tdt head, so here the key cannot have been validated.
             EXPECT_EQ(hp.tdt_max_symbols, 0);
             EXPECT_EQ(hp.pred_hidden, 0);
             EXPECT_EQ(hp.joint_activation, "");
             // The class count belongs to the output weight of the ctc head, and includes the
             // blank. The fixture has 6 classes.
             EXPECT_EQ(hp.ctc_n_classes, 6);
         }},
        {"num_prompts 0 disables the prompt", "tdt",
         [](FixtureSpec& f) {
             // Two locales and one index would be refused as a length mismatch if the prompt were
             // on. The file loads, so a count of 0 skips the dictionary checks altogether.
             f.set_u32("stt.parakeet.prompt.num_prompts", 0)
                 .set_arr_str("stt.parakeet.prompt.dictionary.locales", {"en", "de"})
                 .set_arr_i32("stt.parakeet.prompt.dictionary.indices", {0});
         },
         [](const orvel::parakeet::ParakeetHParams& hp) { EXPECT_FALSE(hp.prompt_enabled); }},
        {"streaming keys", "tdt",
         [](FixtureSpec& f) {
             // A negative cache size is kept as it is and not clamped, since the accepted range
             // has only a practical upper limit. The third streaming key is not set by this row
             // and reads as 0.
             f.set_i32(E + "streaming.pre_encode_cache_size", -4).set_i32(E + "streaming.drop_extra_pre_encoded", 2);
         },
         [](const orvel::parakeet::ParakeetHParams& hp) {
             EXPECT_EQ(hp.pre_encode_cache_size, -4);
             EXPECT_EQ(hp.drop_extra_pre_encoded, 2);
             EXPECT_EQ(hp.sampling_frames_first, 0);
         }},
    };
    for (const Case& c : cases) {
        TempDir dir;
        ParakeetGeometry g;
        g.head = c.head;
        // This row is picked out by its text, so renaming it in the table means changing the
        // string here too. Its fixture is built without biases to match the value the reader
        // assumes once the use_bias key is gone.
        if (std::string(c.what) == "absent optional encoder keys") g.use_bias = false;
        FixtureSpec f = make_parakeet_fixture(g);
        c.mutate(f);
        LogCapture log;
        orvel_model* model = nullptr;
        // Fatal, because the check below reads through the model pointer and a failed load leaves
        // it null.
        ASSERT_EQ(load(f, dir, &model), ORVEL_STATUS_OK) << c.what << ": " << log.joined();
        // The check receives a reference into the model, so it must run before the model is freed.
        c.check(static_cast<ParakeetModel*>(model)->hparams);
        orvel_model_free(model);
    }
}

// The expected rule: a file flag of true makes the model streaming whatever its attention style.
// Otherwise the style decides: chunked_limited_with_rc with its menus qualifies, chunked_limited
// qualifies when both contexts are bounded, and regular does not.
TEST(ParakeetLoad, StreamingCapabilityAndVariant) {
    struct Case {
        const char* what;
        void (*mutate)(ParakeetGeometry&);
        // Values 0 and 1 write the key as false and true, and -1 leaves it out. Absent and false
        // are separate cases because the key is optional.
        int file_flag; // -1 absent
        bool want;
    };
    const Case cases[] = {
        {"regular, full context", [](ParakeetGeometry&) {}, -1, false},
        {"regular, file says streaming", [](ParakeetGeometry&) {}, 1, true},
        {"style 2 with menus",
         [](ParakeetGeometry& g) {
             // All three menus need at least one entry, or the loader refuses the file before the
             // capability is worked out.
             g.att_style = "chunked_limited_with_rc";
             g.chunk_left = {8};
             g.chunk_chunk = {2};
             g.chunk_right = {2};
         },
         -1, true},
        {"style 1 with both contexts",
         [](ParakeetGeometry& g) {
             // Both attention contexts are bounded, so the style alone makes the model streaming,
             // and the file's explicit false does not turn that off. The convolution contexts must
             // sum to kernel - 1, here 4 + 0 = 4, which places the whole context in the past.
             g.att_style = "chunked_limited";
             g.att_left = 4;
             g.att_right = 1;
             g.conv_left = 4;
             g.conv_right = 0;
         },
         0, true},
        {"style 1, right -1",
         [](ParakeetGeometry& g) {
             // Only the left context is bounded. The right one stays at -1, meaning no limit, so a
             // frame could depend on audio that has not arrived and the model does not count as
             // streaming.
             g.att_style = "chunked_limited";
             g.att_left = 4;
         },
         -1, false},
        {"style 1, right -1, file says streaming",
         [](ParakeetGeometry& g) {
             // The same geometry as the row before, but now the file's flag is true and overrides
             // the answer derived from the style.
             g.att_style = "chunked_limited";
             g.att_left = 4;
         },
         1, true},
    };
    for (const Case& c : cases) {
        TempDir dir;
        ParakeetGeometry g;
        c.mutate(g);
        FixtureSpec f = make_parakeet_fixture(g);
        if (c.file_flag >= 0) f.set_bool("stt.capability.streaming", c.file_flag == 1);
        LogCapture log;
        orvel_model* model = nullptr;
        ASSERT_EQ(load(f, dir, &model), ORVEL_STATUS_OK) << c.what << ": " << log.joined();
        orvel_capabilities caps;
        orvel_capabilities_init(&caps);
        ASSERT_EQ(orvel_model_get_capabilities(model, &caps), ORVEL_STATUS_OK);
        EXPECT_EQ(caps.streaming, c.want) << c.what;
        EXPECT_EQ(caps.sample_rate, 16000);
        EXPECT_EQ(caps.max_timestamp_kind, 4);
        EXPECT_FALSE(caps.translate);
        EXPECT_TRUE(orvel_model_supports(model, 3));
        EXPECT_STREQ(orvel_model_variant_string(model), "tdt-0.6b-v2") << c.what;
        orvel_model_free(model);
    }
    TempDir dir;
    ParakeetGeometry g;
    // The head stays at the fixture's default, tdt, while the variant names another one. The
    // string must come back as stored in the file and must not be derived from the head.
    g.variant = "rnnt-1.1b";
    orvel_model* model = nullptr;
    ASSERT_EQ(load(make_parakeet_fixture(g), dir, &model), ORVEL_STATUS_OK);
    EXPECT_STREQ(orvel_model_variant_string(model), "rnnt-1.1b");
    orvel_model_free(model);
}

// Each head and option loads; the handles, the folded batch norm, the
// promoted pointwise weights and the host decoder copies hold what the file
// holds.
TEST(ParakeetLoad, HeadsAndOptions) {
    // Rows change the geometry only. The expected values are then read from the fixture that was
    // written, so a new row needs no expected numbers of its own.
    struct Case {
        const char* what;
        void (*mutate)(ParakeetGeometry&);
    };
    const Case cases[] = {
        {"tdt", [](ParakeetGeometry&) {}},
        {"tdt without biases", [](ParakeetGeometry& g) { g.use_bias = false; }},
        {"rnnt, two LSTM layers, sigmoid",
         [](ParakeetGeometry& g) {
             // Two layers exercise the per-layer tensor names, pred.lstm.0 and pred.lstm.1, which
             // a single layer would not.
             g.head = "rnnt";
             g.pred_layers = 2;
             g.joint_activation = "sigmoid";
         }},
        {"ctc", [](ParakeetGeometry& g) { g.head = "ctc"; }},
        {"ctc with F16 head, layer norm",
         [](ParakeetGeometry& g) {
             // The host copy is later compared for exact equality after conversion from F16, so
             // the fixture's values have to survive that conversion unchanged.
             g.head = "ctc";
             g.head_type = GGML_TYPE_F16;
             g.conv_norm = "layer_norm";
         }},
        {"layer norm, no biases",
         [](ParakeetGeometry& g) {
             g.conv_norm = "layer_norm";
             g.use_bias = false;
         }},
        {"prompt", [](ParakeetGeometry& g) { g.num_prompts = 3; }},
        {"F16 pointwise and convolutions",
         [](ParakeetGeometry& g) {
             g.pointwise_type = GGML_TYPE_F16;
             g.conv_type = GGML_TYPE_F16;
             g.matrix_type = GGML_TYPE_F16;
         }},
        {"Q8_0 head, 32 wide",
         [](ParakeetGeometry& g) {
             // Q8_0 stores values in blocks of 32, so a row length must be a multiple of 32. The
             // default width of 16 could not be quantized, hence the wider encoder, predictor and
             // joint; 4 heads divide 32 evenly.
             g.d_model = 32;
             g.n_heads = 4;
             g.pred_hidden = 32;
             g.joint_hidden = 32;
             g.head_type = GGML_TYPE_Q8_0;
         }},
        {"causal style",
         [](ParakeetGeometry& g) {
             g.att_style = "chunked_limited";
             g.att_left = 4;
             g.att_right = 1;
             g.conv_left = 4;
             g.conv_right = 0;
         }},
    };
    for (const Case& c : cases) {
        // Adds the row's name to each failure in this iteration, which is why most checks below do
        // not print it themselves.
        SCOPED_TRACE(c.what);
        ParakeetGeometry g;
        c.mutate(g);
        const FixtureSpec f = make_parakeet_fixture(g);
        TempDir dir;
        LogCapture log;
        orvel_model* base = nullptr;
        ASSERT_EQ(load(f, dir, &base), ORVEL_STATUS_OK) << log.joined();
        auto* m = static_cast<ParakeetModel*>(base);
        const auto& hp = m->hparams;
        // Fatal, because the loop below indexes the blocks up to n_layers.
        ASSERT_EQ(m->weights.blocks.size(), static_cast<size_t>(g.n_layers));
        EXPECT_NE(m->frontend, nullptr);
        EXPECT_EQ(m->frontend->config.pad_mode, "constant");
        EXPECT_EQ(m->frontend->config.n_mels, g.num_mels);

        for (int i = 0; i < g.n_layers; ++i) {
            const auto& b = m->weights.blocks[static_cast<size_t>(i)];
            const std::string p = "enc.blocks." + std::to_string(i) + ".";
            // One bias from each kind of module: attention, convolution and feed-forward. Without
            // use_bias the handles stay null, and a null handle is how the model records that a
            // bias does not exist.
            EXPECT_EQ(b.linear_q_b != nullptr, g.use_bias);
            EXPECT_EQ(b.pointwise1_b != nullptr, g.use_bias);
            EXPECT_EQ(b.ff2_linear2_b != nullptr, g.use_bias);
            if (g.conv_norm == "batch_norm") {
                // scale = gamma / sqrt(var + 1e-5), shift = beta - mean * scale, in double
                const auto& gam = f.tensor(p + "conv.bn.weight").values;
                // Batch norm at inference is (x - mean) / sqrt(var + 1e-5) * gamma + beta, which
                // is linear in x and so folds into x * scale + shift. For gamma 2, var 4, mean 3
                // and beta 1, scale is about 0.999999 and shift about 1 - 3 = -2. The small
                // constant keeps the scale finite when the variance is 0.
                const auto& bet = f.tensor(p + "conv.bn.bias").values;
                const auto& mu = f.tensor(p + "conv.bn.running_mean").values;
                const auto& var = f.tensor(p + "conv.bn.running_var").values;
                ASSERT_NE(b.bn_fused_scale, nullptr);
                const auto scale = backend_values(b.bn_fused_scale);
                const auto shift = backend_values(b.bn_fused_shift);
                for (size_t k = 0; k < scale.size(); ++k) {
                    const double sc = gam[k] / std::sqrt(static_cast<double>(var[k]) + 1e-5);
                    // The stored values are float32 and the expected ones double, so they are not
                    // compared exactly. The scale's tolerance grows with its size, about 2.1e-6
                    // for a scale of 2, with a small fixed part for scales near 0.
                    EXPECT_NEAR(scale[k], sc, 1e-6 * std::fabs(sc) + 1e-7);
                    EXPECT_NEAR(shift[k], bet[k] - mu[k] * sc, 1e-6);
                }
                EXPECT_NE(m->fused_bn_ctx, nullptr);
            } else {
                // A layer norm file has no running statistics, so there is nothing to fold: the
                // handles stay null and the context for folded tensors is not created.
                EXPECT_EQ(b.bn_running_mean, nullptr);
                EXPECT_EQ(b.bn_fused_scale, nullptr);
                EXPECT_EQ(m->fused_bn_ctx, nullptr);
            }
            // The CPU is primary: F16 pointwise weights become F32 copies of the same values.
            for (const auto& [t, name] : {std::make_pair(b.pointwise1_w, "conv.pointwise1.weight"),
                                          std::make_pair(b.pointwise2_w, "conv.pointwise2.weight")}) {
                EXPECT_EQ(t->type, GGML_TYPE_F32) << name;
                // Exact equality is right here, because each F16 value has an exact F32
                // representation and widening loses nothing.
                EXPECT_EQ(backend_values(t), f.tensor(p + name).values) << name;
            }
            // The depthwise weight is not promoted. In the F16 row it keeps the file's type while
            // the pointwise weights of the same block become F32.
            EXPECT_EQ(b.depthwise_w->type, g.conv_type);
        }
        // The context for promoted tensors exists only when something needed promoting. With F32
        // pointwise weights the handles need no copies and it stays null.
        EXPECT_EQ(m->promoted_ctx != nullptr, g.pointwise_type == GGML_TYPE_F16);

        const auto& host = m->host;
        EXPECT_EQ(host.head_kind, static_cast<uint32_t>(hp.head_kind));
        if (g.head == "ctc") {
            EXPECT_EQ(hp.ctc_n_classes, g.ctc_classes);
            EXPECT_EQ(host.ctc_n_classes, g.ctc_classes);
            // The blank is the last class: with 6 classes it is index 5. The general blank_id and
            // the ctc one must agree.
            EXPECT_EQ(host.blank_id, g.ctc_classes - 1);
            EXPECT_EQ(host.ctc_blank_id, g.ctc_classes - 1);
            EXPECT_EQ(host.ctc_d_enc, g.d_model);
            EXPECT_EQ(host.ctc_weight, f.tensor("head.ctc.weight").values);
            EXPECT_EQ(host.ctc_bias, f.tensor("head.ctc.bias").values);
            EXPECT_TRUE(host.durations.empty());
            EXPECT_EQ(host.max_symbols, 0);
            // A ctc model has no predictor or joint tensors, so these parts of the host decoder
            // must report that they are not ready.
            EXPECT_FALSE(host.predictor.ready);
            EXPECT_FALSE(host.joint.ready);
        } else {
            const auto& p = host.predictor;
            const auto& j = host.joint;
            EXPECT_TRUE(p.ready);
            EXPECT_TRUE(j.ready);
            // The embedding is checked in its host vector, whereas the LSTM and joint weights
            // below are read back from tensors. Only the latter move out of host memory.
            EXPECT_EQ(p.embedding, f.tensor("pred.embed.weight").values);
            // Fatal, because the loop below indexes the layers up to pred_layers.
            ASSERT_EQ(p.layers.size(), static_cast<size_t>(g.pred_layers));
            for (int i = 0; i < g.pred_layers; ++i) {
                const std::string l = "pred.lstm." + std::to_string(i) + ".";
                EXPECT_EQ(backend_values(p.layers[i].t_Wx), f.tensor(l + "Wx").values);
                EXPECT_EQ(backend_values(p.layers[i].t_Wh), f.tensor(l + "Wh").values);
                EXPECT_EQ(backend_values(p.layers[i].t_bias), f.tensor(l + "bias").values);
                EXPECT_TRUE(p.layers[i].Wx.empty()); // host copies dropped after upload
            }
            EXPECT_EQ(backend_values(j.t_enc_w), f.tensor("joint.enc.weight").values);
            EXPECT_EQ(backend_values(j.t_enc_b), f.tensor("joint.enc.bias").values);
            EXPECT_EQ(backend_values(j.t_pred_w), f.tensor("joint.pred.weight").values);
            EXPECT_EQ(backend_values(j.t_pred_b), f.tensor("joint.pred.bias").values);
            EXPECT_EQ(backend_values(j.t_out_w), f.tensor("joint.out.weight").values);
            EXPECT_EQ(backend_values(j.t_out_b), f.tensor("joint.out.bias").values);
            EXPECT_TRUE(j.enc_w.empty());
            EXPECT_EQ(j.activation, g.joint_activation);
            // A tdt joint scores the durations in the same output vector, after the vocabulary.
            // The fixture's four durations therefore make the output four wider than the
            // vocabulary; an rnnt joint is exactly as wide as the vocabulary.
            const int32_t extra = g.head == "tdt" ? static_cast<int32_t>(g.durations.size()) : 0;
            EXPECT_EQ(j.joint_n, g.vocab + extra);
            // The blank is the last vocabulary entry, not the last joint output. For tdt the two
            // differ by the number of durations, so deriving it from joint_n would be wrong.
            EXPECT_EQ(host.blank_id, g.vocab - 1);
            EXPECT_EQ(host.max_symbols, 10);
            // The geometry keeps its durations even when the head is rnnt, so the expected list is
            // chosen by head. The empty vector is spelled out with its type because both sides of
            // the conditional must agree.
            EXPECT_EQ(host.durations, g.head == "tdt" ? g.durations : std::vector<int32_t>{});
        }
        EXPECT_EQ(hp.prompt_enabled, g.num_prompts > 0);
        EXPECT_EQ(m->weights.prompt_mlp0_w != nullptr, g.num_prompts > 0);

        // Sessions: created through the descriptor, refused for a model of another family.
        orvel_session* s = nullptr;
        orvel_session_params sp;
        // Initialised first and adjusted afterwards; the other way round the defaults would
        // overwrite the thread count. The value 3 is then looked up in the session to show that
        // the parameters were passed on.
        orvel_session_params_init(&sp);
        sp.n_threads = 3;
        ASSERT_EQ(orvel_session_init(base, &sp, &s), ORVEL_STATUS_OK);
        EXPECT_EQ(s->n_threads, 3);
        // The session comes from the general interface, which returns the base type. The dynamic
        // cast confirms that the Parakeet descriptor created it.
        EXPECT_NE(dynamic_cast<orvel::parakeet::ParakeetSession*>(s), nullptr);
        // The session is freed before the model it was created from.
        orvel_session_free(s);
        orvel_model_free(base);
    }
}

TEST(ParakeetLoad, CtcClassCountAndForeignModels) {
    const struct {
        const char* what;
        // The count becomes the last dimension of the weight and the length of the bias. It
        // includes the blank, so 1 means a head that can output nothing but blank, which is
        // refused.
        int64_t classes; // 0: tensor removed
        const char* msg;
    } cases[] = {
        {"one class", 1, "parakeet: head.ctc.weight vocab+1 (=1) must be > 1"},
        {"no head tensor", 0, "parakeet: missing tensor \"head.ctc.weight\""},
    };
    for (const auto& c : cases) {
        ParakeetGeometry g;
        g.head = "ctc";
        FixtureSpec f = make_parakeet_fixture(g);
        // Both tensors are removed before new ones are added under the same names, so that the
        // file holds one tensor per name. With a count of 0 they stay out, and the weight is the
        // one reported missing.
        f.remove_tensor("head.ctc.weight").remove_tensor("head.ctc.bias");
        if (c.classes > 0) f.add_tensor("head.ctc.weight", {1, 16, c.classes}).add_tensor("head.ctc.bias", {c.classes});
        TempDir dir;
        LogCapture log;
        orvel_model* model = nullptr;
        EXPECT_EQ(load(f, dir, &model), ORVEL_STATUS_GGUF_LOAD_ERROR) << c.what;
        EXPECT_TRUE(log.contains(c.msg)) << c.what << ": " << log.joined();
    }

    // A plain base object, not a ParakeetModel. The Parakeet entry point is called directly,
    // because going through orvel_session_init would not lead to it for such a model. It must
    // refuse and leave the output pointer null.
    orvel_model foreign;
    orvel_session* s = nullptr;
    orvel_session_params sp;
    orvel_session_params_init(&sp);
    EXPECT_EQ(orvel::parakeet::init_context(&foreign, &sp, &s), ORVEL_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(s, nullptr);
}

// The arguments are the number of layers and the width of each. Both the hidden and the cell state
// get one vector per layer, and the hidden vectors are checked to be zero.
TEST(ParakeetHostDecoder, LstmStateReset) {
    orvel::parakeet::LstmState st;
    st.reset(2, 640);
    ASSERT_EQ(st.h.size(), 2u);
    ASSERT_EQ(st.c.size(), 2u);
    for (const auto& v : st.h) EXPECT_EQ(v, std::vector<float>(640, 0.0f));
    // A marker in the second layer, used to follow the contents through the swap below.
    st.h[1][3] = 2.0f;
    orvel::parakeet::LstmState other;
    other.reset(1, 4);
    // The swap exchanges whole states, including their layer counts: st ends up with one layer of
    // width 4, and other takes the two layers with the marker.
    swap(st, other);
    EXPECT_EQ(st.h.size(), 1u);
    EXPECT_EQ(other.h[1][3], 2.0f);
    // The reset starts from the small state received in the swap, so it must grow both the number
    // of layers and their width, and the new entries must be zero.
    st.reset(2, 640);
    EXPECT_EQ(st.h[1][3], 0.0f);
}

// The log capture is created before the call, so that it receives the message. A null tensor is
// reported through the false return value and an error text, not by an abort, so a caller can turn
// it into a failed load.
TEST(ParakeetHostDecoder, ReadTensorRefusals) {
    LogCapture log;
    std::vector<float> v;
    EXPECT_FALSE(orvel::parakeet::read_tensor_to_f32(nullptr, v));
    EXPECT_TRUE(log.contains("parakeet decoder: read_tensor_to_f32: null tensor"));
}

} // namespace
