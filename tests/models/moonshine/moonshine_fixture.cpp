/*
 * Builds small Moonshine models for tests and gets the expected token ids for them from a Python
 * reference. A geometry becomes a GGUF description, which is written to a directory along with its
 * tensors as .npy files and its hyperparameters as JSON. The library loads the GGUF, the script is
 * given the same directory, and its printed lines are parsed back into ids and an end flag.
 * MoonshineCase ties this together: open writes the files, so it and set_audio have to come before
 * reference.
 */
#include "moonshine_fixture.h"

#include <cmath>
#include <fstream>
#include <random>
#include <sstream>

namespace orvel::test {

// Keys and tensor shapes come from the same geometry, so an untouched result is consistent; a test
// can edit the returned spec to break it. Shapes are in ggml order, fastest dimension first, so a
// matrix {d, F} maps d inputs to F outputs.
FixtureSpec make_moonshine_fixture(const MoonshineGeometry& g) {
    FixtureSpec f("moonshine");
    const std::string p = "stt.moonshine.";
    f.set_u32(p + "encoder.n_layers", static_cast<uint32_t>(g.n_layers_enc))
        .set_u32(p + "encoder.d_model", static_cast<uint32_t>(g.d))
        .set_u32(p + "encoder.n_heads", static_cast<uint32_t>(g.n_heads))
        .set_u32(p + "encoder.ffn_dim", static_cast<uint32_t>(g.ffn_enc))
        .set_str(p + "encoder.activation", "gelu")
        .set_u32(p + "decoder.n_layers", static_cast<uint32_t>(g.n_layers_dec))
        .set_u32(p + "decoder.d_model", static_cast<uint32_t>(g.d))
        .set_u32(p + "decoder.n_heads", static_cast<uint32_t>(g.n_heads))
        .set_u32(p + "decoder.ffn_dim", static_cast<uint32_t>(g.ffn_dec))
        .set_str(p + "decoder.activation", "silu")
        .set_u32(p + "decoder.vocab_size", static_cast<uint32_t>(g.vocab))
        .set_u32(p + "decoder.max_position_embeddings", static_cast<uint32_t>(g.max_pos))
        .set_u32(p + "bos_token_id", static_cast<uint32_t>(g.bos))
        .set_u32(p + "eos_token_id", static_cast<uint32_t>(g.eos))
        .set_u32(p + "pad_token_id", static_cast<uint32_t>(g.pad))
        .set_u32(p + "decoder_start_token_id", static_cast<uint32_t>(g.start))
        .set_f32(p + "partial_rotary_factor", g.rotary)
        .set_f32(p + "rope_theta", g.theta)
        .set_arr_u32(p + "conv_stem.channels",
                     {static_cast<uint32_t>(g.d), static_cast<uint32_t>(g.c1), static_cast<uint32_t>(g.d)})
        .set_arr_u32(p + "conv_stem.kernel_sizes", {static_cast<uint32_t>(g.kernels[0]),
                                                    static_cast<uint32_t>(g.kernels[1]),
                                                    static_cast<uint32_t>(g.kernels[2])})
        .set_arr_u32(p + "conv_stem.strides", {static_cast<uint32_t>(g.strides[0]),
                                               static_cast<uint32_t>(g.strides[1]),
                                               static_cast<uint32_t>(g.strides[2])})
        .set_str("stt.frontend.type", "raw")
        .set_u32("stt.frontend.sample_rate", 16000);
    // Left out unless positive, so a geometry with 0 gives a file without this key.
    if (g.pad_multiple > 0) f.set_u32(p + "pad_head_dim_to_multiple_of", static_cast<uint32_t>(g.pad_multiple));

    std::vector<std::string> pieces;
    // Each piece spells its own id after the word-start mark, so decoded text lists the ids: 12
    // and 7 read "t12 t7", which ids_of_text turns back into numbers.
    for (int32_t i = 0; i < g.vocab; ++i) pieces.push_back("\xe2\x96\x81t" + std::to_string(i));
    f.set_str("tokenizer.ggml.model", "unigram").set_arr_str("tokenizer.ggml.tokens", pieces);

    const int64_t d = g.d, F = g.ffn_enc, G = g.ffn_dec, V = g.vocab, c1 = g.c1;
    const float s = g.weight_scale;
    // The matrix and stem types can vary by geometry, while norms and biases stay F32.
    const ggml_type M = g.matrix_type, S = g.stem_type, F32 = GGML_TYPE_F32;
    // Convolution kernels are {width, input channels, output channels}. The first one takes a
    // single channel, the raw waveform, and the channels then go 1, d, c1, d.
    f.add_tensor("enc.conv.0.weight", {g.kernels[0], 1, d}, S, s)
        .add_tensor("enc.conv.1.weight", {g.kernels[1], d, c1}, S, 0.5f * s)
        .add_tensor("enc.conv.1.bias", {c1}, F32, 0.1f)
        .add_tensor("enc.conv.2.weight", {g.kernels[2], c1, d}, S, 0.5f * s)
        .add_tensor("enc.conv.2.bias", {d}, F32, 0.1f)
        .add_tensor("enc.conv.norm.weight", {d}, F32, 1.0f)
        .add_tensor("enc.conv.norm.bias", {d}, F32, 0.1f)
        .add_tensor("enc.final_norm.weight", {d}, F32, 1.0f);
    for (int i = 0; i < g.n_layers_enc; ++i) {
        const std::string b = "enc.blocks." + std::to_string(i) + ".";
        f.add_tensor(b + "norm_attn.weight", {d}, F32, 1.0f)
            .add_tensor(b + "attn.q.weight", {d, d}, M, s)
            .add_tensor(b + "attn.k.weight", {d, d}, M, s)
            .add_tensor(b + "attn.v.weight", {d, d}, M, s)
            .add_tensor(b + "attn.out.weight", {d, d}, M, s)
            .add_tensor(b + "norm_ffn.weight", {d}, F32, 1.0f)
            .add_tensor(b + "ffn.fc1.weight", {d, F}, M, s)
            .add_tensor(b + "ffn.fc1.bias", {F}, F32, 0.1f)
            .add_tensor(b + "ffn.fc2.weight", {F, d}, M, s)
            .add_tensor(b + "ffn.fc2.bias", {d}, F32, 0.1f);
    }
    f.add_tensor("dec.token_embd.weight", {d, V}, M, 1.0f).add_tensor("dec.final_norm.weight", {d}, F32, 1.0f);
    for (int i = 0; i < g.n_layers_dec; ++i) {
        const std::string b = "dec.blocks." + std::to_string(i) + ".";
        f.add_tensor(b + "norm_self.weight", {d}, F32, 1.0f)
            .add_tensor(b + "norm_cross.weight", {d}, F32, 1.0f)
            .add_tensor(b + "norm_ffn.weight", {d}, F32, 1.0f);
        // Self and cross attention have equal shapes because the encoder and the decoder share the
        // width d.
        for (const char* a : {"self_attn", "cross_attn"})
            for (const char* w : {"q", "k", "v", "out"})
                f.add_tensor(b + a + "." + w + ".weight", {d, d}, M, s);
        // fc1 puts out 2 * G values and fc2 takes G, because the decoder's feed-forward is gated:
        // one half multiplies the other. With G = 32, fc1 is {d, 64} and fc2 is {32, d}.
        f.add_tensor(b + "ffn.fc1.weight", {d, 2 * G}, M, s)
            .add_tensor(b + "ffn.fc1.bias", {2 * G}, F32, 0.1f)
            .add_tensor(b + "ffn.fc2.weight", {G, d}, M, s)
            .add_tensor(b + "ffn.fc2.bias", {d}, F32, 0.1f);
    }
    return f;
}

// The directory must exist. The JSON repeats the geometry for the script, so a field added to the
// keys above may be needed here too. Floats are printed with the stream's default six significant
// digits, so a rotary factor or theta that needs more would differ between the two sides.
bool write_moonshine_fixture(const FixtureSpec& f, const MoonshineGeometry& g, const std::filesystem::path& dir) {
    if (!f.write(dir / "m.gguf") || !f.write_npy(dir)) return false;
    std::ofstream js(dir / "hp.json");
    js << "{\"d\": " << g.d << ", \"n_heads\": " << g.n_heads << ", \"n_enc\": " << g.n_layers_enc
       << ", \"n_dec\": " << g.n_layers_dec << ", \"G\": " << g.ffn_dec << ", \"max_pos\": " << g.max_pos
       << ", \"eos\": " << g.eos << ", \"start\": " << g.start << ", \"rotary\": " << g.rotary
       << ", \"theta\": " << g.theta << ", \"strides\": [" << g.strides[0] << ", " << g.strides[1] << ", "
       << g.strides[2] << "], \"eps\": 1e-05}\n";
    return static_cast<bool>(js);
}

// A decaying 220 Hz tone, a steady 630 Hz tone and light noise, at 16 kHz. n must not be negative,
// since the cast to size_t would make it huge. Noise is drawn once per sample in order, so a
// shorter clip with the same seed is a prefix of a longer one.
std::vector<float> moonshine_audio(int32_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    std::vector<float> x(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) {
        const float t = static_cast<float>(i) / 16000.0f;
        x[static_cast<size_t>(i)] = 0.4f * std::sin(2.0f * 3.14159265f * 220.0f * t) * std::exp(-3.0f * t) +
                                    0.2f * std::sin(2.0f * 3.14159265f * 630.0f * t + 0.3f) + noise(rng);
    }
    return x;
}

// The inverse of the piece names: "t12 t7" gives {12, 7}. Words that don't start with t, or are a
// lone t, are skipped; a t followed by something other than a number makes std::stoi throw.
std::vector<int32_t> ids_of_text(const std::string& text) {
    std::vector<int32_t> ids;
    std::istringstream in(text);
    std::string w;
    while (in >> w)
        if (w.size() > 1 && w[0] == 't') ids.push_back(std::stoi(w.substr(1)));
    return ids;
}

} // namespace orvel::test

