/*
 * Checks how provider keys go from stored text to a key list and back, and how a key is masked for
 * display. The decode and mask tables call pure functions, while the fixture tests go through an
 * in-memory secret store. Those tests plant raw text and read it with get or read_raw, or write
 * with set and inspect the raw item, so both directions of the format are pinned separately.
 */
#include "korv/config/keys.hpp"

#include <gtest/gtest.h>

#include "korv/base/ids.hpp"
#include "korv_test/memory_secret_store.hpp"
#include "korv_test/secret_assert.hpp"

namespace {

using korv_test::SameSecret;
using korv_test::SameSecrets;
using Keys = std::optional<std::vector<std::string>>;

struct DecodeRow {
    const char* name;
    std::string stored;
    // No value means no usable key; an empty list is not a result these rows expect.
    Keys expected;
};

// Outer white space goes first, then the text counts as a list only if all of it parses as a JSON
// array of strings. Anything else is one literal key, so [1,2] stays the five characters [1,2].
// List elements are trimmed and blank ones dropped.
TEST(KeysDecode, TurnsStoredTextsIntoKeys) {
    const DecodeRow rows[] = {
        {"list of two", R"(["sk-a","sk-b"])", Keys({"sk-a", "sk-b"})},
        {"blank middle element dropped, others trimmed", R"([" sk-a ","   ","\tsk-c\n"])",
         Keys({"sk-a", "sk-c"})},
        {"raw tab inside a string is not JSON: one literal key", "[\"a\tb\"]",
         Keys({"[\"a\tb\"]"})},
        {"empty array", "[]", std::nullopt},
        {"array of blanks", R"(["", "  ", "\t\n"])", std::nullopt},
        {"one key with a line break", "sk-single\n", Keys({"sk-single"})},
        {"white space only", " \t\r\n\u00A0\u3000", std::nullopt},
        {"nothing", "", std::nullopt},
        {"quoted JSON string is one literal key", "\"sk-q\"", Keys({"\"sk-q\""})},
        {"array of numbers is one literal key", "[1,2]", Keys({"[1,2]"})},
        {"mixed array is one literal key", R"(["a",1])", Keys({R"(["a",1])"})},
        {"array followed by text is one literal key", R"(["sk-a"] x)", Keys({R"(["sk-a"] x)"})},
        {"duplicates kept in order", R"(["k","j","k"])", Keys({"k", "j", "k"})},
        {"Unicode white space around the list", "\u2003[\"k\"]\u00A0\n", Keys({"k"})},
        {"Unicode white space around elements", "[\"\u00A0k\u3000\"]", Keys({"k"})},
        {"JSON escapes decoded", R"(["a\"b\\c\u00e9"])", Keys({"a\"b\\c\u00e9"})},
        {"non-breaking space inside a key kept", "[\"a\u00A0b\"]", Keys({"a\u00A0b"})},
        {"JSON white space inside the list", "[ \"a\" ,\n \"b\" ]", Keys({"a", "b"})},
        {"unterminated list is one literal key", "[\"a\"", Keys({"[\"a\""})},
        {"object is one literal key", R"({"k":"v"})", Keys({R"({"k":"v"})"})},
    };
    for (const DecodeRow& row : rows) {
        SCOPED_TRACE(row.name);
        // The predicate-formatter form leaves the failure text to SameSecrets instead of having
        // gtest print both values.
        EXPECT_PRED_FORMAT2(SameSecrets, korv::keys::decode(row.stored), row.expected);
    }
}

class KeysTest : public testing::Test {
protected:
    // Must stay declared before store: members initialise in declaration order and the reference
    // is taken from this object. Each test gets a new fixture, which the size checks below count
    // on.
    korv_test::MemorySecretStoreScope scope;
    korv_test::MemorySecretStore& store = scope.store();
};

TEST_F(KeysTest, GetWithoutItemGivesNothing) {
    EXPECT_FALSE(korv::keys::get("nope").has_value());
    EXPECT_FALSE(korv::keys::read_raw("nope").has_value());
}

TEST_F(KeysTest, GetDecodesTheStoredItem) {
    store.put("prov1", R"(["  sk-1 ","","sk-2"])");
    EXPECT_PRED_FORMAT2(SameSecrets, korv::keys::get("prov1"), Keys({"sk-1", "sk-2"}));
}

