// The Providers screen: the card rules, the cards, removing a provider and
// switching the key tried first.
#include "screens/providers/providers.h"

#include <QBoxLayout>
#include <QFrame>
#include <QLabel>
#include <QPainter>

#include <algorithm>

#include "ui/controls.h"
#include "window/grid.h"
#include "window/korv_app.h"
#include "ui/logos.h"
#include "screens/providers/tiles.h"
#include "korv/config/keys.hpp"
#include "korv/outgoing/oauth.hpp"
#include "ui/kit.h"
#include "ui/widgets/wrap_row_layout.h"
#include "ui/units.h"

namespace korvane::app {

// Picks its source by provider type: an account provider is described from `labels` and its keys
// are ignored, while any other provider is described from `keys` and its labels are ignored. It
// touches no window or gateway, so the caller passes in everything it needs.
CardKeys card_keys(const korv::Provider& provider, const std::vector<std::string>& keys,
                   const std::vector<std::string>& labels, std::uint64_t key_start) {
    CardKeys c;
    bool account = provider.oauth.has_value();
    c.n = account ? labels.size() : keys.size();
    // The start may be equal to or larger than the count, so it is wrapped. With 3 keys, a start
    // of 7 gives idx 1 and next 2, and a start of 5 gives idx 2 and next 0. The zero test must
    // stay, because a modulo by an empty list's count is undefined.
    c.idx = c.n == 0 ? 0 : static_cast<std::size_t>(key_start % c.n);
    c.next = c.n == 0 ? 0 : (c.idx + 1) % c.n;

    if (account) {
        if (labels.empty()) {
            c.status = QStringLiteral("Not signed in");
            c.warning = QStringLiteral("Sign in");
        } else if (labels.size() == 1) {
            c.status = QStringLiteral("Signed in as %1").arg(qs(labels[0]));
        } else {
            // One pass over the pattern, so a "%2" inside a label stays as typed.
            c.status = QStringLiteral("%1 · %2/%3")
                           .arg(qs(labels[c.idx]), QString::number(c.idx + 1), QString::number(c.n));
        }
    } else {
        // Tested before the key list, so a provider that needs no key says so even if keys are
        // held for it.
        if (provider.auth == korv::Auth::none)
            c.status = QStringLiteral("No key needed");
        else if (keys.empty())
            c.status = QStringLiteral("Key missing");
        else if (keys.size() == 1)
            c.status = QStringLiteral("Key %1").arg(qs(korv::keys::mask(keys[0])));
        else
            c.status =
                QStringLiteral("Key %1/%2 · %3")
                    .arg(QString::number(c.idx + 1), QString::number(c.n), qs(korv::keys::mask(keys[c.idx])));
        // Needs both conditions: an empty key list is normal for a provider without authentication
        // and must not raise the chip.
        if (provider.auth != korv::Auth::none && keys.empty()) c.warning = QStringLiteral("No key");
    }
    // A single key or account gets no chip, since the status line already describes it.
    if (c.n > 1)
        c.count = QStringLiteral("%1 %2").arg(QString::number(c.n),
                                              account ? QStringLiteral("accounts") : QStringLiteral("keys"));
    return c;
}

QString format_chip(const korv::Provider& provider) {
    // Comes before the switch, so an account provider's wire format is never shown on the chip.
    if (provider.oauth) return QStringLiteral("OAuth");
    switch (provider.kind) {
        case korv::Kind::anthropic: return QStringLiteral("Anthropic format");
        case korv::Kind::open_ai: return QStringLiteral("OpenAI format");
        case korv::Kind::responses: return QStringLiteral("Responses format");
    }
    // Reached only by a value outside the listed kinds. With no default case in the switch,
    // compilers that check enum switches can point out a kind added later.
    return {};
}

// Only exactly one model drops the "s": 1 gives "1 model", while 0 gives "0 models". The arg()
// calls can be chained because none of the inserted texts contains a "%" marker that a later call
// would replace.
QString models_line(std::size_t models, std::size_t routes) {
    return QStringLiteral("%1 model%2 · used by %3")
        .arg(models)
        .arg(models == 1 ? QString() : QStringLiteral("s"))
        .arg(routes);
}

// The sentence about models is left out when no route uses the provider, so the dialog never
// announces the removal of 0 models.
QString remove_body(std::size_t routes) {
    if (routes > 0)
        return QStringLiteral(
                   "Its key is deleted from the Keychain, and the %1 model(s) using it are removed too.")
            .arg(routes);
    return QStringLiteral("Its key is deleted from the Keychain.");
}

// ---- Removing a provider and switching the key tried first

void KorvApp::remove_provider(const std::string& provider_id) {
    // Holding the shared pointer keeps this configuration alive while `p` points into it.
    std::shared_ptr<const korv::Config> snapshot = config();
    const korv::Provider* p = snapshot->provider(provider_id);
    // An id that is no longer in the configuration opens no dialog.
    if (!p) return;
    const auto routes = static_cast<std::size_t>(
        std::count_if(snapshot->routes.begin(), snapshot->routes.end(),
                      [&](const korv::Route& r) { return r.provider == provider_id; }));
    // Nothing is removed here; the work waits in the callback. The callback copies the id, because
    // the reference parameter and `p` may be gone by the time the user answers.
    confirm(DialogText{
        QStringLiteral("Remove %1?").arg(QString::fromStdString(p->name)),
        remove_body(routes),
        QStringLiteral("Remove"),
        QStringLiteral("Cancel"),
        [this, provider_id] { confirm_remove_provider(provider_id); },
    });
}

void KorvApp::confirm_remove_provider(const std::string& provider_id) {
    // The configuration goes first: when its save fails, the provider stays
    // and so must its keys and accounts, or it would be left unusable.
    if (!edit([&](korv::Config& c) { c.remove_provider(provider_id); })) return;
    // Keys and accounts are both cleared without asking which kind the provider was, as its
    // configuration entry no longer exists to tell.
    korv::keys::remove(provider_id);
    korv::oauth::remove(provider_id);
    // The running gateway holds its own key list, so clearing the stored keys is not enough; an
    // empty list replaces it.
    gateway.shared->set_keys(provider_id, {});
    form.account_labels.erase(provider_id);
    // Comes last, so whatever reacts to it finds the configuration, keys and labels already
    // cleared.
    notify();
}

// Serves API keys as well as accounts, with `index` counting from 0. The gateway gets the new
// start directly, and that is the value provider_card reads back; the configuration keeps the same
// index in `active`.
void KorvApp::use_account(const std::string& provider_id, std::uint64_t index) {
    gateway.shared->set_key_start(provider_id, index);
    edit([&](korv::Config& c) {
        // The provider is looked up again inside the edit, and an unknown id changes nothing.
        if (korv::Provider* p = c.provider(provider_id)) p->active = index;
    });
}

// ---- The screen

namespace {

// A row whose top edge is a 1 px line in a palette slot.
class RuledRow final : public QWidget {
protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setPen(QPen(slot_color("border"), 1));
        // A 1 px pen is centred on its path, so y = 0.5 covers exactly the first pixel row; at y =
        // 0 it would straddle the widget's top edge.
        p.drawLine(QPointF(0, 0.5), QPointF(width(), 0.5));
    }
};

// The click handler keeps a reference to `app`, which must therefore outlive the card.
QWidget* add_card(KorvApp& app) {
    QWidget* card = click_tile("add-provider-card",
                               TileLook{.radius = 12,
                                        .fill = "inset",
                                        .hover_fill = "hover",
                                        .border = "border",
                                        .pressed_opacity = 0.75},
                               [&app] { app.open_gallery(); });
    card->setMinimumHeight(190);
    card->setMinimumWidth(0);
    // With the width hint ignored and a minimum width of 0, the grid column alone sets the card's
    // width, so long content can't make one column wider than the others.
    card->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    auto* column = new QVBoxLayout(card);
    column->setSpacing(ui::px(ui::rem(0.5)));
    // This stretch and the equal one at the end centre the content vertically, whatever height the
    // grid row takes.
    column->addStretch(1);
    column->addWidget(ui::icon_tile("plus", 36), 0, Qt::AlignHCenter);
    column->addWidget(text_label("Add provider", 0.875 * 14, 600, "text"), 0, Qt::AlignHCenter);
    column->addWidget(ui::muted("Paste an API key"), 0, Qt::AlignHCenter);
    column->addStretch(1);
    return card;
}

}  // namespace

