/*
 * Turns a palette id into the look of the whole application. apply() resolves the id to an index,
 * publishes it in CURRENT, overlays that palette's colours on the defaults for its mode, and moves
 * the result into one process-wide theme. From that theme it then derives the Qt palette, the font
 * and the style sheet. widget_theme() and backdrop() only read this shared state, so what they
 * return follows the latest apply(). No lock guards the theme, so all of this belongs on the UI
 * thread.
 */
#include "theme/theme.h"

#include <QApplication>
#include <QFont>
#include <QPalette>
#include <QStyle>
#include <QStyleFactory>
#include <utility>

#include "theme/palettes.h"

namespace korvane::theme {
namespace {

// Holds the single theme as a function-local static, built on first use from the dark defaults, so
// widget_theme() has a full set of slots even before the first apply(). apply() assigns into this
// same object: a reference to the theme stays valid across a switch, but colours copied out of it
// go stale.
WidgetTheme& mutable_theme() {
  static WidgetTheme theme = [] {
    WidgetTheme t = default_theme(true);
    return t;
  }();
  return theme;
}

// Compares ids exactly, including case. An id that matches nothing gives index 0, so apply() has
// no failure path and callers need not check the id first.
std::size_t index_of(std::string_view id) {
  for (std::size_t i = 0; i < PALETTES.size(); ++i) {
    if (PALETTES[i].id == id) return i;
  }
  return 0;
}

// Which palette field fills which slots.
void set_slots(WidgetTheme& t, const Palette& p) {
  // Indexing the map overwrites the default colour or adds the slot. A misspelt slot name
  // therefore raises no error: it adds an entry nobody reads and leaves the intended slot at its
  // default.
  auto set = [&t](std::uint32_t value, std::initializer_list<const char*> names) {
    for (const char* name : names) t.colors[name] = rgb(value);
  };
  set(p.background, {"background", "scrollbar.background"});
  set(p.surface, {"list.background", "popover.background"});
  set(p.muted_bg, {"muted.background"});
  set(p.border, {"border"});
  set(p.hover, {"list.hover.background"});
  set(p.control, {"button.background", "button.secondary.background", "secondary.background"});
  set(p.control_hover,
      {"button.active.background", "button.hover.background", "button.secondary.active.background",
        "button.secondary.hover.background", "secondary.active.background",
        "secondary.hover.background"});
  set(p.border_strong, {"input.border", "scrollbar.thumb.background", "switch.background"});
  set(p.text,
      {"button.foreground", "button.secondary.foreground", "foreground", "popover.foreground",
        "secondary.foreground"});
  set(p.text_secondary, {"muted.foreground"});
  set(p.accent,
      {"accent.foreground", "caret", "link", "list.active.border", "primary.background",
        "progress.bar.background", "ring", "scrollbar.thumb.hover.background"});
  set(p.accent_active, {"button.primary.active.background", "link.active", "primary.active.background"});
  set(p.accent_soft, {"accent.background", "list.active.background", "selection.background"});
  set(p.primary, {"button.primary.background"});
  set(p.primary_hover, {"button.primary.hover.background", "link.hover", "primary.hover.background"});
  set(p.on_primary, {"button.primary.foreground", "primary.foreground"});
  set(p.success, {"success.background"});
  set(p.warning, {"warning.background"});
  set(p.danger, {"danger.background"});
}

// Maps our named slots onto Qt's colour roles so that stock widgets follow the theme. It reads
// only the theme passed in, never the current palette, so it works for a theme that is not
// installed.
QPalette qt_palette(const WidgetTheme& t) {
  QPalette pal;
  const QColor fg = t.color("foreground");
  const QColor muted = t.color("muted.foreground");
  pal.setColor(QPalette::Window, t.color("background"));
  pal.setColor(QPalette::WindowText, fg);
  pal.setColor(QPalette::Base, t.color("list.background"));
  pal.setColor(QPalette::AlternateBase, t.color("muted.background"));
  pal.setColor(QPalette::Text, fg);
  pal.setColor(QPalette::PlaceholderText, muted);
  pal.setColor(QPalette::Button, t.color("button.background"));
  pal.setColor(QPalette::ButtonText, t.color("button.foreground"));
  pal.setColor(QPalette::BrightText, t.color("danger.background"));
  pal.setColor(QPalette::Highlight, t.color("selection.background"));
  pal.setColor(QPalette::HighlightedText, fg);
  pal.setColor(QPalette::Link, t.color("link"));
  pal.setColor(QPalette::LinkVisited, t.color("link.active"));
  pal.setColor(QPalette::ToolTipBase, t.color("popover.background"));
  pal.setColor(QPalette::ToolTipText, t.color("popover.foreground"));
  pal.setColor(QPalette::Mid, t.color("border"));
  pal.setColor(QPalette::Dark, t.color("input.border"));
  pal.setColor(QPalette::Light, t.color("button.hover.background"));
  // This must come after the calls above: setColor without a group writes the active, inactive and
  // disabled groups together, and would replace the muted text colour set here for disabled
  // widgets.
  for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
    pal.setColor(QPalette::Disabled, role, muted);
  }
  return pal;
}

}  // namespace