TEST_F(KeysTest, ReadRawGivesTheTextAsStored) {
    store.put("prov1", " sk-1 \n");
    EXPECT_PRED_FORMAT2(SameSecret, korv::keys::read_raw("prov1"), std::optional<std::string>(" sk-1 \n"));
    // An item holding empty text still exists for read_raw, whereas get reports it like a missing
    // one.
    store.put("empty", "");
    EXPECT_PRED_FORMAT2(SameSecret, korv::keys::read_raw("empty"), std::optional<std::string>(""));
    EXPECT_FALSE(korv::keys::get("empty").has_value());
}

TEST_F(KeysTest, BytesThatAreNotUtf8ReadAsNothing) {
    // In turn: a byte that UTF-8 does not use, a lead byte without its continuation, an encoded
    // surrogate (U+D800), and an overlong form of the slash.
    const std::string bad[] = {"sk-\xff", std::string("\xc3", 1), "\xed\xa0\x80", "\xc0\xaf"};
    for (const std::string& b : bad) {
        store.put("prov1", b);
        EXPECT_FALSE(korv::keys::read_raw("prov1").has_value());
        EXPECT_FALSE(korv::keys::get("prov1").has_value());
    }
}

TEST_F(KeysTest, SetStoresTrimmedKeysAsCompactArrayKeepingDuplicates) {
    ASSERT_TRUE(korv::keys::set("prov1", {"  sk-1  ", "", "\u00A0\t", "sk-2\n", "sk-1"}).ok());
    EXPECT_PRED_FORMAT2(SameSecret, store.raw("prov1"),
                        std::optional<std::string>(R"(["sk-1","sk-2","sk-1"])"));
    EXPECT_PRED_FORMAT2(SameSecrets, korv::keys::get("prov1"), Keys({"sk-1", "sk-2", "sk-1"}));
}

TEST_F(KeysTest, SetEscapesOnlyWhatJsonRequires) {
    // Quote, backslash and control characters below 0x20 must be escaped; the slash, é, U+2028 and
    // 0x7f go out as they are. A hex escape in a C++ literal swallows every hex digit after it, so
    // a digit or a letter from a to f in place of the slash would change the 0x1f before it.
    ASSERT_TRUE(korv::keys::set("prov1", {"a\"b\\c\x01\x1f/\u00e9\u2028\x7f"}).ok());
    EXPECT_PRED_FORMAT2(SameSecret, store.raw("prov1"),
                        std::optional<std::string>("[\"a\\\"b\\\\c\\u0001\\u001f/\u00e9\u2028\x7f\"]"));
    EXPECT_PRED_FORMAT2(SameSecrets, korv::keys::get("prov1"),
                        Keys({"a\"b\\c\x01\x1f/\u00e9\u2028\x7f"}));
}

TEST_F(KeysTest, SetUsesTheProviderIdExactlyAsTheAccount) {
    ASSERT_TRUE(korv::keys::set(" Prov ", {"sk-1"}).ok());
    // The account keeps its outer spaces, though keys are trimmed; trimming the id too would make
    // it land on another provider's item.
    EXPECT_TRUE(store.raw(" Prov ").has_value());
    EXPECT_FALSE(store.raw("Prov").has_value());
    EXPECT_FALSE(store.raw("oauth: Prov ").has_value());
}

TEST_F(KeysTest, SetReplacesAnExistingItem) {
    ASSERT_TRUE(korv::keys::set("prov1", {"sk-old"}).ok());
    ASSERT_TRUE(korv::keys::set("prov1", {"sk-new"}).ok());
    EXPECT_EQ(store.size(), 1u);
    EXPECT_PRED_FORMAT2(SameSecrets, korv::keys::get("prov1"), Keys({"sk-new"}));
}

TEST_F(KeysTest, SetWithNothingLeftDeletesTheItem) {
    store.put("prov1", R"(["sk-1"])");
    store.put("other", R"(["sk-2"])");
    // Both entries trim to nothing, so the item is deleted rather than stored as an empty array,
    // and the count goes from 2 to 1. Deleting what is already absent also counts as success.
    EXPECT_TRUE(korv::keys::set("prov1", {" ", ""}).ok());
    EXPECT_FALSE(store.raw("prov1").has_value());
    EXPECT_TRUE(store.raw("other").has_value());
    EXPECT_TRUE(korv::keys::set("prov1", {}).ok());
    EXPECT_TRUE(korv::keys::set("never-stored", {}).ok());
    EXPECT_EQ(store.size(), 1u);
}

