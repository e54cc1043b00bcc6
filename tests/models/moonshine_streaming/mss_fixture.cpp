/*
 * Builds a small random-weight model from one geometry, stores it with what the Python reference
 * needs, and loads it for a test. The same MssGeometry sets the metadata keys, the tensor shapes
 * and hp.json, so both implementations see one model. A test edits the geometry, opens an MssCase,
 * which builds and writes the fixture before loading it, and may add audio to the same directory.
 * The reference then runs over many such directories in one go, and its printed ids are parsed
 * back into the cases.
 */
#include "mss_fixture.h"

#include <cmath>
#include <fstream>
#include <random>
#include <sstream>

namespace orvel::test {

// Metadata goes in first, then the vocabulary, then tensors whose shapes come from the same
// fields, so a changed geometry stays consistent. Shapes are in ggml order, innermost dimension
// first: {d, A} is a matrix that takes d inputs to A outputs. The frame length is also stored in
// milliseconds at 16 kHz, so 16 samples become 1 ms and 80 become 5 ms.
FixtureSpec make_mss_fixture(const MssGeometry& g) {
    FixtureSpec f("moonshine_streaming");
    const std::string p = "stt.moonshine_streaming.";
    auto u = [](int32_t v) { return static_cast<uint32_t>(v); };
    std::vector<uint32_t> windows;
    for (int32_t w : g.windows)
        windows.push_back(u(w));
    f.set_u32(p + "encoder.n_layers", u(g.n_layers_enc))
        .set_u32(p + "encoder.d_model", u(g.d))
        .set_u32(p + "encoder.n_heads", u(g.enc_heads))
        .set_u32(p + "encoder.head_dim", u(g.enc_head_dim))
        .set_u32(p + "encoder.ffn_dim", u(g.ffn_enc))
        .set_str(p + "encoder.activation", "gelu")
        .set_f32(p + "encoder.frame_ms", 1000.0f * static_cast<float>(g.frame_len) / 16000.0f)
        .set_u32(p + "encoder.frame_len", u(g.frame_len))
        .set_arr_u32(p + "encoder.sliding_windows", windows)
        .set_u32(p + "decoder.n_layers", u(g.n_layers_dec))
        .set_u32(p + "decoder.d_model", u(g.D))
        .set_u32(p + "decoder.n_heads", u(g.dec_heads))
        .set_u32(p + "decoder.head_dim", u(g.dec_head_dim))
        .set_u32(p + "decoder.ffn_dim", u(g.ffn_dec))
        .set_str(p + "decoder.activation", "silu")
        .set_u32(p + "decoder.vocab_size", u(g.vocab))
        .set_u32(p + "decoder.max_position_embeddings", u(g.max_pos))
        .set_u32(p + "bos_token_id", u(g.bos))
        .set_u32(p + "eos_token_id", u(g.eos))
        .set_u32(p + "pad_token_id", u(g.pad))
        .set_u32(p + "decoder_start_token_id", u(g.start))
        .set_f32(p + "partial_rotary_factor", g.rotary)
        .set_f32(p + "rope_theta", g.theta)
        .set_f32(p + "cmvn_eps", g.cmvn_eps)
        .set_u32(p + "encoder_hidden_size", u(g.d))
        .set_bool(p + "adapter_has_proj", g.adapter_proj)
        .set_str("stt.frontend.type", "raw")
        .set_u32("stt.frontend.sample_rate", 16000);
    if (g.pad_multiple > 0) f.set_u32(p + "pad_head_dim_to_multiple_of", u(g.pad_multiple));

    // One piece per id, spelled as the SentencePiece word mark U+2581, then t and the id. Since
    // the mark decodes to a space, ids 3 and 7 read "t3 t7", which mss_ids_of_text turns back into
    // numbers.
    std::vector<std::string> pieces;
    for (int32_t i = 0; i < g.vocab; ++i)
        pieces.push_back("\xe2\x96\x81t" + std::to_string(i));
    f.set_str("tokenizer.ggml.model", "unigram").set_arr_str("tokenizer.ggml.tokens", pieces);

    // A is the encoder's attention width, heads times head size, and need not equal d: the
    // defaults give 2 * 6 = 12 against d = 16, and attn.out maps it back.
    const int64_t d = g.d, A = static_cast<int64_t>(g.enc_heads) * g.enc_head_dim, F = g.ffn_enc, D = g.D,
                  G = g.ffn_dec, V = g.vocab, Q = g.max_pos, fl = g.frame_len;
    const float s = g.weight_scale;
    const ggml_type M = g.matrix_type, C = g.conv_type, F32 = GGML_TYPE_F32;
    f.add_tensor("enc.embedder.comp.log_k", {1}, F32, 0.5f)
        .add_tensor("enc.embedder.linear.weight", {fl, d}, M, s)
        .add_tensor("enc.embedder.conv1.weight", {5, d, 2 * d}, C, 0.5f * s)
        .add_tensor("enc.embedder.conv1.bias", {2 * d}, F32, 0.1f)
        .add_tensor("enc.embedder.conv2.weight", {5, 2 * d, d}, C, 0.5f * s)
        .add_tensor("enc.embedder.conv2.bias", {d}, F32, 0.1f)
        .add_tensor("enc.final_norm.weight", {d}, F32, 1.0f);
    for (int i = 0; i < g.n_layers_enc; ++i) {
        const std::string b = "enc.blocks." + std::to_string(i) + ".";
        f.add_tensor(b + "norm_attn.weight", {d}, F32, 1.0f)
            .add_tensor(b + "attn.q.weight", {d, A}, M, s)
            .add_tensor(b + "attn.k.weight", {d, A}, M, s)
            .add_tensor(b + "attn.v.weight", {d, A}, M, s)
            .add_tensor(b + "attn.out.weight", {A, d}, M, s)
            .add_tensor(b + "norm_ffn.weight", {d}, F32, 1.0f)
            .add_tensor(b + "ffn.fc1.weight", {d, F}, M, s)
            .add_tensor(b + "ffn.fc1.bias", {F}, F32, 0.1f)
            .add_tensor(b + "ffn.fc2.weight", {F, d}, M, s)
            .add_tensor(b + "ffn.fc2.bias", {d}, F32, 0.1f);
    }
    f.add_tensor("adapter.pos_emb.weight", {d, Q}, M, 0.5f);
    // Without this projection the encoder's frames reach the decoder d wide, while the
    // cross-attention weights below take D inputs, so a geometry with d != D must set
    // adapter_proj.
    if (g.adapter_proj) f.add_tensor("adapter.proj.weight", {d, D}, M, s);
    f.add_tensor("dec.token_embd.weight", {D, V}, M, 1.0f)
        .add_tensor("dec.final_norm.weight", {D}, F32, 1.0f)
        .add_tensor("dec.lm_head.weight", {D, V}, M, 1.0f);
    for (int i = 0; i < g.n_layers_dec; ++i) {
        const std::string b = "dec.blocks." + std::to_string(i) + ".";
        f.add_tensor(b + "norm_self.weight", {D}, F32, 1.0f)
            .add_tensor(b + "norm_cross.weight", {D}, F32, 1.0f)
            .add_tensor(b + "norm_ffn.weight", {D}, F32, 1.0f);
        // The decoder's attention matrices are D by D, so dec_heads * dec_head_dim has to equal D,
        // as in 2 * 8 = 16 by default.
        for (const char* a : {"self_attn", "cross_attn"})
            for (const char* w : {"q", "k", "v", "out"})
                f.add_tensor(b + a + "." + w + ".weight", {D, D}, M, s);
        // fc1 yields 2 * G values but fc2 takes G: the decoder's feed-forward is gated, one half
        // multiplying the other. With G = 24 that is 48 down to 24. The encoder's has no gate, so
        // its F matches on both sides.
        f.add_tensor(b + "ffn.fc1.weight", {D, 2 * G}, M, s)
            .add_tensor(b + "ffn.fc1.bias", {2 * G}, F32, 0.1f)
            .add_tensor(b + "ffn.fc2.weight", {G, D}, M, s)
            .add_tensor(b + "ffn.fc2.bias", {D}, F32, 0.1f);
    }
    return f;
}

// The && order stops at the first failure, so hp.json is written only once the weights are on
// disk. The keys here are the names the reference looks up, so a new geometry field that changes
// the computation has to be added here as well as to the metadata. Default stream formatting still
// gives valid JSON numbers, for example 1e-06 for the epsilon.
bool write_mss_fixture(const FixtureSpec& f, const MssGeometry& g, const std::filesystem::path& dir) {
    if (!f.write(dir / "m.gguf") || !f.write_npy(dir)) return false;
    std::ofstream js(dir / "hp.json");
    js << "{\"f\": " << g.frame_len << ", \"d\": " << g.d << ", \"enc_heads\": " << g.enc_heads
       << ", \"enc_head_dim\": " << g.enc_head_dim << ", \"n_enc\": " << g.n_layers_enc << ", \"windows\": [";
    for (size_t i = 0; i < g.windows.size(); ++i)
        js << (i ? ", " : "") << g.windows[i];
    js << "], \"D\": " << g.D << ", \"dec_heads\": " << g.dec_heads << ", \"dec_head_dim\": " << g.dec_head_dim
       << ", \"n_dec\": " << g.n_layers_dec << ", \"G\": " << g.ffn_dec << ", \"max_pos\": " << g.max_pos
       << ", \"eos\": " << g.eos << ", \"start\": " << g.start << ", \"rotary\": " << g.rotary
       << ", \"theta\": " << g.theta << ", \"cmvn_eps\": " << g.cmvn_eps
       << ", \"proj\": " << (g.adapter_proj ? "true" : "false") << "}\n";
    return static_cast<bool>(js);
}

// Sample i depends only on its time and on the i-th noise draw, so with one seed a shorter clip is
// a prefix of a longer one. The 220 Hz tone fades as exp(-3t) while the 630 Hz tone keeps its
// level, so long clips never fall silent.
std::vector<float> mss_audio(int32_t n, uint32_t seed) {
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

std::vector<int32_t> mss_ids_of_text(const std::string& text) {
    std::vector<int32_t> ids;
    std::istringstream in(text);
    std::string w;
    // Words that don't start with t, and a lone t, are skipped. A t followed by something other
    // than a number makes std::stoi throw.
    while (in >> w)
        if (w.size() > 1 && w[0] == 't') ids.push_back(std::stoi(w.substr(1)));
    return ids;
}

// The spec starts without tensors, which is how open tells that the test has not supplied its own.
MssCase::MssCase() : spec("moonshine_streaming") {}

// Changes to g must come before this call, because spec is built from it here. A test that fills
// spec itself must still keep g in step, since hp.json is written from g. On an early return the
// session stays null, and the destructor releases whatever was loaded.
orvel_status MssCase::open(int32_t precision) {
    if (spec.tensors().empty()) spec = make_mss_fixture(g);
    if (!write_mss_fixture(spec, g, dir.path())) return ORVEL_STATUS_FILE_NOT_FOUND;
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

void MssCase::set_audio(const std::vector<float>& audio) {
    write_npy(dir / "audio.npy", audio.data(), {static_cast<int64_t>(audio.size())});
}

// Results are matched to cases by position, so the script must report them in argument order.
// Success needs a zero exit code and as many ids lines as cases; an ids line with no numbers still
// counts, as an empty transcript.
bool run_mss_reference(std::vector<MssRefCase>& cases, std::string* out) {
    std::vector<std::string> args;
    for (const MssRefCase& c : cases) {
        args.push_back(c.dir);
        args.push_back(c.dumps);
        // std::to_string keeps six decimals: 1e-4 is passed as 0.000100, and a tolerance below
        // 5e-7 would arrive as zero.
        args.push_back(std::to_string(c.tol));
    }
    std::string py;
    const int rc = run_python("models/moonshine_streaming/mss_ref.py", args, &py);
    // The output is handed over before parsing, so a caller can print it when the run fails.
    if (out != nullptr) *out = py;
    std::istringstream in(py);
    std::string line;
    int idx = -1;
    size_t seen = 0;
    while (std::getline(in, line)) {
        // Starting from -1, the first "case:" line selects case 0. Lines before it, or after more
        // headers than there are cases, are ignored.
        if (line.rfind("case:", 0) == 0) ++idx;
        if (idx < 0 || static_cast<size_t>(idx) >= cases.size()) continue;
        MssRefCase& c = cases[static_cast<size_t>(idx)];
        if (line.rfind("ids:", 0) == 0) {
            c.ids.clear();
            std::istringstream l(line.substr(4));
            int32_t v;
            while (l >> v)
                c.ids.push_back(v);
            ++seen;
        }
        if (line.rfind("end:", 0) == 0) c.eos = line.find("eos") != std::string::npos;
    }
    return rc == 0 && seen == cases.size();
}

} // namespace orvel::test
