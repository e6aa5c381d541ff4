// korvane-screens: draws the app's reference sheets into PNG files, one per
// sheet and palette, each a 1100 x 740 grab of a window's root view.
//   korvane-screens --out DIR [--palette ID]...
// Writes DIR/kit-<palette>.png, DIR/dialog-<palette>.png and DIR/logos.png.
#include <QApplication>
#include <QDir>
#include <QEnterEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QScrollArea>
#include <QTextStream>
#include <QVBoxLayout>
#include <cstdio>
#include <string>

#include "screens/providers/catalog.h"
#include "ui/logos.h"
#include "assets/assets.h"
#include "theme/palettes.h"
#include "tools/app_screens.h"
#include "tools/shot.h"
#include "theme/theme.h"
#include "ui/kit.h"
#include "ui/root_view.h"
#include "ui/toast_layer.h"
#include "ui/units.h"
#include "ui/widgets/elided_label.h"
#include "ui/widgets/switch.h"
#include "ui/widgets/text_input.h"

using namespace korvane;

namespace {

// The layout makes the children belong to the new widget. The trailing stretch takes the spare
// width, which keeps them packed to the left instead of spread over the card.
QWidget* row(std::initializer_list<QWidget*> widgets, int gap = 8) {
  auto* w = new QWidget;
  auto* layout = new QHBoxLayout(w);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(gap);
  for (QWidget* child : widgets) layout->addWidget(child, 0, Qt::AlignVCenter);
  layout->addStretch(1);
  return w;
}

// A button shown as if the pointer were over it (and pressed).
ui::PillButton* in_state(ui::PillButton* b, bool hover, bool pressed) {
  if (hover) {
    // No real pointer is involved in a grab, so the hover is produced by a made-up enter event.
    // sendEvent delivers it before returning, which is why an event on the stack is enough.
    QEnterEvent enter(QPointF(4, 4), QPointF(4, 4), QPointF(4, 4));
    QApplication::sendEvent(b, &enter);
  }
  if (pressed) b->setDown(true);
  return b;
}

// Shows the ghost buttons enabled and disabled, then the call-to-action buttons in the normal and
// danger look. The callbacks are empty, as nothing is clicked here.
QWidget* buttons_card() {
  auto* card = ui::card();
  auto* layout = card->layout();
  layout->addWidget(ui::card_title("zap", "Buttons"));
  for (bool enabled : {true, false}) {
    // The hover and pressed states are applied to the disabled row too, so the sheet shows how a
    // disabled button looks under them.
    layout->addWidget(row({
        ui::ghost_button("g1", QString("refresh-cw"), enabled ? "Reload list" : "Disabled", enabled, {}),
        in_state(ui::ghost_button("g2", QString("pencil"), "Hover", enabled, {}), true, false),
        in_state(ui::ghost_button("g3", std::nullopt, "Pressed", enabled, {}), true, true),
    }));
  }
  for (bool danger : {false, true}) {
    layout->addWidget(row({
        ui::cta("c1", "check", danger ? "Remove" : "Save", true, danger, {}),
        in_state(ui::cta("c2", "plus", "Hover", true, danger, {}), true, false),
        in_state(ui::cta("c3", "plug", "Pressed", true, danger, {}), true, true),
        ui::cta("c4", "check", "Disabled", false, danger, {}),
    }));
  }
  return card;
}

// Chip colours are read from the theme while the card is built, so theme::apply has to run before
// this function.
QWidget* text_card() {
  const auto& p = theme::current();
  auto* card = ui::card();
  auto* layout = card->layout();
  layout->addWidget(ui::card_title("palette", "Text, chips and tiles"));
  layout->addWidget(ui::secondary("Secondary text at 0.875 rem, wrapping as the card narrows."));
  layout->addWidget(ui::muted("Muted text for hints and descriptions."));
  layout->addWidget(row({
      ui::chip(QString("circle-check"), "Connected", theme::rgb(p.success)),
      ui::chip(std::nullopt, "Local", theme::rgb(p.success)),
      ui::chip(QString("triangle-alert"), "Needs update", theme::rgb(p.warning)),
      ui::chip(QString("star"), "Default", theme::rgb(p.accent)),
      ui::chip(std::nullopt, "Off", theme::rgb(p.text_muted)),
  }, 6));
  layout->addWidget(row({ui::icon_tile("waypoints", 28), ui::icon_tile("network", 32),
                         ui::icon_tile("bot", 36)}, 10));
  layout->addWidget(ui::step(1, "Add a provider", "Pick one of 58 in the gallery and paste a key."));
  layout->addWidget(ui::step(10, "Two digits", "The same 22 px circle."));
  // QLayout itself has no addStretch. The cast is unchecked and relies on ui::card installing a
  // QVBoxLayout; a different layout there would make this line undefined. The stretch keeps the
  // content at the top when the card is taller than it needs to be.
  static_cast<QVBoxLayout*>(layout)->addStretch(1);
  return card;
}

QWidget* controls_card() {
  auto* card = ui::card();
  auto* layout = card->layout();
  layout->addWidget(ui::card_title("server", "Settings"));
  layout->addWidget(ui::setting_row("Start with the app", "Starts the gateway when Korvane opens.",
                                    new ui::Switch(true)));
  auto* off = new ui::Switch(false);
  layout->addWidget(ui::setting_row("Show scroll bars", "A switch that is off.", off));
  auto* input = new ui::TextInput("Name, e.g. Brennock");
  input->setFixedWidth(220);
  layout->addWidget(ui::setting_row("Name", "A plain text input with its placeholder.", input));
  auto* key = new ui::TextInput("sk-…", true);
  // Text is set because an empty field would show its placeholder and not the masking.
  key->setText("sk-example-not-a-real-key");
  key->setFixedWidth(220);
  layout->addWidget(ui::setting_row("API key", "Masked, with its eye toggle.", key));
  auto* elided = new ui::ElidedLabel("A very long provider address that is cut with an ellipsis at the end");
  elided->set_colour(theme::rgb(theme::current().text_secondary));
  // The fixed width is what forces the cut; with enough room the label would show its whole text.
  elided->setFixedWidth(240);
  layout->addWidget(elided);
  static_cast<QVBoxLayout*>(layout)->addStretch(1);
  return card;
}

QWidget* logos_card() {
  auto* card = ui::card();
  auto* layout = card->layout();
  layout->addWidget(ui::card_title("layers", "Provider tiles"));
  auto* tiles = new QWidget;
  auto* grid = new QHBoxLayout(tiles);
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setSpacing(8);
  // These are positions in the preset catalog, so reordering it changes which tiles are drawn. The
  // highest is 56, so the catalog needs at least 57 entries.
  for (std::size_t i : {1u, 3u, 5u, 7u, 12u, 21u, 31u, 40u, 56u}) {
    const auto& p = app::PRESETS[i];
    grid->addWidget(app::provider_logo(40, app::logo_for(p.name, p.base_url, std::nullopt), p.name));
  }
  grid->addStretch(1);
  layout->addWidget(tiles);
  return card;
}

// The kit sheet: every kit element and state in the current palette.
QWidget* kit_sheet() {
  auto* sheet = new QWidget;
  auto* grid = new QGridLayout(sheet);
  grid->setContentsMargins(24, 52, 24, 24);
  grid->setSpacing(16);
  // The two columns break at different heights: on the left the buttons take row 0 and the
  // settings rows 1 and 2, on the right the text card takes rows 0 and 1 and the tiles row 2. The
  // spans let cards of unequal height fit without large gaps.
  grid->addWidget(buttons_card(), 0, 0);
  grid->addWidget(text_card(), 0, 1, 2, 1);
  grid->addWidget(controls_card(), 1, 0, 2, 1);
  grid->addWidget(logos_card(), 2, 1);
  // Row 3 is empty and takes the spare height, so the cards are not stretched to fill the window.
  grid->setRowStretch(3, 1);
  grid->setColumnStretch(0, 1);
  grid->setColumnStretch(1, 1);
  return sheet;
}

// Every logo on a dark and a light inset tile.
QWidget* logo_sheet() {
  auto* sheet = new QWidget;
  auto* column = new QVBoxLayout(sheet);
  column->setContentsMargins(24, 52, 24, 24);
  column->setSpacing(16);
  for (const char* palette : {"slate", "light"}) {
    // The palette is global, so it is switched before the widgets of that card are built. The loop
    // ends with "light" applied; main draws this sheet after its palette loop, where the change
    // cannot affect another sheet.
    theme::apply(palette);
    auto* card = ui::card();
    card->layout()->addWidget(ui::card_title("layers", QString("Logos on %1 tiles").arg(palette)));
    auto* grid_host = new QWidget;
    auto* grid = new QGridLayout(grid_host);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setHorizontalSpacing(10);
    grid->setVerticalSpacing(6);
    int i = 0;
    for (std::string_view name : LOGOS) {
      auto* cell = new QWidget;
      auto* cell_layout = new QVBoxLayout(cell);
      cell_layout->setContentsMargins(0, 0, 0, 0);
      cell_layout->setSpacing(3);
      cell_layout->addWidget(app::provider_logo(44, name, name), 0, Qt::AlignHCenter);
      // A string_view need not end in a zero byte, so its length is passed along.
      auto* label = new ui::ElidedLabel(QString::fromUtf8(name.data(), qsizetype(name.size())));
      label->set_colour(theme::rgb(theme::current().text_muted));
      label->setFont(ui::font_for(9, 400));
      label->setFixedWidth(58);
      cell_layout->addWidget(label, 0, Qt::AlignHCenter);
      // Sixteen logos fill a row: index 37 lands in row 37 / 16 = 2, column 37 % 16 = 5.
      grid->addWidget(cell, i / 16, i % 16);
      ++i;
    }
    card->layout()->addWidget(grid_host);
    column->addWidget(card);
  }
  column->addStretch(1);
  return sheet;
}

// Sheets are plain widgets with nothing queued; three rounds settle them.
bool save_sheet(QWidget* view, const QString& path) {
  tools::show_window(view, 3);
  return tools::save_grab(view, path);
}

}  // namespace

