#include "core/family_setup.h"

#include <string>

#include "core/backends.h"
#include "core/kv.h"
#include "core/loader.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "text/tokenizer.h"

namespace orvel {

orvel_status load_common::read_model_header(const Loader& loader, const char* default_variant,
                                            void (*apply_invariants)(orvel_model&), orvel_model& model,
                                            Tokenizer& tok) {
    model.variant = loader.variant.empty() ? std::string(default_variant) : loader.variant;
    model.backend_name.clear();

    apply_invariants(model);
    model.caps.n_languages = 0;
    model.caps.languages = nullptr;

    const gguf_context* meta = loader.gguf;
    orvel_status st = read_capability_kv(meta, model.caps);
    if (st == ORVEL_STATUS_OK) st = read_languages_kv(meta, model);
    if (st == ORVEL_STATUS_OK) st = tok.load(meta);
    return st;
}

void load_common::adopt_primary_backend(orvel_model& model, const BackendPlan& plan) {
    model.primary_backend = plan.primary;
    model.backend_name = ggml_backend_name(plan.primary);
}

std::vector<float> load_common::read_backend_f32(const ggml_tensor* t) {
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    return v;
}

} // namespace orvel
