#pragma once
// The Gateway screen's rules that need no window: the port field, the masked
// token and snippet, the status line and the set-up buttons; and the set-up
// row widget.

#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>
#include <string>

class QWidget;

namespace korvane::app {

// The port typed in the field: blanks around it, an optional single "+",
// decimal digits (leading zeros allowed), from 1024 to 65535; none otherwise.
std::optional<std::uint16_t> port_from_text(const QString& text);

// The token as the token row shows it: as stored, or masked.
QString shown_token(const std::string& token, bool show);

// The snippet as the terminal card shows it: with the token masked wherever
// it occurs, also inside the single quotes the shell form may add.
QString shown_snippet(const std::string& snippet, const std::string& token, bool show);

// The Status row's description.
QString status_text(bool running, const std::string& base_url, const std::optional<std::string>& server_error);

// The ids of the set-up card's buttons, in order; never empty.
QStringList setup_actions(bool has_providers, bool has_routes);

// One row of the set-up card: the numbered step, and a success tick when
// done ("step-{n}", tick "step-{n}-done").
QWidget* step_row(unsigned n, const QString& title, const QString& detail, bool done);

}  // namespace korvane::app
