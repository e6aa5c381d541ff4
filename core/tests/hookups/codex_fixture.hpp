/*
 * Gives a test its own folder tree and points the environment at it, so code that finds its files
 * through CODEX_HOME, KORVANE_DATA_DIR or HOME stays inside that tree. The tree is made before the
 * test body runs and deleted afterwards. The file helpers report a missing file through their
 * return value, which lets a test compare directly.
 */
#pragma once
// A temporary Codex home and data folder for the Codex hookup tests (never
// the real home), a configuration with two routes, and file helpers.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "korv/config/config.hpp"

namespace codex_test {

inline const char* kToken = "kv-0123456789abcdef0123456789abcdef0123456789abcdef";

inline korv::Config two_routes() {
    korv::Config c;
    c.port = 8787;
    c.token = kToken;
    korv::Provider acme;
    acme.id = "acme01";
    acme.name = "Acme AI";
    acme.kind = korv::Kind::open_ai;
    acme.base_url = "https://api.acme.test/v1";
    c.providers.push_back(acme);
    korv::Route sonnet;
    sonnet.id = "rsonn1";
    sonnet.label = "Acme Sonnet";
    sonnet.provider = "acme01";
    sonnet.model = "acme-large";
    sonnet.tier = korv::Tier::sonnet;
    sonnet.family_default = true;
    sonnet.thinking = true;
    sonnet.long_context = true;
    korv::Route haiku;
    haiku.id = "rhaik2";
    haiku.label = "Quick";
    // No provider has this id, which gives tests a route whose provider can't be found.
    haiku.provider = "gone99";
    haiku.model = "small-1";
    haiku.tier = korv::Tier::haiku;
    haiku.thinking = false;
    c.routes = {sonnet, haiku};
    return c;
}

// A missing path, a folder and a file that can't be opened all give nullopt, while an empty file
// gives an empty string.
inline std::optional<std::string> read_file(const std::string& path) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const std::string& path, const std::string& bytes, mode_t mode = 0644) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    // Set after writing, so the umask has no say in the result and a read-only mode doesn't block
    // the write.
    chmod(path.c_str(), mode);
}

inline bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

inline mode_t mode_of(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return 0;
    // Drops the file type bits, so the result compares directly with a value such as 0600.
    return st.st_mode & 07777;
}

inline std::string test_data(const std::string& rel) {
    const char* base = std::getenv("KORV_TEST_DATA");
    auto text = read_file(std::string(base ? base : ".") + "/" + rel);
    // Marks the test as failed but lets it go on with an empty text.
    EXPECT_TRUE(text.has_value()) << rel;
    return text.value_or("");
}

// Replaces every occurrence of from by to.
inline std::string replace_all(std::string s, const std::string& from, const std::string& to) {
    // The search resumes after the inserted text, so replacing "a" by "aa" ends. from must not be
    // empty, as an empty text is found again without end.
    for (std::size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size()))
        s.replace(p, from.size(), to);
    return s;
}

// CODEX_HOME, KORVANE_DATA_DIR and HOME inside one temporary folder.
class CodexHome : public ::testing::Test {
protected:
    void SetUp() override {
        std::string base = std::filesystem::temp_directory_path().string() + "/korv-codex-XXXXXX";
        // mkdtemp writes the chosen name over the X characters, so it needs a writable buffer that
        // ends in a zero byte.
        std::vector<char> buf(base.begin(), base.end());
        buf.push_back('\0');
        ASSERT_NE(mkdtemp(buf.data()), nullptr);
        root = buf.data();
        codex = root + "/codex";
        data = root + "/data";
        config_toml = codex + "/config.toml";
        state = data + "/codex-state.json";
        catalog = data + "/codex-models.json";
        backup = data + "/codex-config.before-korvane.toml";
        setenv("CODEX_HOME", codex.c_str(), 1);
        setenv("KORVANE_DATA_DIR", data.c_str(), 1);
        setenv("HOME", (root + "/home").c_str(), 1);
    }
    void TearDown() override {
        std::error_code ec;
        // With an error code, a failed deletion does not throw.
        std::filesystem::remove_all(root, ec);
    }

    // Apart from root these are only paths; write_file creates the parent folders it needs.
    std::string root, codex, data, config_toml, state, catalog, backup;
};

}  // namespace codex_test
