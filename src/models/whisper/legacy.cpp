// A legacy Whisper file becomes the same WhisperModel a GGUF file yields:
// everything the file does not carry is fixed here, the special ids follow
// from the vocabulary size, and the tensors are renamed onto the catalogue.
#include "models/whisper/legacy.h"

#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/backends.h"
#include "core/log.h"
#include "ggml-backend.h"
#include "models/whisper/bin_loader.h"
#include "models/whisper/model.h"

namespace orvel::whisper {

namespace {

constexpr const char* kTag = "whisper-bin";

// The position in this list is data: entry i is the language token 50259 + i, so "en" is 50259,
// "zh" 50260 and the last entry, "yue", 50358. Sorting the list or inserting in the middle would
// attach the wrong codes to every token after that point; new codes belong at the end.
const char* const kLanguageCodes[] = {
    "en", "zh", "de", "es", "ru", "ko", "fr", "ja", "pt", "tr", "pl", "ca", "nl", "ar", "sv", "it", "id",
    "hi", "fi", "vi", "he", "uk", "el", "ms", "cs", "ro", "da", "hu", "ta", "no", "th", "ur", "hr", "bg",
    "lt", "la", "mi", "ml", "cy", "sk", "te", "fa", "lv", "bn", "sr", "az", "sl", "kn", "et", "mk", "br",
    "eu", "is", "hy", "ne", "mn", "bs", "kk", "sq", "sw", "gl", "mr", "pa", "si", "km", "sn", "yo", "so",
    "af", "oc", "ka", "be", "tg", "sd", "gu", "am", "yi", "lo", "uz", "fo", "ht", "ps", "tk", "nn", "mt",
    "sa", "lb", "my", "bo", "tl", "mg", "as", "tt", "haw", "ln", "ha", "ba", "jw", "su", "yue",
};
constexpr int kNumLanguageCodes = sizeof kLanguageCodes / sizeof kLanguageCodes[0];

// hparams_of copies this list whole into suppress_tokens. The entries are raw token ids, so they
// are tied to the numbering of the vocabulary and not to any text.
const int32_t kSuppress[] = {
    1,     2,     7,     8,     9,     10,    14,    25,    26,    27,    28,    29,    31,    58,    59,
    60,    61,    62,    63,    90,    91,    92,    93,    359,   503,   522,   542,   873,   893,   902,
    918,   922,   931,   1350,  1853,  1982,  2460,  2627,  3246,  3253,  3268,  3536,  3846,  3961,  4183,
    4667,  6585,  6647,  7273,  9061,  9383,  10428, 10929, 11938, 12033, 12331, 12562, 13793, 14157, 14635,
    15265, 15618, 16553, 16604, 18362, 18956, 20075, 21675, 22520, 26130, 26161, 26435, 28279, 29464, 31650,
    32302, 32470, 36865, 42863, 47425, 49870, 50254, 50258, 50358, 50359, 50360, 50361, 50362,
};

// Tensors that occur once per model: legacy name, catalogue name, and whether to flatten. Only the
// two convolution biases are flattened, so that an entry with dimensions 1 x 384 becomes a plain
// vector of 384 elements. All rows are mandatory, because resolve_tensors fails on the first one
// the file lacks.
const StaticRename kStatic[] = {
    {"encoder.positional_embedding", "enc.pos_emb.weight", false},
    {"encoder.conv1.weight", "enc.conv.0.weight", false},
    {"encoder.conv1.bias", "enc.conv.0.bias", true},
    {"encoder.conv2.weight", "enc.conv.1.weight", false},
    {"encoder.conv2.bias", "enc.conv.1.bias", true},
    {"encoder.ln_post.weight", "enc.final_norm.weight", false},
    {"encoder.ln_post.bias", "enc.final_norm.bias", false},
    {"decoder.positional_embedding", "dec.pos_emb.weight", false},
    {"decoder.token_embedding.weight", "dec.token_embd.weight", false},
    {"decoder.ln.weight", "dec.final_norm.weight", false},
    {"decoder.ln.bias", "dec.final_norm.bias", false},
};

// One row per tensor of an encoder layer, with %d replaced by the layer index in both names. The
// key projection has no bias row because Whisper's has none. The 15 rows are counted by hand in
// the context size in load_inner, so a row added here must be added there.
const LayeredRename kEncoderLayer[] = {
    {"encoder.blocks.%d.attn_ln.weight", "enc.blocks.%d.norm_attn.weight"},
    {"encoder.blocks.%d.attn_ln.bias", "enc.blocks.%d.norm_attn.bias"},
    {"encoder.blocks.%d.attn.query.weight", "enc.blocks.%d.attn.q.weight"},
    {"encoder.blocks.%d.attn.query.bias", "enc.blocks.%d.attn.q.bias"},
    {"encoder.blocks.%d.attn.key.weight", "enc.blocks.%d.attn.k.weight"},
    {"encoder.blocks.%d.attn.value.weight", "enc.blocks.%d.attn.v.weight"},
    {"encoder.blocks.%d.attn.value.bias", "enc.blocks.%d.attn.v.bias"},
    {"encoder.blocks.%d.attn.out.weight", "enc.blocks.%d.attn.out.weight"},
    {"encoder.blocks.%d.attn.out.bias", "enc.blocks.%d.attn.out.bias"},
    {"encoder.blocks.%d.mlp_ln.weight", "enc.blocks.%d.norm_ffn.weight"},
    {"encoder.blocks.%d.mlp_ln.bias", "enc.blocks.%d.norm_ffn.bias"},
    {"encoder.blocks.%d.mlp.0.weight", "enc.blocks.%d.ffn.fc1.weight"},
    {"encoder.blocks.%d.mlp.0.bias", "enc.blocks.%d.ffn.fc1.bias"},
    {"encoder.blocks.%d.mlp.2.weight", "enc.blocks.%d.ffn.fc2.weight"},
    {"encoder.blocks.%d.mlp.2.bias", "enc.blocks.%d.ffn.fc2.bias"},
};

// The decoder's 24 rows per layer, also counted in load_inner. The legacy name "attn" means
// self-attention here and becomes "self_attn", while "cross_attn" keeps its name; the two blocks
// have the same nine tensors each.
const LayeredRename kDecoderLayer[] = {
    {"decoder.blocks.%d.attn_ln.weight", "dec.blocks.%d.norm_self.weight"},
    {"decoder.blocks.%d.attn_ln.bias", "dec.blocks.%d.norm_self.bias"},
    {"decoder.blocks.%d.attn.query.weight", "dec.blocks.%d.self_attn.q.weight"},
    {"decoder.blocks.%d.attn.query.bias", "dec.blocks.%d.self_attn.q.bias"},
    {"decoder.blocks.%d.attn.key.weight", "dec.blocks.%d.self_attn.k.weight"},
    {"decoder.blocks.%d.attn.value.weight", "dec.blocks.%d.self_attn.v.weight"},
    {"decoder.blocks.%d.attn.value.bias", "dec.blocks.%d.self_attn.v.bias"},
    {"decoder.blocks.%d.attn.out.weight", "dec.blocks.%d.self_attn.out.weight"},
    {"decoder.blocks.%d.attn.out.bias", "dec.blocks.%d.self_attn.out.bias"},
    {"decoder.blocks.%d.cross_attn_ln.weight", "dec.blocks.%d.norm_cross.weight"},
    {"decoder.blocks.%d.cross_attn_ln.bias", "dec.blocks.%d.norm_cross.bias"},
    {"decoder.blocks.%d.cross_attn.query.weight", "dec.blocks.%d.cross_attn.q.weight"},
    {"decoder.blocks.%d.cross_attn.query.bias", "dec.blocks.%d.cross_attn.q.bias"},
    {"decoder.blocks.%d.cross_attn.key.weight", "dec.blocks.%d.cross_attn.k.weight"},
    {"decoder.blocks.%d.cross_attn.value.weight", "dec.blocks.%d.cross_attn.v.weight"},
    {"decoder.blocks.%d.cross_attn.value.bias", "dec.blocks.%d.cross_attn.v.bias"},
    {"decoder.blocks.%d.cross_attn.out.weight", "dec.blocks.%d.cross_attn.out.weight"},
    {"decoder.blocks.%d.cross_attn.out.bias", "dec.blocks.%d.cross_attn.out.bias"},
    {"decoder.blocks.%d.mlp_ln.weight", "dec.blocks.%d.norm_ffn.weight"},
    {"decoder.blocks.%d.mlp_ln.bias", "dec.blocks.%d.norm_ffn.bias"},
    {"decoder.blocks.%d.mlp.0.weight", "dec.blocks.%d.ffn.fc1.weight"},
    {"decoder.blocks.%d.mlp.0.bias", "dec.blocks.%d.ffn.fc1.bias"},
    {"decoder.blocks.%d.mlp.2.weight", "dec.blocks.%d.ffn.fc2.weight"},
    {"decoder.blocks.%d.mlp.2.bias", "dec.blocks.%d.ffn.fc2.bias"},
};

// The legacy header gives sizes and no model name, so the name is derived from the encoder depth.
// An unknown depth gives plain "whisper" and is not an error. Twelve layers with an English-only
// vocabulary give "whisper-small.en".
std::string variant_of(const bin_loader::WhisperBinModel& b) {
    const auto& h = b.hparams;
    std::string v;
    switch (h.n_audio_layer) {
    case 4: v = "whisper-tiny"; break;
    case 6: v = "whisper-base"; break;
    case 12: v = "whisper-small"; break;
    case 24: v = "whisper-medium"; break;
    case 32:
        // The decoder depth is tested first because the turbo model also has 128 mel bins; with
        // the tests swapped it would be named "whisper-large-v3".
        v = h.n_text_layer == 4 ? "whisper-large-v3-turbo" : h.n_mels == 128 ? "whisper-large-v3" : "whisper-large";
        break;
    default: v = "whisper"; break;
    }
    if (!b.multilingual) v += ".en";
    return v;
}

// The two task ids start at -1 since an English-only vocabulary has no such tokens. That is the
// same "absent" value WhisperHParams uses, so hparams_of can copy them without a test.
struct SpecialIds {
    int32_t eot, sot, translate = -1, transcribe = -1, prev_sot, no_speech, no_timestamps, ts_begin;
};

// Works out ids from the vocabulary size alone. English-only files use fixed numbers. In
// multilingual files the end-of-text and start ids are fixed, but the language tokens follow them
// and their number varies, so everything behind the languages is counted back from the end. With
// 51865 entries translate is 50358, transcribe 50359, no_timestamps 50363 and ts_begin 50364; with
// 51866, one language more, each of these is one higher.
SpecialIds special_ids(const bin_loader::WhisperBinModel& b) {
    const int32_t v = b.hparams.n_vocab;
    SpecialIds s{};
    if (!b.multilingual) {
        s.eot = 50256;
        s.sot = 50257;
        s.prev_sot = 50360;
        s.no_speech = 50361;
        s.no_timestamps = 50362;
        s.ts_begin = 50363;
    } else {
        s.eot = 50257;
        s.sot = 50258;
        s.translate = v - 1507;
        s.transcribe = v - 1506;
        s.prev_sot = v - 1504;
        s.no_speech = v - 1503;
        s.no_timestamps = v - 1502;
        // The timestamps are the last 1501 tokens, so ts_begin + 1500 is v - 1, the final row of
        // the vocabulary.
        s.ts_begin = v - 1501;
    }
    return s;
}

// Combines the sizes in the header with constants for all that the legacy format does not state.
// The constants keep to the values that validate accepts for GGUF files, so the same graphs and
// front end serve both formats.
WhisperHParams hparams_of(const bin_loader::WhisperBinModel& b, const SpecialIds& ids) {
    const auto& h = b.hparams;
    WhisperHParams hp;
    hp.enc_n_layers = h.n_audio_layer;
    hp.enc_d_model = h.n_audio_state;
    hp.enc_n_heads = h.n_audio_head;
    // The header has no feed-forward width; Whisper uses four times the model width, for example
    // 384 gives 1536. The decoder's is derived the same way below.
    hp.enc_ffn_dim = 4 * h.n_audio_state;
    hp.num_mel_bins = h.n_mels;
    hp.max_source_positions = h.n_audio_ctx;
    hp.enc_activation = hp.dec_activation = "gelu";
    hp.dec_n_layers = h.n_text_layer;
    hp.dec_d_model = h.n_text_state;
    hp.dec_n_heads = h.n_text_head;
    hp.dec_ffn_dim = 4 * h.n_text_state;
    hp.max_target_positions = h.n_text_ctx;
    hp.vocab_size = h.n_vocab;
    hp.tie_word_embeddings = true;
    hp.scale_embedding = false;
    // Both fields get the same id, which matches the fallback in read_keys for a GGUF file without
    // its own sot_token_id.
    hp.decoder_start_token_id = hp.sot_token_id = ids.sot;
    hp.no_timestamps_token_id = ids.no_timestamps;
    hp.prev_sot_token_id = ids.prev_sot;
    hp.asr_task_token_id = ids.transcribe;
    hp.translate_token_id = ids.translate;
    hp.suppress_tokens.assign(std::begin(kSuppress), std::end(kSuppress));
    // Built here and not in a constant table because the end-of-text id differs: 50256 for
    // English-only files, 50257 for multilingual ones.
    hp.begin_suppress_tokens = {220, ids.eot};
    hp.fe_type = "mel";
    hp.fe_num_mels = h.n_mels;
    // The front-end numbers belong together: 30 seconds at 16000 Hz are 480000 samples, and a hop
    // of 160 divides these into 3000 frames. Changing one means recomputing the others set below.
    hp.fe_sample_rate = 16000;
    hp.fe_n_fft = 400;
    hp.fe_win_length = 400;
    hp.fe_hop_length = 160;
    hp.fe_window = "hann_periodic";
    hp.fe_normalize = "whisper_logmel";
    hp.fe_pad_mode = "reflect";
    hp.fe_mel_norm = "slaney";
    hp.fe_dither = 0.0f;
    hp.fe_pre_emphasis = 0.0f;
    hp.fe_f_min = 0.0f;
    hp.fe_f_max = 8000.0f;
    hp.fe_center = true;
    hp.fe_chunk_length = 30;
    hp.fe_n_samples = 480000;
    hp.fe_nb_max_frames = 3000;
    // Language detection and translation need tokens that only the multilingual vocabulary has;
    // timestamps exist in both kinds of file.
    hp.cap_lang_detect = hp.cap_translate = b.multilingual;
    hp.cap_timestamps = true;
    return hp;
}

// Working state of one resolve_tensors call. It refers to the parsed file and the caller's slot
// list without owning them, so it must not outlive either. index finds an entry by its legacy
// name, and consumed records the names used, so that leftovers can be reported at the end.
struct Resolver {
    const bin_loader::WhisperBinModel& b;
    ggml_context* ctx;
    std::vector<bin_loader::BinStreamSlot>& slots;
    std::map<std::string, size_t> index;
    std::set<std::string> consumed;

