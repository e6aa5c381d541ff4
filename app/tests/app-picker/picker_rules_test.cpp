// The picker's window-free rules: family guess, label, search, free mark,
// save toast and the four-at-a-time test queue.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "screens/picker/picker_rules.h"

namespace korvane::app {
namespace {

using korv::Tier;

// The guess looks for fixed pieces anywhere in the lower-cased id, and their order decides when
// several fit: those for opus are tried before "mini". An id in which none is found, such as
// "gpt-4o" or the empty one, falls to sonnet.
TEST(PickerRules, FamilyGuess) {
    struct Row {
        const char* model;
        Tier tier;
    };
    const Row rows[] = {
        {"meta-llama/llama-3.3-70b-instruct:free", Tier::sonnet},
        {"llama-3.1-8b-instant", Tier::haiku},
        {"mistral-large-latest", Tier::opus},
        {"gemini-2.0-flash", Tier::haiku},
        {"gemini-2.5-pro", Tier::opus},    // "-pro" beats the "mini" inside "gemini"
        {"minimax-m2", Tier::opus},        // "max" beats "mini"
        {"gemma-3-27b", Tier::haiku},      // "7b" inside "27b"
        {"claude-opus-4", Tier::opus},
        {"claude-3-5-haiku", Tier::haiku},
        {"gpt-4o", Tier::sonnet},
        {"deepseek-chat", Tier::sonnet},
        {"GPT-4o-MINI", Tier::haiku},      // needles match after lower-casing
        {"Qwen/QWEN-MAX", Tier::opus},
        {"llama-3.1-405b", Tier::opus},
        {"phi-3-small-128k", Tier::haiku},
        {"prolog-x", Tier::sonnet},        // "pro" without the dash is no needle
        {"", Tier::sonnet},
    };
    for (const Row& r : rows) EXPECT_EQ(guess_family(r.model), r.tier) << r.model;
}

// The label is made from the part after the last slash: a final ":free" is taken off, the rest is
// split at dashes and underscores, each piece gets a capital first letter, and " (free)" is put
// back at the end. So "meta-llama/llama-3.3-70b-instruct:free" becomes "Llama 3.3 70b Instruct
// (free)". If only separators remain, as in "org/-_-", the id is used whole.
TEST(PickerRules, Label) {
    struct Row {
        const char* model;
        const char* label;
    };
    const Row rows[] = {
        {"gpt-4o", "Gpt 4o"},
        {"deepseek/deepseek-chat", "Deepseek Chat"},
        {"meta-llama/llama-3.3-70b-instruct:free", "Llama 3.3 70b Instruct (free)"},
        {"org/", "org/"},                       // nothing after the slash: the whole id
        {"org/-_-", "org/-_-"},
        {"claude_3--opus", "Claude 3 Opus"},    // empty pieces skipped
        {"x:FREE", "X:FREE"},                   // only the lower-case suffix is the mark
        {":free", " (free)"},
        {"a/b/c-d", "C D"},                     // after the last slash
        {"mistralAI-Large", "MistralAI Large"}, // the rest of a piece keeps its case
        {"\xc3\x9f" "eta-x", "SSeta X"},        // upper-casing may give two characters
        {"\xc3\xa9lan", "\xc3\x89lan"},
    };
    for (const Row& r : rows) EXPECT_EQ(pick_label(r.model), r.label) << r.model;
}

TEST(PickerRules, SearchTerms) {
    struct Row {
        QString search;
        std::vector<QString> terms;
    };
    // Blanks, tabs and line breaks all separate terms, and no empty term is kept. A colon does not
    // separate, so ":free" can be searched for as it is written.
    const std::vector<Row> rows = {
        {QStringLiteral("  Claude   OPUS "), {QStringLiteral("claude"), QStringLiteral("opus")}},
        {QString(), {}},
        {QStringLiteral("   "), {}},
        {QStringLiteral("\tA\nb"), {QStringLiteral("a"), QStringLiteral("b")}},
        {QStringLiteral(":FREE"), {QStringLiteral(":free")}},
    };
    for (const Row& r : rows) EXPECT_EQ(search_terms(r.search), r.terms) << r.search.toStdString();
}

TEST(PickerRules, MatchesKeepEveryTermUsableFirst) {
    korv::Provider p;
    p.models = {"x-large", "b-mini", "anthropic/claude-sonnet-4", "anthropic/claude-opus-4", "A-upper"};
    p.model_info["x-large"].off = true;

    // The terms may stand anywhere in the id and need not be next to each other: "claude" and
    // "opus" both occur in one id, while the sonnet id has just the first.
    EXPECT_EQ(match_models(p, search_terms(QStringLiteral("  Claude   OPUS "))),
              std::vector<std::string>{"anthropic/claude-opus-4"});
    // Usable ids first in byte order ("A" < "a" < "b"), then the one not on the plan.
    EXPECT_EQ(match_models(p, {}),
              (std::vector<std::string>{"A-upper", "anthropic/claude-opus-4",
                                        "anthropic/claude-sonnet-4", "b-mini", "x-large"}));
    // Ids are compared in lower case, so "a" finds "A-upper". It also finds the "a" inside
    // "x-large", whereas "b-mini" has none.
    EXPECT_EQ(match_models(p, search_terms(QStringLiteral("a"))),
              (std::vector<std::string>{"A-upper", "anthropic/claude-opus-4",
                                        "anthropic/claude-sonnet-4", "x-large"}));
    EXPECT_TRUE(match_models(p, search_terms(QStringLiteral("nothing"))).empty());
}

// The dash or colon before "free" is part of the mark, so "freestyle" and a bare "free" do not
// count. Capitals do not count either, unlike in the search, which ignores case.
TEST(PickerRules, FreeMark) {
    struct Row {
        const char* model;
        bool free;
    };
    const Row rows[] = {
        {"meta-llama/llama-3.3-70b-instruct:free", true},
        {":free", true},
        {"qwen-free-tier", true},
        {"x-free", true},
        {"model:FREE", false},
        {"model-FREE", false},
        {"freestyle", false},
        {"free", false},
        {"x:fre", false},
    };
    for (const Row& r : rows) EXPECT_EQ(is_free_model(r.model), r.free) << r.model;
}

// With both counts above zero the toast gives bare numbers and needs no plural. With one of them
// it names the models, so 1 and 2 need different words.
TEST(PickerRules, SavedToast) {
    struct Row {
        std::size_t added, removed;
        const char* toast;
    };
    const Row rows[] = {
        {1, 2, "Added 1, removed 2."},
        {3, 1, "Added 3, removed 1."},
        {1, 0, "Added 1 model. They're in Claude's and Codex's model lists."},
        {2, 0, "Added 2 models. They're in Claude's and Codex's model lists."},
        {0, 1, "Removed 1 model."},
        {0, 3, "Removed 3 models."},
        {0, 0, "No change."},
    };
    for (const Row& r : rows)
        EXPECT_EQ(picks_saved_toast(r.added, r.removed).toStdString(), r.toast)
            << r.added << "/" << r.removed;
}

TEST(PickTestQueue, TakesFromTheEndAtMostFour) {
    PickTestQueue q({"a", "b", "c", "d", "e", "f"});
    // Four of the six ids start, last one first. A second call before any report finds no free
    // place and gives nothing.
    EXPECT_EQ(q.take_ready(), (std::vector<std::string>{"f", "e", "d", "c"}));
    EXPECT_TRUE(q.take_ready().empty());
    EXPECT_EQ(q.in_flight(), 4u);
    q.finished();
    // One report frees one place, and the next id from the end, "b", takes it.
    EXPECT_EQ(q.take_ready(), std::vector<std::string>{"b"});
    q.finished();
    q.finished();
    // Two places are free but just one id is left, so the number running goes from 4 to 2 and back
    // to 3.
    EXPECT_EQ(q.take_ready(), std::vector<std::string>{"a"});
    EXPECT_EQ(q.in_flight(), 3u);
    // Nothing is waiting any more, but three tests still run. The queue is done when both numbers
    // are zero.
    EXPECT_FALSE(q.done());
    for (int i = 0; i < 3; ++i) q.finished();
    EXPECT_TRUE(q.done());
}

TEST(PickTestQueue, ThreeIdsStartDescendingAndDropStopsTheRest) {
    PickTestQueue three({"a", "b", "c"});
    // With fewer ids than places one call starts them all, still from the end.
    EXPECT_EQ(three.take_ready(), (std::vector<std::string>{"c", "b", "a"}));
    EXPECT_EQ(three.pending(), 0u);

    PickTestQueue q({"1", "2", "3", "4", "5", "6"});
    EXPECT_EQ(q.take_ready(), (std::vector<std::string>{"6", "5", "4", "3"}));
    // The ids that never started come back in their given order, so the caller knows which ones
    // will not report. The four already started stay in flight and must still be reported.
    EXPECT_EQ(q.drop_pending(), (std::vector<std::string>{"1", "2"}));
    q.finished();
    // A place is free again, but after the drop there is nothing left to fill it.
    EXPECT_TRUE(q.take_ready().empty());
    EXPECT_FALSE(q.done());
    for (int i = 0; i < 3; ++i) q.finished();
    EXPECT_TRUE(q.done());
    q.finished();  // a stray report does not wrap around
    EXPECT_EQ(q.in_flight(), 0u);
}

}  // namespace
}  // namespace korvane::app
