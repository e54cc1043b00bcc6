// Feeds arbitrary bytes to the model loader as a file.
#include "file_target.h"
#include "orvel.h"

const char orvel::fuzz::kScratchTag[] = "";

void orvel::fuzz::on_file(const std::string& path) {
    orvel_model* model = nullptr;
    if (orvel_model_load_file(path.c_str(), nullptr, &model) == ORVEL_STATUS_OK) orvel_model_free(model);
    orvel_session* session = nullptr;
    if (orvel_open(path.c_str(), nullptr, nullptr, &session) == ORVEL_STATUS_OK) orvel_close(session);
}