// The map's transparent comparator lets find() take the string_view directly, without building a
// std::string for each lookup.
QColor WidgetTheme::color(std::string_view slot) const {
  auto it = colors.find(slot);
  return it == colors.end() ? QColor(Qt::transparent) : it->second;
}

// Also fills slots that set_slots leaves alone, such as "overlay", "title_bar.background",
// "input.background" and "switch.thumb.background". Those look the same under every palette of one
// mode, so a palette that needs its own value there needs a line in set_slots.
WidgetTheme default_theme(bool dark) {
  // Neutral greys with a blue accent; theme::apply overrides the slots it names.
  WidgetTheme t;
  t.dark = dark;
  auto set = [&](std::initializer_list<const char*> names, QColor c) {
    for (const char* n : names) t.colors[n] = c;
  };
  const QColor bg = dark ? QColor(0x18, 0x18, 0x1b) : QColor(0xff, 0xff, 0xff);
  const QColor fg = dark ? QColor(0xfa, 0xfa, 0xfa) : QColor(0x09, 0x09, 0x0b);
  const QColor muted = dark ? QColor(0x27, 0x27, 0x2a) : QColor(0xf4, 0xf4, 0xf5);
  const QColor border = dark ? QColor(0x3f, 0x3f, 0x46) : QColor(0xe4, 0xe4, 0xe7);
  const QColor accent = QColor(0x3b, 0x82, 0xf6);
  set({"background", "scrollbar.background", "list.background", "popover.background",
       "title_bar.background", "tab.background", "input.background"},
      bg);
  set({"foreground", "popover.foreground", "button.foreground", "button.secondary.foreground",
       "secondary.foreground", "list.foreground"},
      fg);
  set({"muted.background", "button.background", "button.secondary.background", "secondary.background",
       "list.hover.background"},
      muted);
  set({"muted.foreground", "placeholder.foreground"},
      dark ? QColor(0xa1, 0xa1, 0xaa) : QColor(0x71, 0x71, 0x7a));
  set({"border", "input.border", "switch.background", "scrollbar.thumb.background"}, border);
  set({"button.active.background", "button.hover.background", "button.secondary.active.background",
       "button.secondary.hover.background", "secondary.active.background", "secondary.hover.background"},
      dark ? QColor(0x3f, 0x3f, 0x46) : QColor(0xe4, 0xe4, 0xe7));
  set({"accent.foreground", "caret", "link", "list.active.border", "primary.background",
       "progress.bar.background", "ring", "scrollbar.thumb.hover.background", "button.primary.background"},
      accent);
  set({"button.primary.active.background", "link.active", "primary.active.background"},
      QColor(0x25, 0x63, 0xeb));
  set({"button.primary.hover.background", "link.hover", "primary.hover.background"}, QColor(0x60, 0xa5, 0xfa));
  set({"accent.background", "list.active.background", "selection.background"},
      dark ? QColor(0x1e, 0x3a, 0x8a) : QColor(0xdb, 0xea, 0xfe));
  set({"button.primary.foreground", "primary.foreground", "switch.thumb.background"}, QColor(Qt::white));
  set({"success.background"}, QColor(0x22, 0xc5, 0x5e));
  set({"warning.background"}, QColor(0xea, 0xb3, 0x08));
  set({"danger.background"}, QColor(0xef, 0x44, 0x44));
  set({"overlay"}, dark ? QColor(0, 0, 0, 140) : QColor(0, 0, 0, 90));
  return t;
}

