// The provider form: its rules, the screen and the open and save actions.
#include "app/provider_form.h"

#include <algorithm>

#include "app/catalog.h"
#include "korv/text.hpp"

namespace korvane::app {

namespace {

QString qs(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

}  // namespace

std::string headers_text(const std::vector<korv::Header>& headers) {
    std::string out;
    for (const auto& h : headers) {
        if (!out.empty()) out += "; ";
        out += h.name;
        out += '=';
        out += h.value;
    }
    return out;
}

std::vector<korv::Header> parse_headers(std::string_view text) {
    std::vector<korv::Header> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find(';', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view piece = text.substr(start, end - start);
        if (auto eq = piece.find('='); eq != std::string_view::npos) {
            std::string_view name = korv::text::trim(piece.substr(0, eq));
            std::string_view value = korv::text::trim(piece.substr(eq + 1));
            if (!name.empty()) out.push_back({std::string(name), std::string(value)});
        }
        start = end + 1;
    }
    return out;
}

std::vector<std::string> clean_keys(const std::vector<std::string>& typed) {
    std::vector<std::string> out;
    for (const auto& k : typed) {
        std::string key(korv::text::trim(k));
        if (key.empty()) continue;
        if (std::find(out.begin(), out.end(), key) != out.end()) continue;
        out.push_back(std::move(key));
    }
    return out;
}

std::optional<QString> check_api_form(std::string_view name, std::string_view url, korv::Auth auth,
                                      std::size_t key_count) {
    if (url.empty() || name.empty()) return QStringLiteral("Give the provider a name and a base URL.");
    if (!url.starts_with("https://") && !url.starts_with("http://"))
        return QStringLiteral("The base URL starts with https:// (or http:// for a server on this Mac).");
    if (auth != korv::Auth::none && key_count == 0)
        return QStringLiteral("Paste the API key for %1 (or set Auth to None for a local server).")
            .arg(qs(name));
    return std::nullopt;
}

QString service_name(korv::OAuth type) {
    return type == korv::OAuth::copilot ? QStringLiteral("GitHub Copilot") : QStringLiteral("ChatGPT");
}

QString display_name(const QString& name_text, std::optional<korv::OAuth> type) {
    if (type) return service_name(*type);
    if (name_text.trimmed().isEmpty()) return QStringLiteral("Custom provider");
    return name_text;
}

QString form_title(bool editing, const QString& display) {
    return (editing ? QStringLiteral("Edit %1") : QStringLiteral("Add %1")).arg(display);
}

QString host_text(const QString& url);  // logos.h's host_of, on QString

QString form_subtitle(std::optional<korv::OAuth> type, const QString& base_url_text) {
    if (type == korv::OAuth::chat_gpt)
        return QStringLiteral(
            "Sign in with your ChatGPT account. Add more accounts to switch when one runs out.");
    if (type == korv::OAuth::copilot)
        return QStringLiteral(
            "Sign in with your GitHub account. Add more accounts to switch when one runs out.");
    if (base_url_text.isEmpty()) return QStringLiteral("Paste the provider's URL and key.");
    return QStringLiteral("%1 · paste your API key below.").arg(host_text(base_url_text));
}

QString base_url_help(korv::Kind kind) {
    switch (kind) {
        case korv::Kind::anthropic:
            return QStringLiteral(
                "Without /v1: Korvane adds /v1/messages. Example: https://api.anthropic.com");
        case korv::Kind::open_ai:
            return QStringLiteral(
                "Up to the version: Korvane adds /chat/completions. Example: https://openrouter.ai/api/v1");
        case korv::Kind::responses:
            return QStringLiteral(
                "Up to the version: Korvane adds /responses. Example: https://api.openai.com/v1");
    }
    return {};
}

QString key_placeholder(const QString& hint) {
    return hint.isEmpty() ? QStringLiteral("API key") : QStringLiteral("API key (%1)").arg(hint);
}

QString keys_description(const QString& hint) {
    if (hint.isEmpty())
        return QStringLiteral("Saved in the Keychain. Add another key to keep going when one runs out.");
    return QStringLiteral("Saved in the Keychain. Looks like %1").arg(hint);
}

QString account_label(const korv::oauth::Tokens& account) {
    QString base = qs(account.label());
    if (account.plan) return QStringLiteral("%1 · %2").arg(base, qs(*account.plan).toUpper());
    return base;
}

std::string account_endpoint(korv::OAuth type) {
    // The two services' public API hosts, https only.
    return type == korv::OAuth::copilot ? "https://api.githubcopilot.com"
                                        : "https://chatgpt.com/backend-api/codex";
}

bool is_catalog_url(std::string_view url) {
    for (const auto& p : PRESETS) {
        std::string_view base = p.base_url;
        if (!base.empty() && base == url) return true;
    }
    return false;
}

}  // namespace korvane::app