namespace orvel::test {

// Returns the first failure. A fixture that can't be written is reported as a missing file, and if
// the session fails the model stays in its member.
orvel_status MoonshineCase::open(int32_t precision) {
    if (!write_moonshine_fixture(spec, g, dir.path())) return ORVEL_STATUS_FILE_NOT_FOUND;
    orvel_model_load_params p;
    orvel_model_load_params_init(&p);
    p.backend = ORVEL_BACKEND_CPU;
    orvel_status st = orvel_model_load_file((dir / "m.gguf").c_str(), &p, &model);
    if (st != ORVEL_STATUS_OK) return st;
    orvel_session_params sp;
    orvel_session_params_init(&sp);
    sp.n_threads = 2;
    sp.precision = precision;
    return orvel_session_init(model, &sp, &session);
}

// Stored beside the model, in the directory that reference passes to the script.
void MoonshineCase::set_audio(const std::vector<float>& audio) {
    write_npy(dir / "audio.npy", audio.data(), {static_cast<int64_t>(audio.size())});
}

// The one-case form of run_reference. ids and eos are overwritten even when it returns false, so
// check the result before using them.
bool MoonshineCase::reference(std::vector<int32_t>& ids, bool& eos, const std::string& dump_dir, double tol,
                              std::string* out) {
    std::vector<RefCase> one(1);
    one[0].dir = dir.path().string();
    one[0].dumps = dump_dir;
    one[0].tol = tol;
    const bool ok = run_reference(one, out);
    ids = one[0].ids;
    eos = one[0].eos;
    return ok;
}

// One Python process handles the whole list, with three arguments per case in order.
// std::to_string keeps six decimals, so a tolerance below 5e-7 reaches the script as zero.
bool run_reference(std::vector<RefCase>& cases, std::string* out) {
    std::vector<std::string> args;
    for (const RefCase& c : cases) {
        args.push_back(c.dir);
        args.push_back(c.dumps);
        args.push_back(std::to_string(c.tol));
    }
    std::string py;
    const int rc = run_python("models/moonshine/moonshine_ref.py", args, &py);
    // Handed over before parsing, so the caller can print the script's output when the run fails.
    if (out != nullptr) *out = py;
    std::istringstream in(py);
    std::string line;
    // Starts before the first case, so lines printed ahead of the first "case:" are ignored, as
    // are those of cases beyond the list.
    int idx = -1;
    size_t seen = 0;
    while (std::getline(in, line)) {
        if (line.rfind("case:", 0) == 0) ++idx;
        if (idx < 0 || static_cast<size_t>(idx) >= cases.size()) continue;
        RefCase& c = cases[static_cast<size_t>(idx)];
        // rfind with position 0 can match at the start of the line alone, which makes it a prefix
        // test.
        if (line.rfind("ids:", 0) == 0) {
            c.ids.clear();
            std::istringstream l(line.substr(4));
            int32_t v;
            while (l >> v) c.ids.push_back(v);
            ++seen;
        }
        if (line.rfind("end:", 0) == 0) c.eos = line.find("eos") != std::string::npos;
    }
    // The exit code isn't enough: the number of "ids:" lines has to match too. An "ids:" line
    // without numbers counts, since an empty transcript is a valid answer.
    return rc == 0 && seen == cases.size();
}

} // namespace orvel::test
