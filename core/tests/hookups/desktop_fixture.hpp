#pragma once
// Temporary homes for the Claude Desktop and Claude Code tests: a main
// installation and two companion copies, all below one temporary folder,
// with the data folder pointed there too. Nothing real is ever touched.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "korv/config/config.hpp"
#include "korv/hookups/desktop.hpp"
#include "korv/base/paths.hpp"

namespace desktop_test {

namespace fs = std::filesystem;

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void write_file(const std::string& path, const std::string& bytes) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

inline bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

inline unsigned mode_of(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
}

// Every file below a folder, relative, sorted.
inline std::vector<std::string> listing(const std::string& root) {
    std::vector<std::string> out;
    if (!exists(root)) return out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        out.push_back(fs::relative(e.path(), root).string() + (e.is_directory() ? "/" : ""));
    }
    std::sort(out.begin(), out.end());
    return out;
}

// A route for the fixtures.
inline korv::Route route(std::string id, std::string label, korv::Tier tier, bool flagged = false,
                         bool long_context = false) {
    korv::Route r;
    r.id = std::move(id);
    r.label = std::move(label);
    r.provider = "prov01";
    r.model = "model-" + r.id;
    r.tier = tier;
    r.family_default = flagged;
    r.long_context = long_context;
    return r;
}

// A configuration with a fixed token and one route per tier.
inline korv::Config config() {
    korv::Config c;
    c.port = 8787;
    c.token = "kv-0123456789abcdef0123456789abcdef0123456789abcdef";
    c.routes = {route("opus01", "Big", korv::Tier::opus), route("sonn01", "Mid", korv::Tier::sonnet, false, true),
                route("haik01", "Small", korv::Tier::haiku)};
    return c;
}

// A temporary home with its own data folder, Application Support root,
// managed-preferences root and companion instances file.
class DesktopHome : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tmp = std::getenv("TMPDIR");
        std::string base = (tmp && *tmp) ? tmp : "/tmp";
        std::string templ = base + "/korv-desktop-XXXXXX";
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        root = templ;
        data_dir = root + "/data";
        ASSERT_EQ(setenv("KORVANE_DATA_DIR", data_dir.c_str(), 1), 0);
        places.app_support = root + "/home/Library/Application Support";
        places.claude_app = root + "/Applications/Claude.app";
        places.managed_prefs = root + "/Library/Managed Preferences";
        places.instances = places.app_support + "/Ferrowick/instances.json";
    }

    void TearDown() override {
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    std::string state_file() const { return data_dir + "/desktop-state.json"; }

    // The main app's target, its folder created.
    korv::desktop::Target main_target() {
        fs::create_directories(places.app_support + "/Claude-3p");
        return korv::desktop::Target{"main", "Claude", places.app_support + "/Claude-3p", places.claude_app,
                                     std::nullopt, true};
    }

    // A companion copy whose data folder is root + "/copies/" + id.
    korv::desktop::Target copy_target(const std::string& id, const std::string& name) {
        std::string data = root + "/copies/" + id;
        return korv::desktop::Target{id, name, data + "/Profile-3p", "/Applications/" + name + ".app",
                                     data + "/claude", false};
    }

    std::string root;
    std::string data_dir;
    korv::desktop::Places places;
};

}  // namespace desktop_test