// Builds the card from the state at the time of the call and keeps no link to `p` or `snapshot`.
// Its button handlers therefore copy the id, since they run long after both references may have
// ended. The id also ends each object name, which keeps names distinct between cards.
QWidget* KorvApp::provider_card(const korv::Provider& p, const korv::Config& snapshot) {
    const QString id = QString::fromStdString(p.id);
    const QString name = QString::fromStdString(p.name);
    // Stands in when no labels are held for the provider, so a reference can be passed without
    // copying; an account provider then reads as "Not signed in".
    static const std::vector<std::string> no_labels;
    auto labels = form.account_labels.find(p.id);
    const CardKeys keys = card_keys(p, gateway.shared->keys_for(p.id),
                                    labels == form.account_labels.end() ? no_labels : labels->second,
                                    gateway.shared->key_start(p.id));
    const auto routes =
        static_cast<std::size_t>(std::count_if(snapshot.routes.begin(), snapshot.routes.end(),
                                               [&](const korv::Route& r) { return r.provider == p.id; }));
    // One string serves both lookups below, the last result and the busy test, so the error text
    // and the button label follow the same job.
    const std::string job = "models:" + p.id;

    auto* card = ui::card();
    card->setObjectName("p-card-" + id);
    card->setMinimumWidth(0);
    card->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    if (auto* box = qobject_cast<QBoxLayout*>(card->layout())) box->setSpacing(ui::px(ui::rem(0.75)));
    // The card must come with a layout, as `rows` is used unchecked from here on.
    QLayout* rows = card->layout();

    // Logo, name and host.
    auto* head = new QWidget;
    auto* head_row = new QHBoxLayout(head);
    head_row->setContentsMargins(0, 0, 0, 0);
    head_row->setSpacing(ui::px(ui::rem(0.75)));
    head_row->addWidget(provider_logo(40, logo_for(p.name, p.base_url, p.oauth), p.name, "p-logo-" + id));
    QVBoxLayout* word_column = shrinking_column(0);
    word_column->addWidget(elided_text(name, 14, 600, "text", "p-name-" + id));
    word_column->addWidget(elided_text(QString::fromStdString(host_of(p.base_url)), 0.75 * 14, 400,
                                       "text_muted", "p-host-" + id));
    // The stretch gives the words all the width the logo leaves, and the name and host are elided
    // to fit it.
    head_row->addWidget(word_column->parentWidget(), 1);
    rows->addWidget(head);

    // Chips: format, what is missing, how many keys or accounts.
    auto* chips = new QWidget;
    auto* chip_row = new QHBoxLayout(chips);
    chip_row->setContentsMargins(0, 0, 0, 0);
    chip_row->setSpacing(ui::px(ui::rem(0.25)));
    QWidget* format = ui::chip(p.oauth ? std::optional<QString>("key-round") : std::nullopt, format_chip(p),
                               slot_color("accent"));
    format->setObjectName("p-chip-format-" + id);
    chip_row->addWidget(format);
    if (!keys.warning.isEmpty()) {
        QWidget* warning = ui::chip(QString("triangle-alert"), keys.warning, slot_color("warning"));
        warning->setObjectName("p-chip-warn-" + id);
        chip_row->addWidget(warning);
    }
    if (!keys.count.isEmpty()) {
        QWidget* count = ui::chip(QString("zap"), keys.count, slot_color("success"));
        count->setObjectName("p-chip-count-" + id);
        chip_row->addWidget(count);
    }
    chip_row->addStretch(1);
    rows->addWidget(chips);

    // Status: the key or account tried first, then the model count.
    auto* status = new QWidget;
    auto* status_column = new QVBoxLayout(status);
    status_column->setContentsMargins(0, 0, 0, 0);
    status_column->setSpacing(ui::px(ui::rem(0.25)));
    auto* status_line = new QHBoxLayout;
    status_line->setSpacing(ui::px(ui::rem(0.5)));
    status_line->addWidget(elided_text(keys.status, 0.75 * 14, 400, "text_secondary", "p-status-" + id), 1);
    // `next` is fixed when the card is built. With 3 keys and idx 0 the button always asks for
    // index 1, so the card has to be rebuilt before another click can move on to 2.
    if (keys.n >= 2) {
        status_line->addWidget(
            ui::ghost_button("p-sw-" + id, QString("arrow-left-right"), "Switch", true,
                             [this, pid = p.id, next = keys.next] { use_account(pid, next); }));
    }
    status_column->addLayout(status_line);
    QLabel* usage = ui::muted(models_line(p.models.size(), routes));
    usage->setObjectName("p-usage-" + id);
    status_column->addWidget(usage);
    rows->addWidget(status);

    // The result's first member is the success flag and its second the message, so only a failed
    // job adds this line.
    if (auto result = bg.results.find(job); result != bg.results.end() && !result->second.first) {
        QLabel* error =
            text_label(QString::fromStdString(result->second.second), 0.75 * 14, 400, "danger", false);
        error->setObjectName("p-error-" + id);
        rows->addWidget(error);
    }

    // Edit, Models, and remove at the far end.
    auto* buttons = new RuledRow;
    auto* button_row = new QHBoxLayout(buttons);
    // The extra pixel leaves room for the line RuledRow paints along its top edge.
    button_row->setContentsMargins(0, ui::px(ui::rem(0.25)) + 1, 0, 0);
    button_row->setSpacing(ui::px(ui::rem(0.25)));
    button_row->addWidget(ui::ghost_button("p-edit-" + id, QString("pencil"), "Edit", true,
                                           [this, pid = p.id] { open_provider_form(pid); }));
    // A running job changes only the label; the click opens the picker either way.
    button_row->addWidget(ui::ghost_button("p-models-" + id, QString("list-checks"),
                                           is_busy(job) ? QString("Loading\u2026") : QString("Models"), true,
                                           [this, pid = p.id] { open_picker(pid); }));
    button_row->addStretch(1);
    button_row->addWidget(icon_button("p-rm-" + id, "trash", [this, pid = p.id] { remove_provider(pid); }));
    rows->addWidget(buttons);
    return card;
}

PageParts KorvApp::providers_page() {
    auto* header = new QWidget;
    auto* head = new ui::WrapRowLayout(ui::px(ui::rem(0.75)), ui::px(ui::rem(0.75)), header);
    head->set_line_alignment(Qt::AlignBottom);
    head->add_growing(page_title("Providers", "Where requests go. Keys are kept in your Mac's Keychain."));
    head->addWidget(ui::cta("add-provider", "plus", "Add Provider", true, false, [this] { open_gallery(); }));

    // One snapshot serves the whole page, so the cards and their route counts come from the same
    // configuration.
    const std::shared_ptr<const korv::Config> snapshot = config();
    std::vector<QWidget*> cards;
    for (const korv::Provider& p : snapshot->providers) cards.push_back(provider_card(p, *snapshot));
    // Added after the loop, so it follows the last provider and is the only card when none is
    // configured.
    cards.push_back(add_card(*this));

    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(ui::px(ui::rem(1.25)));
    column->addWidget(
        equal_grid("providers-grid", providers_columns(nav.viewport_width), ui::px(ui::rem(1)), cards));
    // Takes up the spare height, so the grid stays at the top of the page.
    column->addStretch(1);
    return {header, body};
}

}  // namespace korvane::app
