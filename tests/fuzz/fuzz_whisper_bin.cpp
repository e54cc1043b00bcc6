// Feeds arbitrary bytes to the model loader as a legacy Whisper file (the
// seed is a complete small one, larger than the loader fuzzer takes), then
// opens a session on whatever loads.
#include "file_target.h"
#include "orvel.h"

const char orvel::fuzz::kScratchTag[] = "-bin";

void orvel::fuzz::on_file(const std::string& path) {
    orvel_model_load_params lp;
    orvel_model_load_params_init(&lp);
    lp.backend = ORVEL_BACKEND_CPU;
    orvel_model* model = nullptr;
    if (orvel_model_load_file(path.c_str(), &lp, &model) != ORVEL_STATUS_OK) return;
    orvel_session_params sp;
    orvel_session_params_init(&sp);
    sp.n_threads = 1;
    orvel_session* session = nullptr;
    if (orvel_session_init(model, &sp, &session) == ORVEL_STATUS_OK) orvel_session_free(session);
    orvel_model_free(model);
}
