// The Gateway screen's rules without a window: the port field, the masked
// token and terminal lines, the status line and the set-up buttons.

#include <gtest/gtest.h>

#include "screens/gateway/gateway.h"
#include "korv/hookups/claude_code.hpp"
#include "korv/config/config.hpp"

namespace korvane::app {
namespace {

// A port is accepted from 1024 to 65535, and both ends are tested with their neighbours 1023 and
// 65536. Blanks around the number, one leading plus and any leading zeros are tolerated; a blank,
// a letter or a point within it is not.
TEST(PortFromText, AcceptsAndRefuses) {
    struct Row {
        const char* text;
        // An empty optional means that the text is refused.
        std::optional<std::uint16_t> port;
    } rows[] = {
        {" 8080 ", 8080},
        {"+8080", 8080},
        {"08080", 8080},
        {"\t8080\n", 8080},
        {"1024", 1024},
        {"65535", 65535},
        {"0000065535", 65535},
        {"1023", std::nullopt},
        {"65536", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"-8080", std::nullopt},
        {"+", std::nullopt},
        {"++8080", std::nullopt},
        {"80 80", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"8080a", std::nullopt},
        {"0x1f90", std::nullopt},
        {"8080.0", std::nullopt},
        {"\u0668\u0660\u0668\u0660", std::nullopt},  // Arabic-Indic digits are not decimal digits here
    };
    // Two refused rows guard against wrong parsing rather than wrong range. The row of twenty
    // nines exceeds 64 bits and must not wrap round into a valid port, and 0x1f90 would be 8080 if
    // a hex prefix were understood.
    for (const Row& row : rows) {
        EXPECT_EQ(port_from_text(QString::fromUtf8(row.text)), row.port) << '"' << row.text << '"';
    }
}

// Up to 10 characters the mask is one dot per character, but at least four, so "abc" shows four
// dots. From 11 on it is the first five characters, an ellipsis and the last four: "abcdefghijk"
// becomes "abcde", the ellipsis and "hijk", leaving out "fg".
TEST(ShownToken, MaskedByLength) {
    struct Row {
        const char* name;
        std::string token;
        QString masked;
    } rows[] = {
        {"3 characters", "abc", QString(4, QChar(0x2022))},
        {"7 characters", "abcdefg", QString(7, QChar(0x2022))},
        {"10 characters", "abcdefghij", QString(10, QChar(0x2022))},
        {"11 characters", "abcdefghijk", "abcde\u2026hijk"},
        {"51 characters", "kv-0123456789abcdef0123456789abcdef0123456789abcdef", "kv-01\u2026cdef"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(shown_token(row.token, false), row.masked) << row.name;
        EXPECT_EQ(shown_token(row.token, true), QString::fromStdString(row.token)) << row.name;
    }
}

// Everything but the token keeps its default, which is why the tests below can rely on port 8787
// in the address.
korv::Config with_token(std::string token) {
    korv::Config c = korv::Config::make_default();
    c.token = std::move(token);
    return c;
}

TEST(ShownSnippet, MasksEveryOccurrenceAndOnlyWhenHidden) {
    const std::string tokens[] = {"abc", "abcdefg", "abcdefghij", "abcdefghijk",
                                  "kv-0123456789abcdef0123456789abcdef0123456789abcdef"};
    for (const std::string& token : tokens) {
        const korv::Config c = with_token(token);
        const std::string snippet = korv::claude_code::shell_snippet(c);
        // The snippet is made with the real token first and masked afterwards, so shown_snippet
        // has to be given the same token to find it.
        const QString hidden = shown_snippet(snippet, token, false);
        EXPECT_FALSE(hidden.contains(QString::fromStdString(token))) << token;
        EXPECT_TRUE(hidden.contains("ANTHROPIC_AUTH_TOKEN=" + shown_token(token, false))) << token;
        // Masking must leave the rest of the lines readable, here the gateway's address.
        EXPECT_TRUE(hidden.contains("ANTHROPIC_BASE_URL=http://127.0.0.1:8787")) << token;
        EXPECT_EQ(shown_snippet(snippet, token, true), QString::fromStdString(snippet)) << token;
    }
}

TEST(ShownSnippet, AShortTokenIsMaskedWhereverItOccurs) {
    // A hand-edited token that also appears in the address is masked there too.
    const korv::Config c = with_token("8787");
    const QString hidden = shown_snippet(korv::claude_code::shell_snippet(c), "8787", false);
    EXPECT_FALSE(hidden.contains("8787"));
    // The token has four characters and so becomes four dots. They appear twice: once for the
    // token itself and once for the port in the address, which happens to be spelled the same.
    EXPECT_EQ(hidden.count(QString(4, QChar(0x2022))), 2);
}

// A token with blanks or shell characters stands in single quotes in the snippet, and a quote
// inside it is written as '\''. The token as stored may then not occur in the text at all, so a
// search for that spelling alone would leave it in view.
TEST(ShownSnippet, QuotedTokensAreMaskedInsideTheirQuotes) {
    struct Row {
        const char* name;
        std::string token;
    } rows[] = {
        {"blank inside", "my secret token value"},
        {"shell characters", "abc;rm -rf $(x)`y`"},
        {"single quote", "it's-a-long-token-value"},
        {"only quotes", "''''''''''''"},
    };
    for (const Row& row : rows) {
        const korv::Config c = with_token(row.token);
        const std::string snippet = korv::claude_code::shell_snippet(c);
        const QString hidden = shown_snippet(snippet, row.token, false);
        // The mask is made from the stored token, not from its quoted form.
        // "it's-a-long-token-value" therefore shows "it's-", the ellipsis and "alue".
        const QString masked = shown_token(row.token, false);
        EXPECT_TRUE(hidden.contains("ANTHROPIC_AUTH_TOKEN='" + masked)) << row.name << ": " << hidden.toStdString();
        // No spelling of the token survives: neither as stored nor as the
        // shell quotes it.
        QString quoted = QString::fromStdString(row.token);
        // Builds the quoted spelling: each quote grows to four characters, so the row of twelve
        // quotes becomes 48.
        quoted.replace("'", "'\\''");
        EXPECT_FALSE(hidden.contains(QString::fromStdString(row.token))) << row.name;
        EXPECT_FALSE(hidden.contains(quoted)) << row.name;
    }
}

// The address matters just while the gateway runs; the stopped cases pass it too and it must not
// appear. An error message replaces "Stopped" and is shown word for word.
TEST(StatusText, RunningStoppedAndFailed) {
    EXPECT_EQ(status_text(true, "http://127.0.0.1:8787", std::nullopt),
              "Listening on http://127.0.0.1:8787 (this Mac only)");
    EXPECT_EQ(status_text(false, "http://127.0.0.1:8787", std::nullopt), "Stopped");
    const std::string taken = "Port 8787 is already in use by another program. Pick another port.";
    EXPECT_EQ(status_text(false, "http://127.0.0.1:8787", taken), QString::fromStdString(taken));
}

// Without providers the list starts with "go-add-provider", and with routes it ends with
// "go-claude", so a route whose provider is gone yields both. "go-add-model" needs a provider and
// no route. The lists are compared in order, which is the order of the buttons.
TEST(SetupActions, FollowProvidersAndRoutes) {
    struct Row {
        const char* name;
        bool providers, routes;
        QStringList ids;
    } rows[] = {
        {"nothing", false, false, {"go-add-provider"}},
        {"providers, no route", true, false, {"go-add-model"}},
        {"both", true, true, {"go-claude"}},
        {"routes without provider", false, true, {"go-add-provider", "go-claude"}},
    };
    for (const Row& row : rows) EXPECT_EQ(setup_actions(row.providers, row.routes), row.ids) << row.name;
}

}  // namespace
}  // namespace korvane::app
