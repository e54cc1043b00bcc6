// Canary offline runs at a real model's geometry against a plain PyTorch model
// of the same weights, in one run: the encoder's and the decoder's real-time
// factors, the time per token and the ratios at each thread count, with F32
// and F16 weights. The session's n_ctx fixes the decode at `tokens` new
// tokens (the end-of-stream logit is held down), so both sides decode the
// same steps, and their ids are compared.
//
//   orvel_bench_canary [seconds=20] [enc_layers=24] [threads=1,8] [repeat=2] [tokens=100] [dec_layers=4]
//                      [types=F32,F16] [families=canary]
// ORVEL_BENCH_NODES=1 profiles one run per family, type and thread count
// node by node instead.
//
// At 24 blocks of width 1024 the writer holds the model three times over
// while it writes (about 9 GB in F32); fewer blocks keep every other size.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "bench_common.h"
#include "node_profile_bench.h"
#include "canary_fixture.h"
#include "models/canary/model.h"
#include "orvel.h"
#include "support/gguf_writer.h"

namespace {

using orvel::bench::Clock;
using orvel::bench::ms_since;
namespace fs = std::filesystem;

// The geometry every family row is built at.
struct EncDecShape {
    // Only enc_layers and dec_layers change from their defaults, since main overwrites those two
    // from the command line. The others are the same for each family and weight type, and main
    // passes the head counts and the kernel on to the reference, so both sides split a width
    // alike: 1024 over 8 heads gives 128 per head.
    int32_t enc_layers = 24;
    int32_t enc_d = 1024;
    int32_t enc_heads = 8;
    int32_t enc_ff = 4096;
    int32_t kernel = 9;
    int32_t sub_channels = 256;
    int32_t mels = 128;
    int32_t dec_layers = 4;
    int32_t dec_d = 1024;
    int32_t dec_heads = 8;
    int32_t dec_ff = 4096;
    int32_t vocab = 16384;
    int32_t max_position = 1024;
};

// What the engine's default run feeds the decoder and where it stops.
struct Decoding {
    // The prompt's length is added to the new-token budget to size the session, so a wrong prompt
    // here shifts how many tokens the engine decodes. Both fields also go to the reference on its
    // command line.
    std::vector<int32_t> prompt;
    int32_t eos = -1;
};

// One family's row: how its model file and the reference's weights are
// written, where the engine keeps the features of its last run, and what the
// reference is told about the family.
struct Family {
    // The name is matched against the families argument and printed in the tables. `write` returns
    // false when a file can't be written and otherwise must fill `out`. `features` returns a
    // reference into the session, so it must be used before the session is freed. `reference_args`
    // goes into the reference's command line as it stands.
    const char* name;
    bool (*write)(const EncDecShape&, ggml_type, const fs::path& dir, Decoding& out);
    const std::vector<float>& (*features)(orvel_session*);
    const char* reference_args;
};

// Works on a copy of the values and stores it back under the same name, so the GGUF file and the
// .npy files written later from the fixture both hold the scaled numbers. A factor of 0 clears the
// tensor, which is how the pre-encode biases are zeroed.
void scale_tensor(orvel::test::FixtureSpec& f, const std::string& name, float k) {
    std::vector<float> v = f.tensor(name).values;
    for (float& x : v) x *= k;
    f.set_tensor_values(name, v);
}

// Random weights at 1/sqrt(width), the pre-encode's 3x3 kernels (nine inputs
// each) strengthened and its biases zeroed so frames stay distinct, and the
// end-of-stream logit held far below the rest.
bool write_canary(const EncDecShape& s, ggml_type type, const fs::path& dir, Decoding& out) {
    orvel::test::CanaryGeometry g;
    g.enc_layers = s.enc_layers;
    g.enc_d = s.enc_d;
    g.enc_heads = s.enc_heads;
    g.enc_ff = s.enc_ff;
    g.conv_kernel = s.kernel;
    g.subsampling_channels = s.sub_channels;
    g.num_mels = s.mels;
    g.dec_layers = s.dec_layers;
    g.dec_d = s.dec_d;
    g.dec_heads = s.dec_heads;
    g.dec_ff = s.dec_ff;
    g.vocab = s.vocab;
    g.max_position = s.max_position;
    g.matrix_type = g.conv_type = g.pointwise_type = type;
    // At a width of 1024 this is 1/32 = 0.03125, so a sum over 1024 random products keeps about
    // the same size whatever the width is.
    g.weight_scale = 1.0f / std::sqrt(static_cast<float>(s.enc_d));
    orvel::test::FixtureSpec f = orvel::test::make_canary_fixture(g);
    f.set_str("stt.canary.tokenizer.prompt_format", "canary");
    for (const char* n : {"conv.0", "conv.2", "conv.5"}) scale_tensor(f, std::string("enc.pre_encode.") + n + ".weight", 8.0f);
    for (const char* n : {"conv.0", "conv.2", "conv.3", "conv.5", "conv.6", "out"})
        scale_tensor(f, std::string("enc.pre_encode.") + n + ".bias", 0.0f);
    std::vector<float> bias = f.tensor("dec.head.bias").values;
    // A random model could otherwise pick end-of-stream at any step, and the time per token would
    // rest on a decode of unknown length. The bias is indexed by token id, so only this one logit
    // moves.
    bias[static_cast<size_t>(orvel::test::kFixtureEot)] = -1e4f;
    f.set_tensor_values("dec.head.bias", bias);
    // The reference's arrays and the engine's model file come from the same fixture after all the
    // edits above, so a later change to a tensor must go before this line to reach both sides.
    if (!f.write_npy(dir) || !f.write(dir / "m.gguf")) return false;
    using namespace orvel::test;
    out.prompt = {kFixtureSot, kFixtureLangEn, kFixtureTranscribe, kFixtureLangEn, kFixturePnc};
    out.eos = kFixtureEot;
    return true;
}

const std::vector<float>& canary_features(orvel_session* s) {
    // The cast is unchecked, so this may only be given a session of a model that write_canary
    // wrote. The table below keeps the two functions in one row for that reason.
    return static_cast<orvel::canary::CanarySession*>(s)->mel;
}

// A new family needs a row here with its own writer and feature accessor; main's loop takes the
// rest from the row.
const Family kFamilies[] = {
    {"canary", write_canary, canary_features, "family=canary activation=relu"},
};

// The times start at 1e30 so that the first timed run replaces them through std::min. `gap` is
// filled only for the reference, which reports its smallest distance between the two best logits.
struct Row {
    double wall = 1e30, mel = 1e30, enc = 1e30, dec = 1e30;
    double gap = 0;
    std::vector<int32_t> ids;
};

// The ids of a text of pieces "t<id>" separated by spaces.
std::vector<int32_t> ids_of_text(const std::string& text) {
    // Words that don't start with 't', or are only that letter, are skipped: "t17 <x> t5" gives
    // {17, 5}. The ids are recovered this way because the run's result is read as text.
    std::vector<int32_t> ids;
    std::stringstream ss(text);
    for (std::string w; ss >> w;)
        if (w.size() > 1 && w[0] == 't') ids.push_back(std::atoi(w.c_str() + 1));
    return ids;
}

std::vector<int32_t> ids_of_csv(const std::string& csv) {
    // Empty items are dropped, so an empty list from the reference gives no ids rather than one id
    // of 0.
    std::vector<int32_t> ids;
    std::stringstream ss(csv);
    for (std::string item; std::getline(ss, item, ',');)
        if (!item.empty()) ids.push_back(std::atoi(item.c_str()));
    return ids;
}

std::string csv(const std::vector<int32_t>& ids) {
    // The comma goes before each id but the first, so {4, 7} becomes "4,7" and an empty list an
    // empty string. There are no spaces, because the result is one argument of a shell command.
    std::string out;
    for (int32_t id : ids) out += (out.empty() ? "" : ",") + std::to_string(id);
    return out;
}

std::vector<std::string> split(const std::string& list) {
    std::vector<std::string> out;
    std::stringstream ss(list);
    for (std::string item; std::getline(ss, item, ',');) out.push_back(item);
    return out;
}

// repeat + 1 runs on one session (the first a warm-up); false when a run
// fails. The first run's features go to dir/mel.npy when asked.
bool time_engine(orvel_session* s, const Family& fam, const std::vector<float>& pcm, int repeat, int32_t n_mels,
                 const fs::path* mel_out, Row& row) {
    orvel_run_params rp;
    orvel_run_params_init(&rp);
    rp.keep_special_tokens = true;
    for (int r = 0; r < repeat + 1; ++r) {
        const auto t0 = Clock::now();
        const orvel_status st = orvel_run(s, pcm.data(), static_cast<int>(pcm.size()), &rp);
        const double wall = ms_since(t0);
        // Truncation counts as success: with end-of-stream held down, the decode is meant to run
        // until n_ctx is full.
        if (st != ORVEL_STATUS_OK && st != ORVEL_STATUS_OUTPUT_TRUNCATED) {
            std::printf("orvel_run: %s\n", orvel_status_string(st));
            return false;
        }
        // Saving the features in the warm-up keeps the file write out of the timed runs. The
        // buffer is taken as n_mels rows of equal length, so 256000 values at 128 mels make 2000
        // frames.
        if (r == 0 && mel_out != nullptr) {
            const std::vector<float>& mel = fam.features(s);
            const int64_t frames = static_cast<int64_t>(mel.size()) / n_mels;
            if (!orvel::test::write_npy(*mel_out, mel.data(), {n_mels, frames})) return false;
        }
        orvel_timings t;
        orvel_timings_init(&t);
        orvel_get_timings(s, &t);
        if (r == 0) continue;
        // Each minimum is taken on its own, so the four figures may come from different runs and
        // need not add up. The ids are those of the last run.
        row.wall = std::min(row.wall, wall);
        row.mel = std::min<double>(row.mel, t.mel_ms);
        row.enc = std::min<double>(row.enc, t.encode_ms);
        row.dec = std::min<double>(row.dec, t.decode_ms);
        row.ids = ids_of_text(orvel_full_text(s));
    }
    return true;
}

void print_row(const char* engine, int threads, const Row& r, double audio_ms, const std::string& ratios) {
    // A row without ids prints 0 instead of dividing by zero. With 500 ms of decoding, 100 tokens
    // and 20 s of audio, the row shows 5.00 ms per token and a decoder factor of 500 / 20000 =
    // 0.0250.
    const double per_token = r.ids.empty() ? 0.0 : r.dec / static_cast<double>(r.ids.size());
    std::printf("  %-6s %-4d %9.1f %9.1f %9.1f %9.1f %8.4f %8.4f %8.2f %6zu  %s\n", engine, threads, r.wall, r.mel,
                r.enc, r.dec, r.enc / audio_ms, r.dec / audio_ms, per_token, r.ids.size(), ratios.c_str());
}

} // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const double seconds = argc > 1 ? std::atof(argv[1]) : 20.0;
    EncDecShape shape;
    // atoi gives 0 for text that isn't a number, and the lower bound of 1 then applies, here and
    // for the other counts.
    shape.enc_layers = argc > 2 ? std::max(1, std::atoi(argv[2])) : 24;
    const std::string thread_list = argc > 3 ? argv[3] : "1,8";
    const int repeat = argc > 4 ? std::max(1, std::atoi(argv[4])) : 2;
    const int tokens = argc > 5 ? std::max(1, std::atoi(argv[5])) : 100;
    shape.dec_layers = argc > 6 ? std::max(1, std::atoi(argv[6])) : 4;
    const std::vector<std::string> types = split(argc > 7 ? argv[7] : "F32,F16");
    const std::vector<std::string> families = split(argc > 8 ? argv[8] : "canary");
    const std::vector<int> threads = orvel::bench::parse_threads(thread_list);

    // The process id keeps two benchmarks running at once from deleting each other's files.
    const fs::path dir = fs::temp_directory_path() / ("orvel_bench_canary_" + std::to_string(getpid()));
    // The engine and the reference both get this one signal, at 16000 samples a second: 20 s is
    // 320000 samples.
    const std::vector<float> pcm = orvel::bench::speech_like(static_cast<int64_t>(seconds * 16000.0));
    const double audio_ms = seconds * 1000.0;
    std::printf("encoder-decoder offline: %.0f s audio; encoder %d blocks x %d wide, %d heads, d_ff %d, kernel %d, "
                "%d subsampling channels, %d mels; decoder %d layers x %d wide, vocab %d; %d new tokens\n",
                seconds, shape.enc_layers, shape.enc_d, shape.enc_heads, shape.enc_ff, shape.kernel,
                shape.sub_channels, shape.mels, shape.dec_layers, shape.dec_d, shape.vocab, tokens);
    std::printf("(the machine may be shared: every time is the minimum over %d rounds after a warm-up)\n", repeat);
    // Ends as 0 when all went well, 1 when a profile failed, and 2 when a reference row is missing
    // or F32 ids differ. A failure while writing, loading or timing returns 1 at once.
    int rc = 0;
    for (const Family& fam : kFamilies) {
        if (std::find(families.begin(), families.end(), fam.name) == families.end()) continue;
        for (const std::string& prec : types) {
            // Any name other than F16 is built as F32, though the tables print the name as it was
            // given.
            const ggml_type type = prec == "F16" ? GGML_TYPE_F16 : GGML_TYPE_F32;
            // Each weight type starts from an empty directory, so the reference can't pick up
            // arrays left by the type before.
            fs::remove_all(dir);
            fs::create_directories(dir);
            Decoding dc;
            const auto tw = Clock::now();
            if (!fam.write(shape, type, dir, dc)) return 1;
            if (!orvel::test::write_npy(dir / "pcm.npy", pcm.data(), {static_cast<int64_t>(pcm.size())})) return 1;
            std::printf("%s %s: model written in %.1f s\n", fam.name, prec.c_str(), ms_since(tw) / 1000.0);
            // The canary prompt has 5 ids, so with 100 new tokens a session gets n_ctx = 105.
            const int32_t P = static_cast<int32_t>(dc.prompt.size());

            orvel_model_load_params lp;
            orvel_model_load_params_init(&lp);
            lp.backend = ORVEL_BACKEND_CPU;
            orvel_model* model = nullptr;
            if (orvel_model_load_file((dir / "m.gguf").c_str(), &lp, &model) != ORVEL_STATUS_OK) return 1;
            // The later steps use the loaded model and the .npy files, so the large model file can
            // give its disk space back already.
            fs::remove(dir / "m.gguf");
            if (orvel::bench::nodes_mode()) {
                orvel_session_params sp;
                orvel_session_params_init(&sp);
                // The same limit as in the timed runs, so that a profile covers the same number of
                // decoder steps.
                sp.n_ctx = P + tokens;
                const std::string label = std::string(fam.name) + " " + prec + " offline";
                for (int n : threads)
                    if (!orvel::bench::profile_nodes(model, pcm, n, label.c_str(), &sp)) rc = 1;
                orvel_model_free(model);
                continue;
            }
            std::map<int, Row> ours;
            // One features file serves all thread counts, so only the first session writes it.
            bool mel_written = false;
            for (int n : threads) {
                // The thread count is a session parameter, so each count gets a session of its own
                // on the shared model, with its own warm-up.
                orvel_session_params sp;
                orvel_session_params_init(&sp);
                sp.n_threads = n;
                sp.n_ctx = P + tokens; // budget n_ctx - P
                orvel_session* s = nullptr;
                if (orvel_session_init(model, &sp, &s) != ORVEL_STATUS_OK) return 1;
                const fs::path mel_path = dir / "mel.npy";
                Row r;
                if (!time_engine(s, fam, pcm, repeat, shape.mels, mel_written ? nullptr : &mel_path, r)) return 1;
                mel_written = true;
                ours[n] = r;
                orvel_session_free(s);
            }
            // The engine's weights are released before the reference process starts, so the two
            // models don't hold memory at the same time and neither is timed while the other
            // computes.
            orvel_model_free(model);

            std::map<int, Row> ref;
            // Head counts are passed because the shapes of the weights don't show them. The thread
            // list goes over as the user typed it, so that the reference's rows can be matched to
            // the engine's by thread count, and the budget equals n_ctx less the prompt.
            const std::string cmd = std::string(ORVEL_BENCH_PYTHON) + " " + ORVEL_BENCH_DIR + "/torch_canary.py " +
                                    dir.string() + " " + fam.reference_args + " threads=" + thread_list +
                                    " repeat=" + std::to_string(repeat) + " heads=" + std::to_string(shape.enc_heads) +
                                    " dec_heads=" + std::to_string(shape.dec_heads) +
                                    " kernel=" + std::to_string(shape.kernel) + " prompt=" + csv(dc.prompt) +
                                    " eos=" + std::to_string(dc.eos) + " budget=" + std::to_string(tokens);
            // When the process can't be started `ref` stays empty, and the table below then
            // reports each missing row and sets the exit code.
            if (FILE* p = popen(cmd.c_str(), "r")) {
                // An id list must fit in one read, since a line split in two would lose its tail.
                // The buffer is static because 1 MiB is a lot for the stack.
                static char line[1 << 20];
                while (std::fgets(line, sizeof line, p) != nullptr) {
                    int n = 0;
                    Row r;
                    int used = 0;
                    // %n isn't counted in sscanf's result, so 5 conversions alone don't prove that
                    // "ids=" was there. `used` stays 0 unless the match got that far, and it then
                    // marks where the list begins.
                    if (std::sscanf(line, "row %d mel_ms=%lf enc_ms=%lf dec_ms=%lf gap=%lf ids=%n", &n, &r.mel, &r.enc,
                                    &r.dec, &r.gap, &used) == 5 &&
                        used > 0) {
                        std::string rest(line + used);
                        while (!rest.empty() && (rest.back() == '\n' || rest.back() == '\r')) rest.pop_back();
                        r.ids = ids_of_csv(rest);
                        // The reference reports no total, so its stages are summed, while the
                        // engine's total is the time around the whole call and includes whatever
                        // it does between stages.
                        r.wall = r.mel + r.enc + r.dec;
                        ref[n] = r;
                    } else {
                        // Other output, such as messages from the script, is passed on; the line
                        // still has its own newline.
                        std::printf("  torch: %s", line);
                    }
                }
                pclose(p);
            }
            fs::remove_all(dir);

            std::printf("%s, %s weights (torch: the same values in float32)\n", fam.name, prec.c_str());
            std::printf("  %-6s %-4s %9s %9s %9s %9s %8s %8s %8s %6s  %s\n", "engine", "thr", "total_ms", "mel_ms",
                        "enc_ms", "dec_ms", "enc_RTF", "dec_RTF", "ms/token", "tokens", "x_torch (enc dec total)");
            for (int n : threads) {
                const Row& o = ours[n];
                const auto it = ref.find(n);
                if (it == ref.end()) {
                    print_row("orvel", n, o, audio_ms, "no reference row");
                    rc = 2;
                    continue;
                }
                const Row& t = it->second;
                char ratios[96];
                // Torch's time is on top, so a value above 1 means that orvel is faster: 900 ms
                // against 600 ms prints 1.50.
                std::snprintf(ratios, sizeof ratios, "%.2f %.2f %.2f", t.enc / o.enc, t.dec / o.dec, t.wall / o.wall);
                print_row("torch", n, t, audio_ms, "1.00");
                print_row("orvel", n, o, audio_ms, ratios);
                // Counts the equal ids from the start: {7, 3, 9} against {7, 3, 4} stops at 2.
                // Agreement needs both lists to end there, so a list that is only the beginning of
                // the other counts as different. The logit gap printed with it helps to tell a
                // rounding flip from a real error.
                size_t same = 0;
                while (same < o.ids.size() && same < t.ids.size() && o.ids[same] == t.ids[same]) ++same;
                if (same == o.ids.size() && same == t.ids.size()) {
                    std::printf("  tokens agree (%zu of %zu); torch's smallest top-2 logit gap %.4g\n", same,
                                o.ids.size(), t.gap);
                } else {
                    std::printf("  tokens DIFFER after %zu equal (orvel %zu, torch %zu); torch's smallest top-2 "
                                "logit gap %.4g\n",
                                same, o.ids.size(), t.ids.size(), t.gap);
                    // The CPU multiplies F16 weights with activations rounded
                    // to F16; the reference keeps them in float32.
                    if (type == GGML_TYPE_F16)
                        std::printf("  (F16 products round the activations too: a gap this small may flip)\n");
                    else
                        rc = 2;
                }
            }
        }
    }
    std::printf("RTF = time / audio time; ms/token = decode time / new tokens (cross keys and the prompt included); "
                "x_torch = torch time / orvel time at the same thread count\n");
    return rc;
}