    // Creates one catalogue tensor in ctx and queues its data for later. Nothing is read from the
    // file here: the tensor's shape and type come from the parsed entry, and the slot remembers
    // where the bytes are. The legacy name is marked as consumed only after the tensor exists.
    orvel_status apply(const std::string& legacy, const std::string& name, bool flatten) {
        const auto it = index.find(legacy);
        if (it == index.end()) {
            log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: missing tensor \"%s\" (canonical \"%s\") — .bin is incomplete or not a whisper model",
                    kTag, legacy.c_str(), name.c_str());
            return ORVEL_STATUS_GGUF_LOAD_ERROR;
        }
        const bin_loader::BinTensorEntry& e = b.tensors[it->second];
        ggml_tensor* t = nullptr;
        const auto type = static_cast<ggml_type>(e.type);
        if (flatten) {
            // The product of all four dimensions keeps the element count, so the byte count is
            // unchanged and the data can be streamed in as stored.
            t = ggml_new_tensor_1d(ctx, type, e.ne[0] * e.ne[1] * e.ne[2] * e.ne[3]);
        } else {
            t = ggml_new_tensor(ctx, type, e.n_dims, e.ne);
        }
        if (t == nullptr) {
            log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: ggml_new_tensor failed for \"%s\"", kTag, name.c_str());
            return ORVEL_STATUS_GGUF_LOAD_ERROR;
        }
        ggml_set_name(t, name.c_str());
        // The tensor has no storage yet, because load_inner creates the context with no_alloc. The
        // slot keeps the pointer, and the bytes follow once a backend buffer has been allocated.
        slots.push_back({t, e.offset, e.nbytes});
        consumed.insert(legacy);
        return ORVEL_STATUS_OK;
    }
};

