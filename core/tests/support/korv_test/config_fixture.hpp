#pragma once
// A private temporary folder for the configuration and file tests, with the
// data folder and home pointed into it, and small file helpers.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "korv/config/config.hpp"

namespace korv_config_test {

// A route to provider "p", with only what route choice looks at.
inline korv::Route route_of(const char* id, const char* label, const char* model, korv::Tier tier,
                            bool flagged) {
    korv::Route r;
    r.id = id;
    r.label = label;
    r.provider = "p";
    r.model = model;
    r.tier = tier;
    r.family_default = flagged;
    return r;
}

class TempFolder {
public:
    TempFolder() {
        std::string base = std::filesystem::temp_directory_path().string() + "/korv-config-XXXXXX";
        std::vector<char> buf(base.begin(), base.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data()) != nullptr) path_ = buf.data();
    }
    ~TempFolder() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::string& path() const { return path_; }
    std::string at(const std::string& rel) const { return path_ + "/" + rel; }

    // KORVANE_DATA_DIR and HOME inside the folder, so nothing touches the real home.
    std::string use_as_data_dir(const std::string& rel = "data") const {
        std::string data = at(rel);
        setenv("KORVANE_DATA_DIR", data.c_str(), 1);
        setenv("HOME", at("home").c_str(), 1);
        return data;
    }

private:
    std::string path_;
};

inline std::optional<std::string> read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_bytes(const std::string& path, const std::string& bytes, mode_t mode = 0644) {
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << bytes;
    }
    chmod(path.c_str(), mode);
}

inline mode_t mode_of(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

inline bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Names in a folder, sorted.
inline std::vector<std::string> names_in(const std::string& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
        out.push_back(e.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace korv_config_test
