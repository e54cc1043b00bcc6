// Feeds arbitrary bytes to the model loader as a file and, when the file
// opens, runs the session on a fixed half second of audio before freeing it:
// faults that wait for a run (a value the loader lets through and a graph
// or a front-end cannot take) are reached too. Any crash, sanitizer report or
// abort is a fault.
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "orvel.h"

namespace {

const std::string& scratch_path() {
    static const std::string path = [] {
        const char* tmp = std::getenv("TMPDIR");
        return std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/orvel-fuzz-run-" +
               std::to_string(getpid()) + ".bin";
    }();
    return path;
}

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

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    orvel_log_set(nullptr, nullptr); // silence the library and ggml
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& path = scratch_path();
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return 0;
    if (size > 0) std::fwrite(data, 1, size, f);
    std::fclose(f);
    orvel_model_load_params lp;
    orvel_model_load_params_init(&lp);
    lp.backend = ORVEL_BACKEND_CPU;
    orvel_session_params sp;
    orvel_session_params_init(&sp);
    sp.n_threads = 1;
    orvel_session* session = nullptr;
    if (orvel_open(path.c_str(), &lp, &sp, &session) != ORVEL_STATUS_OK) return 0;
    const std::vector<float>& a = audio();
    orvel_run(session, a.data(), static_cast<int32_t>(a.size()), nullptr);
    orvel_close(session);
    return 0;
}
