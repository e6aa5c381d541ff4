#pragma once
// What a provider card shows, worked out without a window: which key or
// account the gateway tries first, the status line and the chips. The screen
// itself is a KorvApp member (providers.cpp).

#include <QString>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "korv/config/config.hpp"

namespace korvane::app {

// The key or account part of one card.
struct CardKeys {
    std::size_t n = 0;     // keys (API-key provider) or accounts held
    std::size_t idx = 0;   // the one tried first
    std::size_t next = 0;  // what "Switch" makes first
    QString status;        // the status line
    QString warning;       // "Sign in", "No key" or empty (no warning chip)
    QString count;         // "3 keys", "2 accounts" or empty (no count chip)
};

// The card's key facts from the gateway's keys for the provider, its account
// labels and the gateway's first-key index. Keys appear only masked.
CardKeys card_keys(const korv::Provider& provider, const std::vector<std::string>& keys,
                   const std::vector<std::string>& labels, std::uint64_t key_start);

// The format chip: "Anthropic format", "OpenAI format", "Responses format",
// or "OAuth" for an account provider.
QString format_chip(const korv::Provider& provider);

// "{m} model{s} · used by {r}".
QString models_line(std::size_t models, std::size_t routes);

// The remove dialog's body for a provider used by `routes` routes.
QString remove_body(std::size_t routes);

}  // namespace korvane::app
