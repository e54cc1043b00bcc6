// Feeds arbitrary bytes to the model loader as a file and, when the file
// opens, runs the session on a fixed half second of audio before freeing it:
// faults that wait for a run (a value the loader lets through and a graph
// or a front-end cannot take) are reached too.
#include <cmath>
#include <cstdint>
#include <vector>

#include "file_target.h"
#include "orvel.h"

namespace {

// A tone with harmonics and a little noise: front-ends and decoders see
// something other than silence.
const std::vector<float>& audio() {
    static const std::vector<float> a = [] {
        std::vector<float> s(8000);
        uint32_t state = 12345;
        for (size_t i = 0; i < s.size(); ++i) {
            const double t = static_cast<double>(i) / 16000.0;
            state = state * 1664525u + 1013904223u;
            const double noise = (static_cast<double>(state >> 8) / 16777216.0 - 0.5) * 0.02;
            s[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * 140 * t) + 0.15 * std::sin(2 * M_PI * 420 * t) + noise);
        }
        return s;
    }();
    return a;
}

} // namespace

const char orvel::fuzz::kScratchTag[] = "-run";

void orvel::fuzz::on_file(const std::string& path) {
    orvel_model_load_params lp;
    orvel_model_load_params_init(&lp);
    lp.backend = ORVEL_BACKEND_CPU;
    orvel_session_params sp;
    orvel_session_params_init(&sp);
    sp.n_threads = 1;
    orvel_session* session = nullptr;
    if (orvel_open(path.c_str(), &lp, &sp, &session) != ORVEL_STATUS_OK) return;
    const std::vector<float>& a = audio();
    orvel_run(session, a.data(), static_cast<int32_t>(a.size()), nullptr);
    orvel_close(session);
}
