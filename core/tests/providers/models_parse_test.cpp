// Reading model-list replies, merging the lists of several accounts, and the
// text a model test shows.

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "korv/providers/upstream_models.hpp"

namespace {

using korv::ModelInfo;
using korv::upstream::ModelList;
using korv::upstream::merge_lists;
using korv::upstream::parse_model_list;
using korv::upstream::parse_models;
using korv::upstream::reply_text;
using Ids = std::vector<std::string>;

// Keeps two outcomes apart: nullopt for a body that isn't a model list, and an empty Ids for a
// list with no models in it.
struct IdsCase {
    const char* name;
    const char* body;
    std::optional<Ids> ids;
};

// A data member settles the matter even when it isn't an array: with "data" an object, the good
// "models" array isn't looked at. In the same way a slug of 7 stops the search for a name, so that
// element is skipped although its id is fine. Sorting goes by bytes: "A" (0x41), "a" (0x61), "z"
// (0x7A), then the two bytes of é, starting at 0xC3.
const IdsCase ids_cases[] = {
    {"bare_array_of_strings", R"(["b","a","b"])", Ids{"a", "b"}},
    {"data_member", R"({"object":"list","data":[{"id":"m2"},{"id":"m1"}]})", Ids{"m1", "m2"}},
    {"data_object_wins_over_models", R"({"data":{"x":1},"models":[{"id":"m"}]})", std::nullopt},
    {"models_member_when_no_data", R"({"models":[{"slug":"s1"},{"id":"i1"},{"name":"n1"}]})",
     Ids{"i1", "n1", "s1"}},
    {"object_without_list_members", R"({"list":[{"id":"m"}]})", std::nullopt},
    {"not_json", "<html>down</html>", std::nullopt},
    {"empty_list_is_a_list", R"({"data":[]})", Ids{}},
    {"scalar_document", "42", std::nullopt},
    {"slug_before_id", R"([{"slug":"the-slug","id":"the-id"}])", Ids{"the-slug"}},
    {"numeric_slug_skips_element", R"([{"slug":7,"id":"ok"},{"id":"kept"}])", Ids{"kept"}},
    {"hidden_element_left_out", R"([{"id":"a","visibility":"hide"},{"id":"b","visibility":"list"}])",
     Ids{"b"}},
    {"numeric_visibility_kept", R"([{"id":"a","visibility":5}])", Ids{"a"}},
    {"elements_without_id_skipped", R"([1,null,{"owned_by":"x"},[],"ok"])", Ids{"ok"}},
    {"byte_order", R"(["z","\u00e9","A","a"])", Ids{"A", "a", "z", "\xC3\xA9"}},
};

void PrintTo(const IdsCase& c, std::ostream* os) { *os << c.name; }

class ParseModels : public testing::TestWithParam<IdsCase> {};

TEST_P(ParseModels, Ids) {
    const IdsCase& c = GetParam();
    EXPECT_EQ(parse_models(c.body), c.ids);
    std::optional<ModelList> list = parse_model_list(c.body);
    // Only the presence of a value is compared: the two parsers have to agree on which bodies are
    // lists at all.
    EXPECT_EQ(list.has_value(), c.ids.has_value());
}

INSTANTIATE_TEST_SUITE_P(Table, ParseModels, testing::ValuesIn(ids_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Same field order as ModelInfo: off before no_reasoning. Callers may pass {} as the last
// argument, which gives an empty optional and not a cap of 0.
ModelInfo info(std::vector<std::string> endpoints, bool off, bool no_reasoning,
               std::optional<std::uint32_t> max_output) {
    return ModelInfo{std::move(endpoints), off, no_reasoning, max_output};
}

struct FactsCase {
    const char* name;
    const char* element;                 // one element of a "data" array with id "m"
    std::optional<ModelInfo> facts;      // nothing: no entry at all
};

// An entry exists only if at least one fact was found, so an enabled policy alone leaves none. For
// reasoning, the presence of a member counts and not its value, so a null reasoning_effort is
// enough. The largest cap is 4294967295, or 2^32 - 1. 4294967297 would become 1 if cut to 32 bits,
// so it is ignored. Facts are filed under id before slug, the reverse of the order used for the
// ids.
const FactsCase facts_cases[] = {
    {"no_facts", R"({"id":"m"})", std::nullopt},
    {"endpoints_keep_paths_only",
     R"({"id":"m","supported_endpoints":["/responses","chat",3,"","/chat/completions"]})",
     info({"/responses", "/chat/completions"}, false, false, std::nullopt)},
    {"endpoints_not_an_array", R"({"id":"m","supported_endpoints":"/responses"})", std::nullopt},
    {"disabled_policy", R"({"id":"m","policy":{"state":"disabled"}})", info({}, true, false, std::nullopt)},
    {"enabled_policy", R"({"id":"m","policy":{"state":"enabled"}})", std::nullopt},
    {"empty_supports_means_no_reasoning", R"({"id":"m","capabilities":{"supports":{}}})",
     info({}, false, true, std::nullopt)},
    {"reasoning_effort_even_null", R"({"id":"m","capabilities":{"supports":{"reasoning_effort":null}}})",
     std::nullopt},
    {"thinking_budget", R"({"id":"m","capabilities":{"supports":{"max_thinking_budget":1}}})",
     std::nullopt},
    {"supports_not_an_object", R"({"id":"m","capabilities":{"supports":[]}})", std::nullopt},
    {"chat_type_reads_facts",
     R"({"id":"m","capabilities":{"type":"chat","supports":{"tool_calls":true},"limits":{"max_output_tokens":16384}}})",
     info({}, false, true, 16384u)},
    {"numeric_type_counts_as_chat", R"({"id":"m","capabilities":{"type":1,"limits":{"max_output_tokens":0}}})",
     info({}, false, false, 0u)},
    {"output_cap_negative", R"({"id":"m","capabilities":{"limits":{"max_output_tokens":-1}}})", std::nullopt},
    {"output_cap_fraction", R"({"id":"m","capabilities":{"limits":{"max_output_tokens":1.5}}})", std::nullopt},
    {"output_cap_largest", R"({"id":"m","capabilities":{"limits":{"max_output_tokens":4294967295}}})",
     info({}, false, false, 4294967295u)},
    {"output_cap_beyond_32_bits_ignored",
     R"({"id":"m","capabilities":{"limits":{"max_output_tokens":4294967297}}})", std::nullopt},
    {"id_before_slug", R"({"slug":"other","id":"m","policy":{"state":"disabled"}})",
     info({}, true, false, std::nullopt)},
};

void PrintTo(const FactsCase& c, std::ostream* os) { *os << c.name; }

class ParseFacts : public testing::TestWithParam<FactsCase> {};

TEST_P(ParseFacts, Entry) {
    const FactsCase& c = GetParam();
    // Wraps the element in a data array, so each row has to be one complete JSON object with the
    // id "m".
    std::string body = std::string(R"({"data":[)") + c.element + "]}";
    std::optional<ModelList> list = parse_model_list(body);
    ASSERT_TRUE(list);
    auto it = list->info.find("m");
    if (!c.facts) {
        // A row without facts demands that the entry be missing. An entry with default values
        // would fail here.
        EXPECT_EQ(it, list->info.end());
    } else {
        // Stops the test before the iterator is dereferenced, which would be undefined at end().
        ASSERT_NE(it, list->info.end());
        EXPECT_EQ(it->second, *c.facts);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ParseFacts, testing::ValuesIn(facts_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// "embed" appears first as a chat model and then as an embeddings model. The later listing removes
// an id that was already accepted, so the result can't be settled element by element.
TEST(ParseModelList, NonChatModelLeavesTheIdsEvenWhenAlsoListedAsChat) {
    std::optional<ModelList> list = parse_model_list(R"({"data":[
        {"id":"embed","capabilities":{"type":"chat","supports":{}}},
        {"id":"embed","capabilities":{"type":"embeddings"}},
        {"id":"chat","capabilities":{"type":"chat"}}]})");
    ASSERT_TRUE(list);
    EXPECT_EQ(list->ids, Ids{"chat"});
    // The chat listing's facts stay; the caller keeps them as they are.
    ASSERT_TRUE(list->info.contains("embed"));
    EXPECT_TRUE(list->info.at("embed").no_reasoning);
}

TEST(ParseModelList, RepeatedIdMergesOffAndFirstEndpoints) {
    std::optional<ModelList> list = parse_model_list(R"({"data":[
        {"id":"a","policy":{"state":"disabled"}},
        {"id":"a","supported_endpoints":["/responses"],"capabilities":{"supports":{},"limits":{"max_output_tokens":9}}},
        {"id":"b","policy":{"state":"disabled"},"supported_endpoints":["/v1/messages"]},
        {"id":"b","policy":{"state":"disabled"},"supported_endpoints":["/responses"]}]})");
    ASSERT_TRUE(list);
    EXPECT_EQ(list->ids, (Ids{"a", "b"}));
    // a: enabled in its second listing, endpoints taken from it (first were
    // empty), the rest of the second listing ignored.
    EXPECT_EQ(list->info.at("a"), info({"/responses"}, false, false, std::nullopt));
    // Both listings of b are disabled, so it stays off. Its first endpoints weren't empty, so the
    // second listing's "/responses" doesn't replace them.
    EXPECT_EQ(list->info.at("b"), info({"/v1/messages"}, true, false, std::nullopt));
}

// The hidden model is missing from ids but keeps its entry in info. Code that walks info must
// therefore not assume that each key is also a listed id.
TEST(ParseModelList, FactsWithoutVisibilityFilter) {
    std::optional<ModelList> list = parse_model_list(
        R"({"models":[{"slug":"gpt-x","visibility":"hide","supported_endpoints":["/responses"]},"plain"]})");
    ASSERT_TRUE(list);
    EXPECT_EQ(list->ids, Ids{"plain"});
    EXPECT_EQ(list->info.at("gpt-x").endpoints, Ids{"/responses"});
}

ModelList list_of(Ids ids, std::map<std::string, ModelInfo> facts = {}) {
    return ModelList{std::move(ids), std::move(facts)};
}

// An account that lists a model without facts counts as having it enabled, so "mixed" is no longer
// off. With no other fact to keep, its entry disappears. An account that doesn't list a model has
// no say: "solo" stays off because its only lister has it off.
TEST(MergeLists, OffOnlyWhenEveryListingAccountHasItOff) {
    ModelList first = list_of({"both-off", "mixed", "solo"},
                              {{"both-off", info({}, true, false, {})},
                               {"mixed", info({}, true, false, {})},
                               {"solo", info({}, true, false, {})}});
    ModelList second = list_of({"both-off", "mixed", "other"},
                               {{"both-off", info({}, true, false, {})}});
    ModelList merged = merge_lists({first, second});
    EXPECT_EQ(merged.ids, (Ids{"both-off", "mixed", "other", "solo"}));
    EXPECT_TRUE(merged.info.at("both-off").off);
    EXPECT_FALSE(merged.info.contains("mixed"));
    EXPECT_TRUE(merged.info.at("solo").off);
    EXPECT_FALSE(merged.info.contains("other"));
}

// Each field is merged by its own rule. The cap is the first one present, 100. The endpoints are
// the first that aren't empty, from the second list. no_reasoning is set if one list sets it, and
// the third list changes nothing.
TEST(MergeLists, FirstEndpointsAndCapWinReasoningFlagsAdd) {
    ModelList first = list_of({"m"}, {{"m", info({}, false, false, 100u)}});
    ModelList second = list_of({"m"}, {{"m", info({"/responses"}, false, true, 200u)}});
    ModelList third = list_of({"m"}, {{"m", info({"/chat/completions"}, false, false, 300u)}});
    ModelList merged = merge_lists({first, second, third});
    EXPECT_EQ(merged.info.at("m"), info({"/responses"}, false, true, 100u));
}

// The merge goes by the listed ids, so facts kept for a hidden or non-chat model don't get through
// it.
TEST(MergeLists, FactsOfUnlistedIdsAreNotMerged) {
    ModelList first = list_of({"a"}, {{"ghost", info({"/responses"}, false, false, {})}});
    ModelList merged = merge_lists({first});
    EXPECT_EQ(merged.ids, Ids{"a"});
    EXPECT_TRUE(merged.info.empty());
}

// Uses EXPECT because ASSERT needs a function that returns void. Bad JSON in a row is recorded as
// a failure, and the test goes on with a default value.
korv::json::value message(const char* text) {
    auto v = korv::json::parse(text);
    EXPECT_TRUE(v.ok());
    return v.ok() ? *v : korv::json::value();
}

struct ReplyCase {
    const char* name;
    std::string message;
    std::string text;
};

// Has to stay above reply_cases, which copies it: objects in one file are initialised in the order
// they are written.
const std::string empty_note = "(empty reply, but the model answered)";

// Only text blocks count, and they are joined without a separator. The text is trimmed first and
// then cut to 80 characters: a line break and 200 x's give 80 x's, where cutting first would leave
// 79. Characters are counted, not bytes, so 79 a's and one é make 80 characters in 81 bytes. There
// is no second trim, so a blank in place 80 stays. U+3000 counts as white space.
const ReplyCase reply_cases[] = {
    {"thinking_then_two_texts",
     R"({"content":[{"type":"thinking","thinking":"hmm"},{"type":"text","text":"O"},{"type":"text","text":"K"}]})",
     "OK"},
    {"white_space_only", R"({"content":[{"type":"text","text":" \n\t\u3000"}]})", empty_note},
    {"no_content", R"({"role":"assistant"})", empty_note},
    {"content_not_an_array", R"({"content":"OK"})", empty_note},
    {"tool_use_only", R"({"content":[{"type":"tool_use","id":"t","name":"n","input":{}}]})", empty_note},
    {"leading_line_break_trimmed_before_the_cut",
     R"({"content":[{"type":"text","text":"\n)" + std::string(200, 'x') + R"("}]})",
     std::string(80, 'x')},
    {"cut_between_characters",
     R"({"content":[{"type":"text","text":")" + std::string(79, 'a') + "\xC3\xA9\xC3\xA9\"}]}",
     std::string(79, 'a') + "\xC3\xA9"},
    {"cut_text_not_trimmed_again",
     R"({"content":[{"type":"text","text":")" + std::string(79, 'a') + R"( b"}]})",
     std::string(79, 'a') + " "},
};

void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

class ReplyText : public testing::TestWithParam<ReplyCase> {};

TEST_P(ReplyText, Shown) {
    EXPECT_EQ(reply_text(message(GetParam().message.c_str())), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Table, ReplyText, testing::ValuesIn(reply_cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
