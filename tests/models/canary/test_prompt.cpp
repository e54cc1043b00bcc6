// Canary's prompt layouts and the look-ups behind them.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "models/canary/hparams.h"
#include "models/canary/model.h"
#include "models/canary/prompt.h"
#include "models/canary/run.h"

namespace {

using orvel::canary::CanaryHParams;
using orvel::canary::CanaryModel;
using Prompt = std::vector<int32_t>;

constexpr int32_t kEn = 10, kDe = 11, kEmo = 40, kSpace = 41;

CanaryHParams full_hparams() {
    CanaryHParams hp;
    hp.startoftranscript = 1;
    hp.startofcontext = 2;
    hp.transcribe = 3;
    hp.translate = 4;
    hp.pnc = 5;
    hp.nopnc = 6;
    hp.noitn = 7;
    hp.notimestamp = 8;
    hp.nodiarize = 9;
    hp.lang_codes = {"en", "de", "en"};
    hp.lang_ids = {kEn, kDe, 99};
    return hp;
}

TEST(CanaryPrompt, CanaryFormat) {
    struct Case {
        const char* name;
        std::function<void(CanaryHParams&)> mutate;
        int32_t src, tgt;
        const char* task;
        bool pnc;
        Prompt want;
    };
    auto none = [](CanaryHParams&) {};
    const Case cases[] = {
        {"transcription", none, kEn, kEn, "asr", true, {1, kEn, 3, kEn, 5}},
        {"no punctuation", none, kEn, kEn, "asr", false, {1, kEn, 3, kEn, 6}},
        {"translation by task, same language", none, kEn, kEn, "translate", true, {1, kEn, 4, kEn, 5}},
        {"translation by differing ids", none, kEn, kDe, "asr", true, {1, kEn, 4, kDe, 5}},
        {"no startoftranscript", [](CanaryHParams& h) { h.startoftranscript = -1; }, kEn, kEn, "asr", true, {}},
        {"no transcribe", [](CanaryHParams& h) { h.transcribe = -1; }, kEn, kEn, "asr", true, {}},
        {"no translate: no transcription in its place", [](CanaryHParams& h) { h.translate = -1; }, kEn, kDe,
         "translate", true, {}},
        {"no translate, transcription still fine", [](CanaryHParams& h) { h.translate = -1; }, kEn, kEn, "asr",
         true, {1, kEn, 3, kEn, 5}},
        {"no pnc", [](CanaryHParams& h) { h.pnc = -1; }, kEn, kEn, "asr", true, {}},
        {"no nopnc", [](CanaryHParams& h) { h.nopnc = -1; }, kEn, kEn, "asr", false, {}},
        {"unknown language", none, -1, kEn, "asr", true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CanaryHParams hp = full_hparams();
        c.mutate(hp);
        EXPECT_EQ(orvel::canary::build_prompt_canary(hp, c.src, c.tgt, c.task, c.pnc), c.want);
    }
}

TEST(CanaryPrompt, Canary2Format) {
    struct Case {
        const char* name;
        std::function<void(CanaryHParams&)> mutate;
        bool emo_piece, space_piece;
        int32_t src, tgt;
        bool pnc;
        Prompt want;
    };
    auto none = [](CanaryHParams&) {};
    auto sp = [](CanaryHParams& h) { h.single_sp = true; };
    const Case cases[] = {
        {"transcription", none, true, true, kEn, kEn, true, {2, 1, kEmo, kEn, kEn, 5, 7, 8, 9}},
        {"single_sp leads with the word piece", sp, true, true, kEn, kEn, true,
         {kSpace, 2, 1, kEmo, kEn, kEn, 5, 7, 8, 9}},
        {"no punctuation", none, true, true, kEn, kEn, false, {2, 1, kEmo, kEn, kEn, 6, 7, 8, 9}},
        {"translation is a differing target", none, true, true, kEn, kDe, true, {2, 1, kEmo, kEn, kDe, 5, 7, 8, 9}},
        {"no startofcontext", [](CanaryHParams& h) { h.startofcontext = -1; }, true, true, kEn, kEn, true, {}},
        {"no startoftranscript", [](CanaryHParams& h) { h.startoftranscript = -1; }, true, true, kEn, kEn, true,
         {}},
        {"no emotion piece", none, false, true, kEn, kEn, true, {}},
        {"single_sp without the word piece", sp, true, false, kEn, kEn, true, {}},
        {"no word piece, not needed", none, true, false, kEn, kEn, true, {2, 1, kEmo, kEn, kEn, 5, 7, 8, 9}},
        {"no pnc", [](CanaryHParams& h) { h.pnc = -1; }, true, true, kEn, kEn, true, {}},
        {"no noitn", [](CanaryHParams& h) { h.noitn = -1; }, true, true, kEn, kEn, true, {}},
        {"no notimestamp", [](CanaryHParams& h) { h.notimestamp = -1; }, true, true, kEn, kEn, true, {}},
        {"no nodiarize", [](CanaryHParams& h) { h.nodiarize = -1; }, true, true, kEn, kEn, true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CanaryModel m;
        if (c.emo_piece) m.tok.add_special_piece("<|emo:undefined|>", kEmo);
        if (c.space_piece) m.tok.add_special_piece("\xe2\x96\x81", kSpace);
        CanaryHParams hp = full_hparams();
        c.mutate(hp);
        EXPECT_EQ(orvel::canary::build_prompt_canary2(m, hp, c.src, c.tgt, c.pnc), c.want);
    }
}

TEST(CanaryPrompt, LanguageIds) {
    const CanaryHParams hp = full_hparams();
    EXPECT_EQ(orvel::canary::find_language_id(hp, "en"), kEn); // the first of two entries
    EXPECT_EQ(orvel::canary::find_language_id(hp, "de"), kDe);
    EXPECT_EQ(orvel::canary::find_language_id(hp, "EN"), -1);
    EXPECT_EQ(orvel::canary::find_language_id(hp, "e"), -1);
    EXPECT_EQ(orvel::canary::find_language_id(hp, ""), -1);
    EXPECT_EQ(orvel::canary::find_language_id(hp, nullptr), -1);
}

TEST(CanaryPrompt, TranslationPairs) {
    CanaryHParams open = full_hparams();
    EXPECT_TRUE(orvel::canary::translation_pair_allowed(open, "en", "de"));
    EXPECT_TRUE(orvel::canary::translation_pair_allowed(open, "", nullptr));
    CanaryHParams hp = full_hparams();
    hp.translation_pairs = {"en>de", "de>en"};
    EXPECT_TRUE(orvel::canary::translation_pair_allowed(hp, "en", "de"));
    EXPECT_TRUE(orvel::canary::translation_pair_allowed(hp, "de", "en"));
    EXPECT_FALSE(orvel::canary::translation_pair_allowed(hp, "en", "fr"));
    EXPECT_FALSE(orvel::canary::translation_pair_allowed(hp, "en", "en"));
    EXPECT_FALSE(orvel::canary::translation_pair_allowed(hp, "", "de"));
    EXPECT_FALSE(orvel::canary::translation_pair_allowed(hp, "en", ""));
    EXPECT_FALSE(orvel::canary::translation_pair_allowed(hp, nullptr, "de"));
}

TEST(CanaryPrompt, PredictedEncoderFrames) {
    struct Case {
        int32_t n, s, want;
    };
    const Case cases[] = {
        {0, 8, 0}, {-5, 8, 0}, {10, 0, 0}, {10, -2, 0}, {10, 1, 10}, {1, 8, 1}, {8, 8, 1},
        {9, 8, 2}, {50, 8, 7}, {100, 8, 13}, {10, 3, 3}, {2, 3, 0}, {17, 4, 5},
    };
    for (const Case& c : cases)
        EXPECT_EQ(orvel::canary::canary_predict_t_enc(c.n, c.s), c.want) << c.n << " / " << c.s;
}

} // namespace

namespace {

TEST(CanaryPrompt, RunParameters) {
    struct Case {
        const char* name;
        const char* format;
        bool translate_token;
        bool no_params;
        int32_t task;
        const char* language;
        const char* target;
        int32_t pnc;
        orvel_status status;
        Prompt want;
    };
    const int32_t T = ORVEL_TASK_TRANSCRIPTION, X = ORVEL_TASK_TRANSLATION;
    const Case cases[] = {
        {"no parameters: en, asr, punctuation", "canary", true, true, T, nullptr, nullptr, 0, ORVEL_STATUS_OK,
         {1, kEn, 3, kEn, 5}},
        {"null language is en", "canary", true, false, T, nullptr, nullptr, ORVEL_TOGGLE_ON, ORVEL_STATUS_OK,
         {1, kEn, 3, kEn, 5}},
        {"punctuation off", "canary", true, false, T, "de", nullptr, ORVEL_TOGGLE_OFF, ORVEL_STATUS_OK,
         {1, kDe, 3, kDe, 6}},
        {"translation", "canary", true, false, X, "en", "de", 0, ORVEL_STATUS_OK, {1, kEn, 4, kDe, 5}},
        {"translation without target keeps the task", "canary", true, false, X, "de", nullptr, 0, ORVEL_STATUS_OK,
         {1, kDe, 4, kDe, 5}},
        {"translation without a translate token", "canary", false, false, X, "en", "de", 0,
         ORVEL_STATUS_UNSUPPORTED_TASK, {}},
        {"canary2 translation into the source is transcription", "canary2", true, false, X, "en", nullptr, 0,
         ORVEL_STATUS_OK, {2, 1, kEmo, kEn, kEn, 5, 7, 8, 9}},
        {"canary2 translation", "canary2", false, false, X, "en", "de", 0, ORVEL_STATUS_OK,
         {2, 1, kEmo, kEn, kDe, 5, 7, 8, 9}},
        {"unknown source", "canary", true, false, T, "fr", nullptr, 0, ORVEL_STATUS_UNSUPPORTED_LANGUAGE, {}},
        {"unknown target", "canary", true, false, X, "en", "fr", 0, ORVEL_STATUS_UNSUPPORTED_LANGUAGE, {}},
        {"unknown format", "whisper", true, false, T, "en", nullptr, 0, ORVEL_STATUS_INVALID_ARGUMENT, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CanaryModel m;
        m.tok.add_special_piece("<|emo:undefined|>", kEmo);
        m.hparams = full_hparams();
        m.hparams.prompt_format = c.format;
        if (!c.translate_token) m.hparams.translate = -1;
        orvel_run_params p;
        orvel_run_params_init(&p);
        p.task = c.task;
        p.language = c.language;
        p.target_language = c.target;
        p.pnc = c.pnc;
        Prompt got = {-7};
        EXPECT_EQ(orvel::canary::make_run_prompt(m, c.no_params ? nullptr : &p, got, nullptr), c.status);
        EXPECT_EQ(got, c.want);
    }
    // A refused pair, with the pairs the model lists.
    CanaryModel m;
    m.hparams = full_hparams();
    m.hparams.prompt_format = "canary";
    m.hparams.translation_pairs = {"en>de"};
    orvel_run_params p;
    orvel_run_params_init(&p);
    p.task = ORVEL_TASK_TRANSLATION;
    p.language = "de";
    p.target_language = "en";
    Prompt got;
    EXPECT_EQ(orvel::canary::make_run_prompt(m, &p, got, nullptr), ORVEL_STATUS_UNSUPPORTED_LANGUAGE);
    p.language = "en";
    p.target_language = "de";
    EXPECT_EQ(orvel::canary::make_run_prompt(m, &p, got, nullptr), ORVEL_STATUS_OK);
}

} // namespace
