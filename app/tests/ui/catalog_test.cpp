/*
 * Pins the PRESETS table row by row: kind, authentication, key hints, addresses, key pages and the
 * rows that search words find. Expectations are tied to row numbers, so inserting, removing or
 * moving a row shifts path_of, the index sets and the index lists together, and all of them must
 * be updated with it. Rows 0 to 53 are vendors, 54 to 56 are local servers and 57 is the custom
 * entry.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "screens/providers/catalog.h"
#include "ui/logos.h"

using korvane::app::PRESETS;
using korv::Auth;
using korv::Kind;

namespace {

// The size test comes first because the unsigned subtraction would wrap for a suffix longer than
// s, and substr would then throw.
bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return out;
}

// The path after the host, by row.
std::string_view path_of(std::size_t row) {
  // Rows not listed are expected to use "/v1", so a new vendor needs a case only when its path
  // differs. The local rows and the custom one are checked without this function.
  switch (row) {
    case 0: case 2: return "";
    case 3: return "/anthropic";
    case 1: case 35: case 39: case 46: return "/api/v1";
    case 5: case 16: return "/openai/v1";
    case 7: return "/v1beta/openai";
    case 13: return "/inference/v1";
    case 14: return "/v1/openai";
    case 19: return "/coding/v1";
    case 21: return "/api/coding/paas/v4";
    case 22: return "/api/paas/v4";
    case 23: case 24: return "/compatible-mode/v1";
    case 26: return "/compatibility/v1";
    case 32: return "/zen/v1";
    case 33: return "/zen/go/v1";
    case 34: return "/api/gateway";
    case 52: return "/v3/compat";
    default: return "/v1";
  }
}

}  // namespace

TEST(Catalog, RowsKindsAuthsAndUrls) {
  // Stops this test when the count is off, since the row numbers used below would then point at
  // other presets or past the end.
  ASSERT_EQ(PRESETS.size(), 58u);
  std::set<std::string_view> names;
  // Rows that show the start of a key as a hint; all others must have an empty hint.
  const std::set<std::size_t> hinted = {0, 1, 2, 3, 4, 5, 6, 7, 8, 11, 13, 15, 16, 17, 18, 19, 23};
  for (std::size_t i = 0; i < PRESETS.size(); ++i) {
    const auto& p = PRESETS[i];
    SCOPED_TRACE("row " + std::to_string(i) + " " + std::string(p.name));
    EXPECT_TRUE(names.insert(p.name).second) << "duplicate name";
    EXPECT_FALSE(p.name.empty());
    EXPECT_NE(p.kind, Kind::responses);

    // Rows 0, 2 and 3 are the only ones of the anthropic kind, and they send the key as x-api-key.
    // The local rows use no authentication. The custom row falls through to open_ai with bearer.
    const Kind kind = (i == 0 || i == 2 || i == 3) ? Kind::anthropic : Kind::open_ai;
    const Auth auth = (i == 0 || i == 2 || i == 3) ? Auth::x_api_key
                      : (i >= 54 && i <= 56)       ? Auth::none
                                                   : Auth::bearer;
    EXPECT_EQ(p.kind, kind);
    EXPECT_EQ(p.auth, auth);

    if (hinted.count(i)) {
      EXPECT_TRUE(ends_with(p.key_hint, "…")) << p.key_hint;
      // The ellipsis takes several bytes, so its own length is the bound: a hint made of nothing
      // else fails, while "ab…" passes.
      EXPECT_GT(p.key_hint.size(), std::string_view("…").size());
    } else {
      EXPECT_TRUE(p.key_hint.empty()) << p.key_hint;
    }

    // The custom row has no address or key page of its own, so the URL checks below do not apply
    // to it.
    if (i == 57) {
      EXPECT_EQ(p.name, "Custom");
      EXPECT_TRUE(p.base_url.empty());
      EXPECT_TRUE(p.key_url.empty());
      continue;
    }
    EXPECT_FALSE(p.key_url.empty());
    EXPECT_TRUE(p.key_url.substr(0, 8) == "https://") << p.key_url;
    EXPECT_FALSE(ends_with(p.base_url, "/"));
    // Local servers use plain http and differ by port; their full addresses are compared after the
    // loop.
    if (i >= 54) {
      EXPECT_TRUE(p.base_url.substr(0, 17) == "http://localhost:") << p.base_url;
      continue;
    }
    ASSERT_TRUE(p.base_url.substr(0, 8) == "https://") << p.base_url;
    const std::string host = korvane::app::host_of(p.base_url);
    EXPECT_FALSE(host.empty());
    EXPECT_EQ(std::string(p.base_url), "https://" + host + std::string(path_of(i)));
  }
  EXPECT_EQ(PRESETS[54].base_url, "http://localhost:11434/v1");
  EXPECT_EQ(PRESETS[55].base_url, "http://localhost:1234/v1");
  EXPECT_EQ(PRESETS[56].base_url, "http://localhost:8080/v1");
}

TEST(Catalog, SharedHostsAndKeyPages) {
  using korvane::app::host_of;
  // These pairs have different paths on one host, such as "/api/coding/paas/v4" for row 21 and
  // "/api/paas/v4" for row 22.
  EXPECT_EQ(host_of(PRESETS[21].base_url), host_of(PRESETS[22].base_url));
  EXPECT_EQ(host_of(PRESETS[32].base_url), host_of(PRESETS[33].base_url));
  for (auto [a, b] : {std::pair{9, 10}, {21, 22}, {24, 25}, {32, 33}}) {
    EXPECT_EQ(PRESETS[a].key_url, PRESETS[b].key_url) << a << " " << b;
  }
}

TEST(Catalog, OnlyTheRowsWithoutAKeyPageSendToTheStartPage) {
  // A start page is the site's address with nothing after the host; the
  // other vendor rows open a page about keys (console, help or sign-up).
  const std::set<std::size_t> start = {9, 10, 11, 34, 41, 42, 43, 44, 45, 46, 47, 49, 51, 52, 53};
  // Stops at the last vendor row; the local and custom rows are not part of this rule.
  for (std::size_t i = 0; i <= 53; ++i) {
    const std::string_view url = PRESETS[i].key_url;
    SCOPED_TRACE("row " + std::to_string(i) + " " + std::string(PRESETS[i].name) + " " + std::string(url));
    const std::string host = korvane::app::host_of(url);
    // Cuts off the scheme and the host. An address with the path "/keys" leaves "/keys", while a
    // bare host leaves nothing or a single slash.
    const std::string_view rest = url.substr(std::string_view("https://").size() + host.size());
    const bool start_page = rest.empty() || rest == "/";
    // A console host is already the place for keys, so this row is judged by how its host begins
    // and not by its path.
    if (i == 8) {
      EXPECT_EQ(host.rfind("console.", 0), 0u) << "xAI's console has a host of its own";
      continue;
    }
    EXPECT_EQ(start_page, start.count(i) == 1);
  }
}

TEST(Catalog, UnknownVendorsPointUnderTheReservedInvalidDomain) {
  // Vendors whose address is not known for certain never get a guessed real
  // domain: a wrong guess would receive the users' API keys.
  EXPECT_EQ(PRESETS[0].base_url, "https://api.brennock.invalid");
  std::vector<std::size_t> invalid;
  for (std::size_t i = 0; i < PRESETS.size(); ++i) {
    if (ends_with(korvane::app::host_of(PRESETS[i].base_url), ".invalid")) invalid.push_back(i);
  }
  // Rows are collected in ascending order, so this list must stay sorted. A row leaves it when its
  // preset gets a real host.
  EXPECT_EQ(invalid, (std::vector<std::size_t>{0, 24, 25, 34, 35, 41, 42, 43, 44, 47, 48, 49, 51, 53}));
}

TEST(Catalog, SearchWordsMatchOnlyTheirRows) {
  // The gallery search runs over names and addresses: these words must find
  // exactly these rows.
  std::vector<std::size_t> deep, local, open_router;
  for (std::size_t i = 0; i < PRESETS.size(); ++i) {
    // The space keeps a word from matching across the end of the name and the start of the
    // address.
    const std::string text = lower(PRESETS[i].name) + " " + lower(PRESETS[i].base_url);
    if (text.find("deep") != std::string::npos) deep.push_back(i);
    if (text.find("local") != std::string::npos) local.push_back(i);
    // Both words must occur, in any order and not necessarily side by side.
    if (text.find("open") != std::string::npos && text.find("router") != std::string::npos) open_router.push_back(i);
  }
  EXPECT_EQ(deep, (std::vector<std::size_t>{3, 14}));
  // The word "localhost" in their addresses is enough for these rows to match, whatever their
  // names are.
  EXPECT_EQ(local, (std::vector<std::size_t>{54, 55, 56}));
  EXPECT_EQ(open_router, (std::vector<std::size_t>{1}));
}
