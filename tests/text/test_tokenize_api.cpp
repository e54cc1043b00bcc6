/*
 * Checks the return convention of orvel_tokenize, the C entry point, through one table of calls.
 * TokenizerModel stands in for a full model by handing out a tokenizer that the test has loaded
 * from a fixture vocabulary. The table runs against a vocabulary that can encode, one that cannot,
 * a model with no tokenizer and a null model, and both the result and the buffer contents are
 * compared.
 */
#include <gtest/gtest.h>

#include <climits>
#include <vector>

#include "core/model.h"
#include "text/tokenizer_fixtures.h"

namespace {

// A model that only carries a tokenizer, as a family's model would.
struct TokenizerModel : orvel_model {
    // Borrowed pointer: the tokenizer must outlive the model. Left null, it gives the "model
    // without a tokenizer" case.
    const orvel::Tokenizer* tok = nullptr;
    const orvel::Tokenizer* tokenizer() const override { return tok; }
};

TEST(OrvelTokenize, ReturnConvention) {
    orvel::Tokenizer g, u;
    ASSERT_EQ(orvel::test::load_tokenizer(orvel::test::gpt2_vocab(), g), ORVEL_STATUS_OK);
    ASSERT_EQ(orvel::test::load_tokenizer(orvel::test::unigram_vocab(), u), ORVEL_STATUS_OK);
    TokenizerModel with_gpt2, with_unigram, without;
    with_gpt2.tok = &g;
    with_unigram.tok = &u;

    // "abc d!" encodes to abc, Ġ, d, ! : four ids.
    const std::vector<int32_t> want = {g.find("abc"), g.find(orvel::test::bl(" ")), g.find("d"), g.find("!")};
    struct Case {
        const char* what;
        const orvel_model* model;
        const char* text;
        bool buffer; // pass the buffer, else null
        size_t n_max;
        int32_t ret;
        size_t written; // ids expected in the buffer
    };
    // A negative count means the ids do not fit: "abc d!" needs 4, so n_max 3 returns -4.
    // INT32_MIN marks a call that cannot be answered at all, so it stays distinct from such a
    // count.
    const Case cases[] = {
        {"fits", &with_gpt2, "abc d!", true, 8, 4, 4},
        {"fits exactly", &with_gpt2, "abc d!", true, 4, 4, 4},
        {"one too many", &with_gpt2, "abc d!", true, 3, -4, 0},
        {"no room at all", &with_gpt2, "abc d!", true, 0, -4, 0},
        {"null buffer with room", &with_gpt2, "abc d!", false, 10, INT32_MIN, 0},
        {"null buffer, too small: the count is still told", &with_gpt2, "abc d!", false, 0, -4, 0},
        {"empty text", &with_gpt2, "", true, 0, 0, 0},
        {"empty text, null buffer", &with_gpt2, "", false, 0, 0, 0},
        {"malformed UTF-8", &with_gpt2, "ab\xC3", true, 8, INT32_MIN, 0},
        {"lone continuation byte", &with_gpt2, "\x80", true, 8, INT32_MIN, 0},
        {"above U+10FFFF", &with_gpt2, "a\xF5\x80\x80\x80", true, 8, INT32_MIN, 0},
        {"vocabulary that cannot encode", &with_unigram, "hi", true, 8, INT32_MIN, 0},
        {"model without a tokenizer", &without, "hi", true, 8, INT32_MIN, 0},
        {"null model", nullptr, "hi", true, 8, INT32_MIN, 0},
        {"null text", &with_gpt2, nullptr, true, 8, INT32_MIN, 0},
    };
    orvel::test::LogCapture quiet;
    for (const Case& c : cases) {
        // The -7 filler is no expected id, so a stray write shows up, even a partial one before a
        // "too small" result. When the buffer is passed, n_max in the table must stay within these
        // 8 slots.
        std::vector<int32_t> buf(8, -7);
        const int32_t r = orvel_tokenize(c.model, c.text, c.buffer ? buf.data() : nullptr, c.n_max);
        EXPECT_EQ(r, c.ret) << c.what;
        for (size_t i = 0; i < buf.size(); ++i) {
            if (i < c.written) {
                EXPECT_EQ(buf[i], want[i]) << c.what << " id " << i;
            } else {
                EXPECT_EQ(buf[i], -7) << c.what << " wrote past the ids at " << i;
            }
        }
    }
}

} // namespace