// Exits with 0 when all files were written, 1 when the folder or a file could not be written, and
// 2 on wrong usage. A failed picture does not stop the run; the remaining ones are still
// attempted.
int main(int argc, char** argv) {
  // Qt needs the application object before the first widget. It also takes out the options it
  // handles itself, such as -platform, so those do not reach the usage error below.
  QApplication app(argc, argv);
  QString out;
  QStringList palettes;
  const QStringList args = QApplication::arguments();
  for (int i = 1; i < args.size(); ++i) {
    // The bounds check makes a trailing --out without a value fall through to the usage message.
    // The ++i consumes the value, so it is not read as an option next.
    if (args[i] == "--out" && i + 1 < args.size()) out = args[++i];
    else if (args[i] == "--palette" && i + 1 < args.size()) palettes << args[++i];
    else {
      std::fprintf(stderr, "usage: korvane-screens --out DIR [--palette ID]...\n");
      return 2;
    }
  }
  if (out.isEmpty()) {
    std::fprintf(stderr, "usage: korvane-screens --out DIR [--palette ID]...\n");
    return 2;
  }
  // mkpath creates missing parent folders and also succeeds when the folder already exists.
  if (!QDir().mkpath(out)) {
    std::fprintf(stderr, "korvane-screens: cannot create %s\n", qPrintable(out));
    return 1;
  }
  if (palettes.isEmpty()) palettes << "slate" << "light";

  bool ok = true;
  for (const QString& id : palettes) {
    theme::apply(id.toStdString());
    // File names use the id that the theme reports after the switch, not the text given on the
    // command line.
    const QString name = QString::fromUtf8(theme::current().id.data(), qsizetype(theme::current().id.size()));
    {
      // Each view has its own block, so one window is destroyed before the next is built.
      ui::RootView view(kit_sheet());
      // Set before the toast is raised: a minute is long enough for the toast to still be there
      // when the grab is taken.
      view.toasts()->set_timeout_ms(60000);
      view.toast("Gateway token copied.");
      ok = save_sheet(&view, out + "/kit-" + name + ".png") && ok;
    }
    {
      // The dialog covers a fresh kit sheet, so the toast from the first view does not appear in
      // this picture.
      ui::RootView view(kit_sheet());
      view.confirm({"Remove OpenRouter?", "Its 3 routes are removed too. Keys stay in the keyring until you save.",
                    "Remove", "Cancel", [] {}});
      ok = save_sheet(&view, out + "/dialog-" + name + ".png") && ok;
    }
    ok = tools::draw_app_screens(out, name) && ok;
  }
  {
    ui::RootView view(logo_sheet());
    ok = save_sheet(&view, out + "/logos.png") && ok;
  }
  return ok ? 0 : 1;
}