TEST_F(KeysTest, RefusedWriteGivesTheSentenceAndKeepsTheOldItem) {
    store.put("prov1", R"(["sk-old"])");
    store.refuse_writes("The default keyring is locked.");
    korv::Status s = korv::keys::set("prov1", {"sk-new"});
    ASSERT_FALSE(s.ok());
    // A fixed lead-in followed by the store's own sentence, unchanged.
    EXPECT_EQ(s.error(), "Couldn't save the key in the Keychain: The default keyring is locked.");
    EXPECT_PRED_FORMAT2(SameSecrets, korv::keys::get("prov1"), Keys({"sk-old"}));
}

TEST_F(KeysTest, RemoveDeletesOnlyThatProvider) {
    store.put("prov1", R"(["sk-1"])");
    store.put("oauth:prov1", "[]");
    korv::keys::remove("prov1");
    // Repeating the removal, or naming an unknown provider, must do no harm. The oauth item shares
    // the provider id but is a separate account.
    korv::keys::remove("prov1");
    korv::keys::remove("never-stored");
    EXPECT_FALSE(store.raw("prov1").has_value());
    EXPECT_TRUE(store.raw("oauth:prov1").has_value());
}

struct MaskRow {
    const char* name;
    std::string secret;
    std::string expected;
};

// Up to ten characters give one bullet each, with a minimum of four, so "abc" does not reveal its
// length. From eleven on, the first five and last four show around an ellipsis: "abcdefghijk"
// hides just f and g. Counting is by code point, so a multi-byte character is neither split nor
// counted twice.
TEST(KeysMask, ShowsNineCharactersOrBullets) {
    const std::string b = "\u2022";
    // A bullet takes several bytes in UTF-8, so the string constructor that repeats one char can't
    // build this.
    auto bullets = [&](int n) {
        std::string s;
        for (int i = 0; i < n; ++i) s += b;
        return s;
    };
    const MaskRow rows[] = {
        {"empty: four bullets", "", bullets(4)},
        {"one character: four bullets", "x", bullets(4)},
        {"three characters: four bullets", "abc", bullets(4)},
        {"four characters", "abcd", bullets(4)},
        {"five characters", "abcde", bullets(5)},
        {"ten characters: ten bullets", "abcdefghij", bullets(10)},
        {"eleven characters", "abcdefghijk", "abcde\u2026hijk"},
        {"ten two-byte characters: ten bullets", "\u03b1\u03b2\u03b3\u03b4\u03b5\u03b6\u03b7\u03b8\u03b9\u03ba",
         bullets(10)},
        {"twelve two-byte characters counted as twelve",
         "\u03b1\u03b2\u03b3\u03b4\u03b5\u03b6\u03b7\u03b8\u03b9\u03ba\u03bb\u03bc",
         "\u03b1\u03b2\u03b3\u03b4\u03b5\u2026\u03b9\u03ba\u03bb\u03bc"},
        {"four-byte characters kept whole", "\U0001F600abcdefghi\U0001F601\U0001F602",
         "\U0001F600abcd\u2026hi\U0001F601\U0001F602"},
    };
    for (const MaskRow& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(korv::keys::mask(row.secret), row.expected);
    }
}

TEST(KeysMask, GatewayTokenShowsPrefixTwoDigitsAndLastFour) {
    const std::string token = korv::new_token();
    // Cutting by bytes matches the mask's count of characters only while the token's ends are
    // ASCII; the token must also exceed ten characters, or bullets would come back.
    const std::string expected = token.substr(0, 5) + "\u2026" + token.substr(token.size() - 4);
    // Comparing inside EXPECT_TRUE keeps the token's visible parts out of a failure message, where
    // EXPECT_EQ would print both strings.
    EXPECT_TRUE(korv::keys::mask(token) == expected);
    EXPECT_EQ(korv::keys::mask(token).substr(0, 3), "kv-");
}

}  // namespace
