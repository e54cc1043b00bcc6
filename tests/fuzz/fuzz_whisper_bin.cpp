// Feeds arbitrary bytes to the model loader as a legacy Whisper file (the
// seed is a complete small one, larger than the loader fuzzer takes), then
// opens a session on whatever loads. Any crash, sanitizer report or abort
// (a ggml assert reached by hostile input) is a fault.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "orvel.h"

namespace {

const std::string& scratch_path() {
    static const std::string path = [] {
        const char* tmp = std::getenv("TMPDIR");
        return std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/orvel-fuzz-bin-" +
               std::to_string(getpid()) + ".bin";
    }();
    return path;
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
    orvel_model* model = nullptr;
    if (orvel_model_load_file(path.c_str(), &lp, &model) != ORVEL_STATUS_OK) return 0;
    orvel_session_params sp;
    orvel_session_params_init(&sp);
    sp.n_threads = 1;
    orvel_session* session = nullptr;
    if (orvel_session_init(model, &sp, &session) == ORVEL_STATUS_OK) orvel_session_free(session);
    orvel_model_free(model);
    return 0;
}
