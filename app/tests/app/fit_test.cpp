// Every screen at the smallest and the default window size, filled with long
// names: nothing a user needs is cut off or out of reach. A text that does
// not wrap fits its box or ends in "…"; a wrapping text gets the height of
// all its lines; every widget lies inside its parent (inside a scroll area:
// inside the scrolled content, and the content is reachable).

#include <QAbstractScrollArea>
#include <QFontMetricsF>
#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextLayout>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "harness.h"
#include "korv/outgoing/oauth.hpp"
#include "ui/widgets/elided_label.h"
#include "ui/widgets/text_label.h"

namespace korvane::test {
namespace {

using app::Page;

const std::string kLongName =
    "Brennock Research Cloud for the Applied Language Models Group of the Northern Regional Office";
// 225 characters, words and all.
const std::string kHugeName = [] {
    // Each round adds 24 characters. Nine rounds give 216, still under 225, so a tenth makes 240
    // and the resize cuts back to 225. The cut falls after "Very Long", which leaves no space at
    // the end.
    std::string name;
    while (name.size() < 225) name += "Very Long Provider Name ";
    name.resize(225);
    return name;
}();
const std::string kLongRoute = "Qwen 2.5 Coder 32b Instruct";
// A model id of about a hundred characters without a place to break.
const std::string kLongModel =
    "qwen2.5_coder_32b_instruct_preview_0905_with_a_very_long_unbroken_suffix_" + std::string(27, 'x');

// Takes the provider by value and hands the changed copy back, so a model list can be attached
// within a single expression.
korv::Provider with_models(korv::Provider p, std::vector<std::string> models) {
    p.models = std::move(models);
    return p;
}

// The screens below reach these entries by id: "huge01" in the remove dialog, "long01" in the
// provider form and a picker, "openr1" in the other picker, "rlong1" for a stored result and
// "rlong2" in the route form. An id changed here has to be changed there too.
ConfigBuilder long_config() {
    korv::Route chips = route("rlong1", kLongRoute, "openr1", "qwen/qwen-2.5-coder-32b-instruct", korv::Tier::sonnet);
    // Three options are set on this route and only one on `second` below, so the two rows leave
    // different room for names of similar length.
    chips.long_context = true;
    chips.thinking = false;
    chips.max_output = 64000;
    // A name a little too long for what is left beside its one chip and
    // the buttons.
    korv::Route second = route("rlong4", kLongRoute + " Turbo (free tier, 128k)", "openr1", "qwen/qwen3-coder:free", korv::Tier::sonnet);
    second.thinking = false;
    korv::Provider openrouter = with_models(provider("openr1", "OpenRouter", "https://openrouter.ai/api/v1",
                                                     korv::Kind::open_ai, korv::Auth::bearer),
                                            {"anthropic/claude-sonnet-4.5", "qwen/qwen-2.5-coder-32b-instruct",
                                             "qwen/qwen3-coder:free", kLongModel, "z-ai/glm-4.6"});
    // The model marked off is the one that route rlong1 points to, so the list holds marked and
    // unmarked models, and a route whose model is off.
    openrouter.model_info["qwen/qwen-2.5-coder-32b-instruct"].off = true;
    return ConfigBuilder()
        .provider(openrouter)
        .provider(provider("long01", kLongName, "https://api.cerebras.ai/v1"))
        .provider(provider("huge01", kHugeName, "https://api.cohere.com/compatibility/v1", korv::Kind::open_ai, korv::Auth::bearer))
        .provider(provider("gemini", "Google Gemini", "https://generativelanguage.googleapis.com/v1beta/openai",
                           korv::Kind::open_ai, korv::Auth::bearer))
        .provider(provider("dseek1", "DeepSeek", "https://api.deepseek.com/anthropic"))
        .provider(provider("groq01", "Groq", "https://api.groq.com/openai/v1", korv::Kind::open_ai, korv::Auth::bearer))
        .provider(provider("mistr1", "Mistral", "https://api.mistral.ai/v1", korv::Kind::open_ai, korv::Auth::bearer))
        .provider(provider("fire01", "Fireworks AI", "https://api.fireworks.ai/inference/v1", korv::Kind::open_ai,
                           korv::Auth::bearer))
        .route(chips)
        .route(route("rlong2", kLongName, "long01", kLongModel, korv::Tier::opus))
        .route(route("rlong3", "Fast", "huge01", "fast-1", korv::Tier::haiku))
        .route(second)
        .token("kv-01" + std::string(40, 'a') + "cd12");
}

// Only the status and the error differ between entries; all else is fixed and long, with counts of
// five to seven digits so that the number columns are filled as well. The activity screen records
// one entry with 200 and no error and one with 502 and a long error.
korv::LogEntry long_entry(std::uint16_t status, std::optional<std::string> error) {
    korv::LogEntry e;
    e.at = 1'700'000'000;
    e.requested_model = kLongModel;
    e.route_label = kLongName;
    e.provider_name = kHugeName;
    e.upstream_model = kLongModel;
    e.status = status;
    e.elapsed_ms = 123456;
    e.input_tokens = 1234567;
    e.output_tokens = 76543;
    e.streamed = true;
    e.retry_note = "key 2 of 2 after 429";
    e.error = std::move(error);
    return e;
}

// ---- What counts as cut off

QString path_of(const QWidget* w) {
    // Walks up from the widget and prepends each name, so the outermost parent comes first. The
    // window itself is left out, and a widget without an object name appears by its class: a label
    // "title" in an unnamed QWidget gives "QWidget/title".
    QStringList names;
    for (const QWidget* at = w; at && !at->isWindow(); at = at->parentWidget()) {
        names.prepend(at->objectName().isEmpty() ? QString(at->metaObject()->className()) : at->objectName());
    }
    return names.join('/');
}

// The scroll area whose scrolled content `w` is, if any.
const QAbstractScrollArea* scrolled_by(const QWidget* w) {
    // In a scroll area the content's parent is the viewport, and the viewport's parent is the
    // area. Null means that `w` is not scrolled content, and the caller then checks it as an
    // ordinary child.
    const QWidget* viewport = w->parentWidget();
    if (!viewport) return nullptr;
    auto* area = qobject_cast<const QAbstractScrollArea*>(viewport->parentWidget());
    // Being a grandchild of the area is not enough: the scroll bars sit in containers that are
    // children of the area too. Only what lies in the viewport counts as content.
    return area && area->viewport() == viewport ? area : nullptr;
}

// The height a wrapping text needs at `width` when it may break inside a
// word only where a word alone is too wide (what a label can draw at best).
double wrapped_width(const QString& text, const QFont& font, double width) {
    QTextLayout layout(text, font);
    QTextOption option;
    // WordWrap breaks between words only, so a word wider than the line sticks out and raises the
    // result. With a width of 100, a text holding one word of 130 px returns 130, while a text of
    // short words returns at most 100.
    option.setWrapMode(QTextOption::WordWrap);
    layout.setTextOption(option);
    layout.beginLayout();
    double widest = 0;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        // The width has to be set before the line is measured and before the next one is created,
        // because it decides where this line ends and the next begins.
        line.setLineWidth(width);
        widest = std::max(widest, line.naturalTextWidth());
    }
    layout.endLayout();
    return widest;
}

void check_label(const QLabel* label, QStringList& faults) {
    // An empty label has nothing to cut. For rich text, text() returns the markup, so measuring it
    // as plain characters would give a width that is never drawn.
    if (label->text().isEmpty() || label->textFormat() == Qt::RichText) return;
    // What is left for the text: the contents rectangle less the label's own margin on all four
    // sides.
    const QRect box = label->contentsRect().marginsRemoved(QMargins(label->margin(), label->margin(),
                                                                    label->margin(), label->margin()));
    const QFontMetricsF fm(label->font());
    if (label->wordWrap()) {
        // The kit's wrapping text breaks a word too long for its line.
        auto* kit = qobject_cast<const ui::TextLabel*>(label);
        // For the kit's label the width is set to 0 so that the check below passes, and only its
        // height is judged. A plain QLabel has to fit its widest word.
        const double widest = kit ? 0 : wrapped_width(label->text(), label->font(), box.width());
        if (widest > box.width() + 0.01) {
            faults << QString("%1: a word of \"%2\" is %3 px in a %4 px box")
                          .arg(path_of(label), label->text().left(60))
                          .arg(widest)
                          .arg(box.width());
        }
        // heightForWidth takes the full width of the label and answers with a full height, margins
        // included, so it is compared with the label's height and not with that of `box`. A text
        // that needs 54 px in a label 36 px high is a fault.
        const int need = label->heightForWidth(label->width());
        if (need > label->height()) {
            faults << QString("%1: \"%2\" needs %3 px of height, has %4")
                          .arg(path_of(label), label->text().left(60))
                          .arg(need)
                          .arg(label->height());
        }
        return;
    }
    // Without wrapping, only the line breaks in the text split it, so the widest of these lines
    // has to fit. Lines of 80 and 140 px in a 120 px box are reported as 140 px; the 0.01 absorbs
    // rounding.
    double widest = 0;
    for (const QString& line : label->text().split('\n')) widest = std::max(widest, fm.horizontalAdvance(line));
    if (widest > box.width() + 0.01) {
        faults << QString("%1: \"%2\" is %3 px wide in a %4 px box, neither wrapped nor elided")
                      .arg(path_of(label), label->text().left(60))
                      .arg(widest)
                      .arg(box.width());
    }
    // One pixel of slack is allowed after rounding up. A font height of 16.4 becomes 17, which
    // passes in a box of 16 px and fails in one of 15.
    if (std::ceil(fm.height()) > box.height() + 1) {
        faults << QString("%1: \"%2\" is %3 px high in a %4 px box")
                      .arg(path_of(label), label->text().left(60))
                      .arg(fm.height())
                      .arg(box.height());
    }
}

// Eliding in a narrow place is what this label is for, so a shortened text alone is no fault. With
// a size hint of 180 px, a cut text is accepted at a width of 120 and reported at 180 or more.
void check_elided(const ui::ElidedLabel* label, QStringList& faults) {
    // Given the width it asked for, the whole text shows.
    if (label->width() >= label->sizeHint().width() && label->shown_text() != label->text()) {
        faults << QString("%1: \"%2\" is cut to \"%3\" in the width it asked for (%4 px)")
                      .arg(path_of(label), label->text().left(60), label->shown_text().left(60))
                      .arg(label->width());
    }
}

void check_inside(const QWidget* w, QStringList& faults) {
    const QWidget* parent = w->parentWidget();
    // A window has no parent box it must stay within, even when it has a parent widget.
    if (!parent || w->isWindow()) return;
    if (const QAbstractScrollArea* area = scrolled_by(w)) {
        // The content scrolls: it may be larger than the viewport as long as
        // the scroll bars reach all of it.
        const QSize view = area->viewport()->size();
        // Negative when the content is smaller than the viewport. The reach is then at least as
        // large, so no fault is added.
        const int beyond_x = w->width() - view.width();
        const int beyond_y = w->height() - view.height();
        // A bar whose policy is AlwaysOff can't be used, so whatever lies beyond the viewport
        // counts as lost. Content 1000 px wide in an 860 px viewport has 140 px beyond: fine with
        // a bar maximum of 140, a fault of 140 px with the bar off.
        const auto reach = [](Qt::ScrollBarPolicy policy, const QScrollBar* bar) {
            return policy == Qt::ScrollBarAlwaysOff ? 0 : bar->maximum();
        };
        const int reach_x = reach(area->horizontalScrollBarPolicy(), area->horizontalScrollBar());
        const int reach_y = reach(area->verticalScrollBarPolicy(), area->verticalScrollBar());
        if (beyond_x > reach_x) {
            faults << QString("%1: %2 px of the content are out of horizontal reach (%3x%4 in %5x%6)")
                          .arg(path_of(w))
                          .arg(beyond_x - reach_x)
                          .arg(w->width())
                          .arg(w->height())
                          .arg(view.width())
                          .arg(view.height());
        }
        if (beyond_y > reach_y) {
            faults << QString("%1: %2 px of the content are out of vertical reach")
                          .arg(path_of(w))
                          .arg(beyond_y - reach_y);
        }
        // Scrolling moves the content to negative positions within the viewport, so the test
        // against the parent's edges below must not be applied to it.
        return;
    }
    const QRect g = w->geometry();
    // The far edges are computed as left + width because QRect::right() is one less. A widget at
    // 700 with a width of 180 just fits a parent of 880.
    if (g.left() < 0 || g.top() < 0 || g.left() + g.width() > parent->width() ||
        g.top() + g.height() > parent->height()) {
        faults << QString("%1: (%2,%3 %4x%5) lies outside its parent (%6x%7)")
                      .arg(path_of(w))
                      .arg(g.left())
                      .arg(g.top())
                      .arg(g.width())
                      .arg(g.height())
                      .arg(parent->width())
                      .arg(parent->height());
    }
}

// Goes through the descendants at every depth and gathers the faults instead of stopping at the
// first, so one run reports everything wrong with a screen. Widgets hidden within the window are
// skipped, as their geometry may never have been laid out.
QStringList cut_off(const QWidget* window) {
    QStringList faults;
    for (const QWidget* w : window->findChildren<QWidget*>()) {
        if (!w->isVisibleTo(window)) continue;
        check_inside(w, faults);
        if (auto* label = qobject_cast<const QLabel*>(w)) check_label(label, faults);
        if (auto* elided = qobject_cast<const ui::ElidedLabel*>(w)) check_elided(elided, faults);
    }
    return faults;
}

// ---- The screens

struct Screen {
    const char* name;
    // Brings a fresh harness to the screen. The steps inside are ordered: a click needs its widget
    // to exist, so the page that holds it is opened and, after a direct call to the app, settled
    // first.
    std::function<void(AppHarness&)> show;
};

const Screen kScreens[] = {
    {"gateway running",
     [](AppHarness& h) {
         // The gateway is started first, so the page opens with it already running.
         h.app().start_server();
         h.click("nav-gateway");
     }},
    {"gateway stopped, token shown",
     [](AppHarness& h) {
         h.click("nav-gateway");
         h.click("token-show");
     }},
    {"providers", [](AppHarness& h) { h.click("nav-providers"); }},
    {"remove dialog",
     [](AppHarness& h) {
         h.click("nav-providers");
         h.click("p-rm-huge01");
     }},
    {"toasts",
     [](AppHarness& h) {
         // The path contains the unbroken model id, so this toast must cope with a text that has
         // few places to wrap. The second toast is shown along with it.
         h.app().toast("Couldn't save settings: /home/someone/.local/share/" + kLongModel + "/config.json");
         h.app().toast(QString("Port 8787 is already in use by another program. Pick another port."));
     }},
    {"gallery", [](AppHarness& h) { h.app().open_gallery(); }},
    {"edit provider", [](AppHarness& h) { h.app().open_provider_form("long01"); }},
    {"add provider",
     [](AppHarness& h) {
         h.app().open_gallery();
         h.settle();
         h.app().apply_preset(57);
         h.settle();
         h.type("name-input", QString::fromStdString(kLongName));
         // The title follows the name at the next redraw.
         h.app().notify();
     }},
    {"account form",
     [](AppHarness& h) {
         korv::oauth::Tokens account;
         account.access_token = "fit-only";
         account.account_id = "acct-" + kLongModel;
         account.email = "someone.with.a.rather.long.address@" + std::string(60, 'x') + ".example.com";
         account.plan = "team";
         (void)korv::oauth::save_all("chatg1", {account});
         // The order counts: the account is saved under "chatg1", a provider with the same id
         // joins the configuration, and the labels are loaded from that provider list. Only then
         // is the form opened, with its labels in place.
         h.app().edit([](korv::Config& c) {
             korv::Provider p = provider("chatg1", kLongName + " ChatGPT", "https://chatgpt.com/backend-api/codex",
                                         korv::Kind::responses, korv::Auth::none);
             p.oauth = korv::OAuth::chat_gpt;
             c.providers.push_back(p);
         });
         h.app().form.account_labels = app::KorvApp::load_accounts(h.app().config()->providers);
         h.app().open_provider_form("chatg1");
     }},
    {"models",
     [](AppHarness& h) {
         // A failed result stored under the route's id gives the models page a long error to
         // place. It is written straight into the state, before the click that draws the page.
         h.app().bg.results["rlong1"] = {false, "OpenRouter said 404: " + kLongModel + " is not a model here."};
         h.click("nav-models");
     }},
    {"add route", [](AppHarness& h) { h.app().open_route_form(std::nullopt); }},
    {"edit route",
     [](AppHarness& h) {
         h.app().open_route_form("rlong2");
         h.settle();
         h.click("r-advanced");
     }},
    {"picker of OpenRouter",
     [](AppHarness& h) {
         h.app().open_picker("openr1");
         // The jobs queued by opening the picker are discarded unfinished, so no result changes
         // the page while it is measured.
         h.jobs().drop_all();
     }},
    {"picker of a long name",
     [](AppHarness& h) {
         h.app().open_picker("long01");
         h.jobs().drop_all();
     }},
    {"apps",
     [](AppHarness& h) {
         h.click("nav-claude");
         // Opening Apps queues a scan. Finishing it puts the installations found in the fixture's
         // home, among them the copy with the long name, on the page.
         h.jobs().finish_all("scan");
     }},
    {"activity",
     [](AppHarness& h) {
         h.app().gateway.shared->record(long_entry(200, std::nullopt));
         h.app().gateway.shared->record(long_entry(502, "Couldn't reach " + kLongModel + ": Timeout was reached"));
         // Entries go straight into the gateway's shared log. The tick lets the app take note of
         // them before the page is opened.
         h.tick();
         h.click("nav-activity");
     }},
};

const QSize kSizes[] = {{880, 560}, {1100, 740}};

TEST(Fit, NothingIsCutOffOnAnyScreen) {
    for (const Screen& screen : kScreens) {
        for (const QSize size : kSizes) {
            SCOPED_TRACE(QString("%1 at %2 x %3").arg(screen.name).arg(size.width()).arg(size.height()).toStdString());
            // A new harness for each pair of screen and size, 16 screens by 2 sizes, keeps toasts,
            // dialogs and edits of one run out of the next.
            AppHarness h({.config = long_config(), .home = HomeFixture::main_claude().with_copy("cp01", kLongName)});
            h.window()->resize(size);
            h.settle();
            screen.show(h);
            // Scroll areas show or hide their bars in a queued call.
            for (int round = 0; round < 3; ++round) h.settle();
            // If the window's minimum size were larger than the size asked for, the resize would
            // be held back and the check would measure the wrong case, so this stops the test.
            ASSERT_EQ(h.window()->size(), size);
            const QStringList faults = cut_off(h.window());
            EXPECT_TRUE(faults.isEmpty()) << faults.join("\n").toStdString();
        }
    }
}

}  // namespace
}  // namespace korvane::test
