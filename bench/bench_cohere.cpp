// Cohere ASR offline runs against a plain PyTorch model of the same weights,
// in one run: a large conformer encoder with its projection into a wider
// decoder whose head is the token embedding. Real-time factors per stage at
// each thread count and the ratio. Random weights rarely reach end-of-stream,
// so both sides decode to the same cap of new tokens and their ids are
// compared.
//
//   orvel_bench_cohere [seconds=10] [threads=1,8] [repeat=3] [cap=48] [type=F32|F16]
// ORVEL_BENCH_NODES=1 profiles one run node by node at each thread count
// instead.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

#include "bench_common.h"
#include "node_profile_bench.h"
#include "cohere_fixture.h"
#include "models/cohere/model.h"
#include "orvel.h"
#include "support/gguf_writer.h"

namespace {

using orvel::bench::Best;

// The ids of a decoded text: pieces "▁t<id>" and the fixture's special pieces.
std::string ids_csv(const orvel::Tokenizer& tok, const std::string& text) {
    // Walks the text once and writes one id per piece. A piece that starts with '<' is looked up
    // whole in the tokenizer; any other loses its first letter and the rest is read as a number,
    // so "t12 t5" becomes "12,5". The result has no spaces, because it is compared as a string
    // with what the reference prints.
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && text[i] == ' ') ++i;
        if (i >= text.size()) break;
        // Starting one past i means that each turn consumes at least one character, so the loop
        // ends on any text.
        size_t j = i + 1;
        int32_t id = -1;
        if (text[i] == '<') {
            // The piece runs through the closing "|>", hence the 2. Without a closing mark the
            // rest of the text is taken as one piece. Ordinary pieces stop at '<' as well as at a
            // space, since a special piece may follow directly.
            j = text.find("|>", i);
            j = j == std::string::npos ? text.size() : j + 2;
            id = tok.find(text.substr(i, j - i));
        } else {
            while (j < text.size() && text[j] != ' ' && text[j] != '<') ++j;
            id = std::atoi(text.substr(i + 1, j - i - 1).c_str());
        }
        out += (out.empty() ? "" : ",") + std::to_string(id);
        i = j;
    }
    return out;
}

} // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
    const std::string thread_list = argc > 2 ? argv[2] : "1,8";
    const int repeat = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
    const int cap = argc > 4 ? std::max(2, std::atoi(argv[4])) : 48;
    const std::vector<int> threads = orvel::bench::parse_threads(thread_list);
    const std::string type = argc > 5 ? argv[5] : "F32";

    // The encoder is 512 wide and the decoder 768, so the projection between them is part of what
    // is timed. With 8 heads each, a head is 64 wide in the encoder and 96 in the decoder.
    orvel::test::CanaryGeometry g;
    g.enc_layers = 12;
    g.enc_d = 512;
    g.enc_heads = 8;
    g.enc_ff = 2048;
    g.conv_kernel = 9;
    g.subsampling_channels = 256;
    g.dec_layers = 4;
    g.dec_d = 768;
    g.dec_heads = 8;
    g.dec_ff = 3072;
    g.max_position = 1024;
    g.vocab = 16384;
    g.weight_scale = 0.04f;
    // The three types change together; with any other argument the geometry keeps its default
    // types.
    if (type == "F16") g.matrix_type = g.conv_type = g.pointwise_type = GGML_TYPE_F16;
    const int32_t P = static_cast<int32_t>(orvel::test::cohere_prompt().size());

    const auto dir = std::filesystem::temp_directory_path() / ("orvel_bench_cohere_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::vector<float> pcm = orvel::bench::speech_like(static_cast<int64_t>(seconds * 16000.0));
    std::printf("cohere_asr offline: %.0f s audio, encoder %d x %d (%d heads, ff %d, kernel %d), decoder %d x %d "
                "(%d heads, ff %d), tied head of %d, cap %d tokens\n",
                seconds, g.enc_layers, g.enc_d, g.enc_heads, g.enc_ff, g.conv_kernel, g.dec_layers, g.dec_d,
                g.dec_heads, g.dec_ff, g.vocab, cap);
    std::printf("(the machine may be shared: figures are indicative)\n");
    // Both files come from this one fixture, so the engine and the reference hold the same
    // weights.
    const orvel::test::FixtureSpec f = orvel::test::make_cohere_fixture(g);
    if (!f.write(dir / "m.gguf") || !f.write_npy(dir)) return 1;
    if (!orvel::test::write_npy(dir / "pcm.npy", pcm.data(), {static_cast<int64_t>(pcm.size())})) return 1;

    orvel_model_load_params lp;
    orvel_model_load_params_init(&lp);
    lp.backend = ORVEL_BACKEND_CPU;
    orvel_model* model = nullptr;
    if (orvel_model_load_file((dir / "m.gguf").c_str(), &lp, &model) != ORVEL_STATUS_OK) return 1;
    if (orvel::bench::nodes_mode()) {
        orvel_session_params sp;
        orvel_session_params_init(&sp);
        sp.n_ctx = P + cap;
        bool ok = true;
        // After the first failure the remaining thread counts are skipped, but the model and the
        // directory are still released before the return.
        for (int n : threads) ok = ok && orvel::bench::profile_nodes(model, pcm, n, "cohere_asr offline", &sp);
        orvel_model_free(model);
        std::filesystem::remove_all(dir);
        return ok ? 0 : 1;
    }
    // This refers to the model's own tokenizer, so the model has to outlive its last use in
    // ids_csv.
    const orvel::Tokenizer& tok = *model->tokenizer();
    std::map<int, Best> ours;
    std::map<int, std::string> our_ids;
    bool mel_saved = false;
    for (int n : threads) {
        orvel_session_params sp;
        orvel_session_params_init(&sp);
        sp.n_threads = n;
        // The prompt takes P positions and leaves `cap` for new tokens, the same cap that the
        // reference is given.
        sp.n_ctx = P + cap;
        orvel_session* s = nullptr;
        if (orvel_session_init(model, &sp, &s) != ORVEL_STATUS_OK) return 1;
        Best b;
        for (int r = 0; r < repeat + 1; ++r) {
            const auto t0 = orvel::bench::Clock::now();
            const orvel_status st = orvel_run(s, pcm.data(), static_cast<int>(pcm.size()), nullptr);
            const double wall = orvel::bench::ms_since(t0);
            // A run that stops because the context is full is the normal case with random weights,
            // so truncation is accepted.
            if (st != ORVEL_STATUS_OK && st != ORVEL_STATUS_OUTPUT_TRUNCATED) return 1;
            // This happens once, in the warm-up of the first thread count and after its clock was
            // read, so the file write touches no reported time.
            if (!mel_saved) {
                const std::vector<float>& mel = static_cast<orvel::cohere::CohereSession*>(s)->mel;
                const int64_t frames = static_cast<int64_t>(mel.size()) / g.num_mels;
                if (!orvel::test::write_npy(dir / "mel.npy", mel.data(), {g.num_mels, frames})) return 1;
                mel_saved = true;
            }
            orvel_timings t;
            orvel_timings_init(&t);
            orvel_get_timings(s, &t);
            if (r == 0) continue;
            // The minima are independent of each other: the best encoder time and the best decoder
            // time may come from different runs.
            b.wall = std::min(b.wall, wall);
            b.mel = std::min<double>(b.mel, t.mel_ms);
            b.enc = std::min<double>(b.enc, t.encode_ms);
            b.dec = std::min<double>(b.dec, t.decode_ms);
            our_ids[n] = ids_csv(tok, orvel_full_text(s));
        }
        // A list of ids has one comma fewer than it has ids: "5,9,12" has two commas and counts as
        // 3 tokens.
        b.tokens = static_cast<int32_t>(std::count(our_ids[n].begin(), our_ids[n].end(), ',') + 1);
        ours[n] = b;
        orvel_session_free(s);
    }

    std::string prompt;
    for (int32_t id : orvel::test::cohere_prompt()) prompt += (prompt.empty() ? "" : ",") + std::to_string(id);
    // The head counts can't be read from the weights' shapes, so they are passed along with the
    // prompt, the end-of-stream id and the cap, which must match the engine's for the ids to be
    // comparable.
    const std::string cmd = std::string(ORVEL_BENCH_PYTHON) + " " + ORVEL_BENCH_DIR + "/torch_cohere.py " +
                            dir.string() + " threads=" + thread_list + " repeat=" + std::to_string(repeat) +
                            " heads=" + std::to_string(g.enc_heads) + " kernel=" + std::to_string(g.conv_kernel) +
                            " dec_heads=" + std::to_string(g.dec_heads) + " prompt=" + prompt +
                            " eos=" + std::to_string(orvel::test::kCohereEos) + " cap=" + std::to_string(cap);
    std::map<int, Best> ref;
    std::map<int, std::string> ref_ids;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        static char line[1 << 20];
        while (std::fgets(line, sizeof line, p) != nullptr) {
            int n = 0, tokens = 0, frames = 0;
            Best b;
            // The width of 1048575 in the second pattern is this size less one, which leaves room
            // for the terminating zero. %s stops at white space, so the reference has to print its
            // list without spaces.
            static char ids[1 << 20];
            // Times and ids arrive on separate lines, each with its thread count, and are joined
            // through that key. A line that fits neither pattern is printed as a message.
            if (std::sscanf(line, "threads %d mel_ms %lf enc_ms %lf dec_ms %lf tokens %d frames %d", &n, &b.mel,
                            &b.enc, &b.dec, &tokens, &frames) == 6) {
                b.tokens = tokens;
                // The reference gives only stage times, so its total is their sum; the engine's is
                // measured around the whole call.
                b.wall = b.mel + b.enc + b.dec;
                ref[n] = b;
            } else if (std::sscanf(line, "ids %d %1048575s", &n, ids) == 2) {
                ref_ids[n] = ids;
            } else {
                std::printf("  torch: %s", line);
            }
        }
        pclose(p);
    }
    orvel_model_free(model);

    int rc = 0;
    const double audio_ms = seconds * 1000.0;
    orvel::bench::print_table_header();
    for (int n : threads) {
        char ratio[32];
        const bool have = ref.count(n) != 0;
        // Checking `have` first keeps ref[n] from adding an empty entry. The ratio is torch's
        // total over orvel's, so 900 ms against 600 ms prints 1.50x; without a reference row the
        // table shows "-".
        std::snprintf(ratio, sizeof ratio, "%.2fx", have ? ref[n].wall / ours[n].wall : 0.0);
        orvel::bench::print_table_row("orvel", n, ours[n], audio_ms, have ? ratio : "-");
        if (have) orvel::bench::print_table_row("torch", n, ref[n], audio_ms, "1.00x");
        // A missing reference counts as a difference, so a script that fails to run ends in exit
        // code 2 instead of passing unnoticed. The comparison is strict for F16 weights too.
        const bool same = have && our_ids[n] == ref_ids[n];
        std::printf("  %d threads: ids %s\n", n, same ? "equal" : "DIFFER");
        if (!same) {
            std::printf("    orvel %s\n    torch %s\n", our_ids[n].c_str(), ref_ids[n].c_str());
            rc = 2;
        }
    }
    std::filesystem::remove_all(dir);
    return rc;
}