const WidgetTheme& widget_theme() { return mutable_theme(); }

void apply(std::string_view id) {
  // Must precede current(), which reads the index back. Relaxed order is enough because a reader
  // takes nothing but the index from this store, and PALETTES is constant.
  CURRENT.store(index_of(id), std::memory_order_relaxed);
  const Palette& p = current();

  // Starts from fresh defaults rather than from the installed theme, so no colour of the previous
  // palette can linger. Going from dark to light, for example, takes "overlay" from alpha 140 back
  // to 90.
  WidgetTheme t = default_theme(p.dark);
  set_slots(t, p);
  t.font_size = 14;
  t.radius = 7;
  t.radius_lg = 10;
  t.shadow = true;
  // Linux does not hide scroll bars by itself, so they always show.
  t.scrollbar_mode = ScrollbarMode::always;
  mutable_theme() = std::move(t);

  // Without a widget application there is nothing to push into, but the theme and CURRENT are
  // already updated by now, so reading colours still works.
  if (qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr) return;
  const WidgetTheme& w = widget_theme();
  // The style is set before the palette because a change of style can reset the application's
  // palette, which would undo setPalette below.
  if (QApplication::style()->name().compare("fusion", Qt::CaseInsensitive) != 0) {
    QApplication::setStyle(QStyleFactory::create("Fusion"));
  }
  QFont font = QApplication::font();
  // Pixel sizes are whole numbers in QFont, so a fractional font_size is cut down: 14.5 would give
  // 14.
  font.setPixelSize(int(w.font_size));
  QApplication::setFont(font);
  QApplication::setPalette(qt_palette(w));
  qApp->setStyleSheet(stock_style_sheet(w));
}

// Reads the palette itself rather than the theme, since backdrop_top has no slot there.
QLinearGradient backdrop() {
  const Palette& p = current();
  QLinearGradient g(0, 0, 0, 1);
  // Makes the 0 to 1 coordinates relative to the painted shape. In the default mode they would be
  // pixels, and everything below the first pixel row would be the plain end colour.
  g.setCoordinateMode(QGradient::ObjectMode);
  g.setColorAt(0, rgb(p.backdrop_top));
  g.setColorAt(1, rgb(p.background));
  return g;
}

QString stock_style_sheet(const WidgetTheme& t) {
  // HexArgb writes #AARRGGBB and so keeps the alpha: a missing slot becomes #00000000 and stays
  // invisible, where a plain #RRGGBB name would turn it into black.
  auto c = [&](std::string_view slot) { return t.color(slot).name(QColor::HexArgb); };
  const QString r = QString::number(t.radius);
  // The first arg() call fills %1 to %9 and the second fills %10 to %12, so the arguments must
  // stay in the order of the numbers. A number used twice gets the same value in both places: %4
  // is the radius of line edits and menu items, and %9 is the background of menus and tooltips.
  return QString(
             "QLineEdit{background:%1;color:%2;border:1px solid %3;border-radius:%4px;padding:5px 8px;"
             "selection-background-color:%5;}"
             "QLineEdit:focus{border-color:%6;}"
             "QScrollBar:vertical{background:transparent;width:10px;margin:0;}"
             "QScrollBar:horizontal{background:transparent;height:10px;margin:0;}"
             "QScrollBar::handle{background:%7;border-radius:4px;min-height:24px;min-width:24px;margin:2px;}"
             "QScrollBar::handle:hover{background:%8;}"
             "QScrollBar::add-line,QScrollBar::sub-line{width:0;height:0;}"
             "QScrollBar::add-page,QScrollBar::sub-page{background:none;}"
             "QMenu{background:%9;color:%10;border:1px solid %11;padding:4px;}"
             "QMenu::item{padding:5px 18px;border-radius:%4px;}"
             "QMenu::item:selected{background:%12;}"
             "QToolTip{background:%9;color:%10;border:1px solid %11;padding:4px;}")
      .arg(c("background"), c("foreground"), c("input.border"), r, c("selection.background"),
           c("ring"), c("scrollbar.thumb.background"), c("scrollbar.thumb.hover.background"),
           c("popover.background"))
      .arg(c("popover.foreground"), c("border"), c("list.hover.background"));
}

}  // namespace korvane::theme
