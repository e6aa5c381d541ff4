#pragma once
// The provider form's rules that need no window: the texts the form shows,
// the header line, the key list a save stores, the checks a save runs and
// the fixed addresses of account providers. The screen and its actions are
// KorvApp members (provider_form.cpp).

#include <QString>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korv/config/config.hpp"
#include "korv/outgoing/oauth.hpp"

namespace korvane::app {

// Extra headers as the form shows them: "name=value" pairs joined by "; ".
std::string headers_text(const std::vector<korv::Header>& headers);

// The form's header text as headers: pieces split at ";", each split at its
// first "=", name and value trimmed; pieces without "=" or without a name are
// dropped, order and repeated names kept.
std::vector<korv::Header> parse_headers(std::string_view text);

// The keys typed into the form as a save stores them: trimmed, blanks
// dropped, repeats dropped (the first one kept), order kept.
std::vector<std::string> clean_keys(const std::vector<std::string>& typed);

// The toast that stops an API-key save, or nothing when it may go ahead.
// `name` and `url` are already trimmed; `key_count` counts the cleaned keys.
// Keys go over plain http only to this machine.
std::optional<QString> check_api_form(std::string_view name, std::string_view url, korv::Auth auth,
                                      std::size_t key_count);


// "ChatGPT" or "GitHub Copilot".
QString service_name(korv::OAuth type);

// The name the page shows: the service for accounts, else the typed name,
// or "Custom provider" when it is blank.
QString display_name(const QString& name_text, std::optional<korv::OAuth> type);

// "Add {}" for a new provider, "Edit {}" for a stored one.
QString form_title(bool editing, const QString& display);

// The line under the page title.
QString form_subtitle(std::optional<korv::OAuth> type, const QString& base_url_text);

// The Base URL row's help for a wire format.
QString base_url_help(korv::Kind kind);

// "API key ({hint})" or "API key".
QString key_placeholder(const QString& hint);

// The keys row's description.
QString keys_description(const QString& hint);

// One account as the account form lists it: its label, and " · PLAN" when
// the plan is known.
QString account_label(const korv::oauth::Tokens& account);

// Where an account provider's requests go (fixed by the account type).
std::string account_endpoint(korv::OAuth type);

// True when the address is one of the catalog's base URLs, byte for byte.
bool is_catalog_url(std::string_view url);

}  // namespace korvane::app