// Builds the model in stages that depend on each other: hyper-parameters, tokenizer, languages,
// tensor metadata, backend buffer, file data, mel front end. A failure returns at once with m half
// built; load_from_bin owns m and discards it.
orvel_status load_inner(const bin_loader::WhisperBinModel& b, const orvel_model_load_params* params, WhisperModel& m) {
    const SpecialIds ids = special_ids(b);
    m.hparams = hparams_of(b, ids);
    const WhisperHParams& hp = m.hparams;
    // The decoder's cross-attention projects the encoder's output: with two
    // widths every stack passes its own checks, yet no run could decode and
    // the batched path would copy encoder rows of one width into a buffer
    // sized by the other.
    if (hp.enc_d_model != hp.dec_d_model) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: n_audio_state=%d differs from n_text_state=%d; cross-attention needs one width",
                kTag, hp.enc_d_model, hp.dec_d_model);
        return ORVEL_STATUS_GGUF_LOAD_ERROR;
    }

    Tokenizer::DecodeOnlySpecials sp;
    sp.unk_id = -1;
    // Whisper has one end-of-text token and no separate beginning-of-text token, so both roles get
    // the same id.
    sp.bos_id = ids.eot;
    sp.eos_id = ids.eot;
    sp.blank_id = -1;
    // b is const, so the vocabulary is copied first and the copy is moved into the tokenizer.
    std::vector<std::string> pieces = b.vocab;
    orvel_status st = m.tok.load_decode_only_raw_bytes(std::move(pieces), sp);
    if (st != ORVEL_STATUS_OK) return st;
    // The names are added after the vocabulary has been loaded. They are spelled out here from the
    // ids in special_ids and do not depend on what the file stores at those positions.
    m.tok.add_special_piece("<|endoftext|>", ids.eot);
    m.tok.add_special_piece("<|startoftranscript|>", ids.sot);
    m.tok.add_special_piece("<|startofprev|>", ids.prev_sot);
    m.tok.add_special_piece("<|nospeech|>", ids.no_speech);
    m.tok.add_special_piece("<|notimestamps|>", ids.no_timestamps);
    // Limits the count to the table above, so an index past its 100 entries cannot occur. Both
    // language loops use n_lang, which keeps the token names and the model's language list in
    // step.
    const int n_lang = std::min(b.n_languages, kNumLanguageCodes);
    if (b.multilingual) {
        m.tok.add_special_piece("<|translate|>", ids.translate);
        m.tok.add_special_piece("<|transcribe|>", ids.transcribe);
        for (int i = 0; i < n_lang; ++i)
            m.tok.add_special_piece(std::string("<|") + kLanguageCodes[i] + "|>", 50259 + i);
    }
    // Names the 1501 timestamp tokens in steps of 0.02 seconds: i = 0 gives "<|0.00|>", i = 75
    // gives "<|1.50|>" and i = 1500 gives "<|30.00|>". The longest is nine characters and fits the
    // buffer with its terminator.
    for (int i = 0; i <= 1500; ++i) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "<|%.2f|>", i * 0.02);
        m.tok.add_special_piece(buf, ids.ts_begin + i);
    }

    // Comes before the language block so that the English-only settings below are written last and
    // stay in force.
    apply_family_invariants(m);
    m.language_codes.clear();
    m.language_token_ids.clear();
    if (!b.multilingual) {
        m.caps.lang_detect = false;
        m.caps.translate = false;
        // An English-only model lists its language but leaves language_token_ids empty, since its
        // vocabulary has no language tokens. In the multilingual branch the two vectors run in
        // parallel, index by index.
        m.language_codes = {"en"};
    } else {
        for (int i = 0; i < n_lang; ++i) {
            m.language_codes.emplace_back(kLanguageCodes[i]);
            m.language_token_ids.push_back(50259 + i);
        }
    }
    m.set_languages(m.language_codes);

    ggml_init_params ip{};
    // Room for tensor headers only: 15 per encoder layer and 24 per decoder layer, matching the
    // rename tables, plus 111 for the 11 static tensors, the two front-end tensors and 98 spare.
    // Four layers on each side give 60 + 96 + 111 = 267 headers. If a table grows and this count
    // does not, a deep model can run out of space.
    ip.mem_size = static_cast<size_t>(15 * hp.enc_n_layers + 24 * hp.dec_n_layers + 111) * ggml_tensor_overhead();
    // Keeps tensor data out of this context, whose size covers headers alone; the data goes into
    // the backend buffer allocated further down.
    ip.no_alloc = true;
    m.weights_ctx = ggml_init(ip);
    if (m.weights_ctx == nullptr) return ORVEL_STATUS_GGUF_LOAD_ERROR;

    std::vector<bin_loader::BinStreamSlot> slots;
    // Duplicates have to be caught here. resolve_tensors keeps the first entry of a name and marks
    // names, not entries, as consumed, so a second tensor with the same name would be dropped
    // silently.
    std::set<std::string> seen;
    for (size_t i = 0; i < b.tensors.size(); ++i)
        if (!seen.insert(b.tensors[i].name).second) {
            log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: duplicate tensor \"%s\" in .bin", kTag, b.tensors[i].name.c_str());
            return ORVEL_STATUS_GGUF_LOAD_ERROR;
        }
    // A real FFT of n_fft points has n_fft / 2 + 1 distinct bins, so 400 gives 201.
    const int64_t bins = hp.fe_n_fft / 2 + 1;
    // These two tensors have no entry in the file's tensor list and therefore get no slot. They
    // are created now so that the buffer allocation includes them, and filled by hand at the end.
    // With bins as the first dimension, the weights of one mel band lie next to each other.
    ggml_tensor* fb = ggml_new_tensor_2d(m.weights_ctx, GGML_TYPE_F32, bins, hp.fe_num_mels);
    ggml_tensor* win = ggml_new_tensor_1d(m.weights_ctx, GGML_TYPE_F32, hp.fe_n_fft);
    if (fb == nullptr || win == nullptr) return ORVEL_STATUS_GGUF_LOAD_ERROR;
    ggml_set_name(fb, "frontend.mel_filterbank");
    ggml_set_name(win, "frontend.window");
    st = resolve_tensors(b, hp, m.weights_ctx, slots);
    if (st != ORVEL_STATUS_OK) return st;

    st = build_whisper_weights(m.weights_ctx, hp, m.weights);
    if (st != ORVEL_STATUS_OK) return st;
    st = load_common::init_backends(params->backend, params->gpu_device, "whisper", m.backends);
    if (st != ORVEL_STATUS_OK) return st;
    m.backend_name = ggml_backend_name(m.backends.primary);
    m.primary_backend = m.backends.primary;
    // Gives storage to every tensor present in the context at this moment, so all tensors must
    // have been created before this call and no data can be written before it.
    m.weights_buffer = ggml_backend_alloc_ctx_tensors(m.weights_ctx, m.backends.primary);
    if (m.weights_buffer == nullptr) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: ggml_backend_alloc_ctx_tensors failed", kTag);
        return ORVEL_STATUS_GGUF_LOAD_ERROR;
    }
    // Marks the buffer as holding weights, which ggml's scheduler takes into account when it
    // decides on which backend an operation runs.
    ggml_backend_buffer_set_usage(m.weights_buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    // Reopens the data by path and fills the slots, which is possible only now that their tensors
    // have storage.
    st = bin_loader::stream_tensor_data_from_bin(b.path, slots, "whisper");
    if (st != ORVEL_STATUS_OK) return st;

    // A copy, because b is const and the vector is moved into the mel front end below.
    std::vector<float> filterbank = b.mel_filters;
    std::vector<float> window = hann_periodic(hp.fe_n_fft);
    // The upload reads ggml_nbytes(fb) bytes from the vector, so a shorter one would be read past
    // its end. For 80 mel bands the expected size is 201 x 80 x 4 = 64320 bytes.
    if (filterbank.size() * sizeof(float) != ggml_nbytes(fb)) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: mel filterbank size mismatch (have %zu bytes, expected %zu)", kTag,
                filterbank.size() * sizeof(float), ggml_nbytes(fb));
        return ORVEL_STATUS_GGUF_LOAD_ERROR;
    }
    if (window.size() * sizeof(float) != ggml_nbytes(win)) {
        log_msg(ORVEL_LOG_LEVEL_ERROR, "%s: hann window size mismatch (have %zu bytes, expected %zu)", kTag,
                window.size() * sizeof(float), ggml_nbytes(win));
        return ORVEL_STATUS_GGUF_LOAD_ERROR;
    }
    // The same numbers go to two places: into the model's tensors here, and into m.mel in the next
    // step. The uploads must come first, since the vectors are empty once moved.
    ggml_backend_tensor_set(fb, filterbank.data(), 0, ggml_nbytes(fb));
    ggml_backend_tensor_set(win, window.data(), 0, ggml_nbytes(win));
    st = install_mel_from_buffers(hp, std::move(filterbank), std::move(window), m.mel);
    // Reports any failure of the mel setup as a load error, whatever status it returned.
    return st == ORVEL_STATUS_OK ? st : ORVEL_STATUS_GGUF_LOAD_ERROR;
}

} // namespace

// The periodic form divides by n, not n - 1, so the window continues smoothly when repeated and
// the last value is not zero. For n = 4 the values are 0, 0.5, 1, 0.5; for n = 400 the peak of 1
// is at index 200. Zero or a negative n yields an empty vector.
std::vector<float> hann_periodic(int n) {
    std::vector<float> w(static_cast<size_t>(std::max(n, 0)));
    for (int i = 0; i < n; ++i)
        w[static_cast<size_t>(i)] = static_cast<float>(0.5 * (1.0 - std::cos(2.0 * M_PI * i / static_cast<double>(n))));
    return w;
}

// Requires an exact match in both directions: every tensor the tables expect must be in the file,
// and every tensor in the file must be used. On success slots has one entry per weight, in table
// order and not in file order. On failure ctx and slots may already hold some of the tensors.
orvel_status resolve_tensors(const bin_loader::WhisperBinModel& b, const WhisperHParams& hp, ggml_context* ctx,
                             std::vector<bin_loader::BinStreamSlot>& slots) {
    Resolver r{b, ctx, slots, {}, {}};
    // emplace keeps the first entry of a repeated name, so the caller has to refuse duplicates
    // beforehand.
    for (size_t i = 0; i < b.tensors.size(); ++i) r.index.emplace(b.tensors[i].name, i);
    for (const StaticRename& s : kStatic) {
        const orvel_status st = r.apply(s.legacy, s.name, s.flatten);
        if (st != ORVEL_STATUS_OK) return st;
    }
    char a[160], c[160];
    // The layer counts come from the header. If it claims more layers than the file holds, apply
    // fails on the first missing name; if it claims fewer, the surplus tensors show up in the
    // check at the end.
    for (int il = 0; il < hp.enc_n_layers; ++il)
        for (const LayeredRename& l : kEncoderLayer) {
            std::snprintf(a, sizeof a, l.legacy, il);
            std::snprintf(c, sizeof c, l.name, il);
            const orvel_status st = r.apply(a, c, false);
            if (st != ORVEL_STATUS_OK) return st;
        }
    for (int il = 0; il < hp.dec_n_layers; ++il)
        for (const LayeredRename& l : kDecoderLayer) {
            // With il = 3, "decoder.blocks.%d.attn.key.weight" becomes
            // "decoder.blocks.3.attn.key.weight" and is stored as
            // "dec.blocks.3.self_attn.k.weight".
            std::snprintf(a, sizeof a, l.legacy, il);
            std::snprintf(c, sizeof c, l.name, il);
            const orvel_status st = r.apply(a, c, false);
            if (st != ORVEL_STATUS_OK) return st;
        }
    // The loop does not stop at the first leftover, so the log names all of them before the load
    // fails.
    bool extra = false;
    for (const auto& e : b.tensors)
        if (r.consumed.count(e.name) == 0) {
            log_msg(ORVEL_LOG_LEVEL_INFO, "%s: unconsumed .bin tensor \"%s\" — this loader does not yet support it", kTag,
                    e.name.c_str());
            extra = true;
        }
    return extra ? ORVEL_STATUS_GGUF_LOAD_ERROR : ORVEL_STATUS_OK;
}

// Entry point for the legacy format. On failure after the argument check *out stays null, and the
// caller takes ownership only on success, when the model is released from the unique_ptr.
orvel_status load_from_bin(const char* path, const orvel_model_load_params* params, orvel_model** out) {
    if (path == nullptr || params == nullptr || out == nullptr) return ORVEL_STATUS_INVALID_ARGUMENT;
    *out = nullptr;
    const int64_t t0 = ggml_time_us();
    // Holds the parsed header, vocabulary, filters and tensor list for the duration of the call.
    // load_inner takes copies of what the model keeps, so b can go when this function returns.
    bin_loader::WhisperBinModel b;
    orvel_status st = bin_loader::parse_whisper_bin(path, b);
    if (st != ORVEL_STATUS_OK) return st;
    auto m = std::make_unique<WhisperModel>();
    m->variant = variant_of(b);
    m->backend_name.clear();
    st = load_inner(b, params, *m);
    if (st != ORVEL_STATUS_OK) return st;
    // Covers the whole load in microseconds, from before parsing to the finished mel front end.
    m->load_us = ggml_time_us() - t0;
    *out = m.release();
    return ORVEL_STATUS_OK;
}

} // namespace orvel::whisper
