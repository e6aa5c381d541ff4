// The account form of ChatGPT and GitHub Copilot providers: the account
// list, sign-in (always the notice in this version) and saving.
#include <gtest/gtest.h>

#include "providers_fixture.h"
#include "screens/providers/provider_form.h"

namespace korvane::test {
namespace {

// Both account types show this same text, so one constant serves for ChatGPT and Copilot.
const QString kNotice =
    "Sign-in with an account isn't part of this version of Korvane. Use an API key provider.";

// The model list, the active index and the no_reasoning flag are not edited on the account form.
// They are filled in here so that a save test can show that saving carries them over.
HarnessOptions with_account_provider(korv::OAuth type, std::string name = "Work") {
    korv::Provider p = account_provider("ch4tgp", std::move(name), type);
    p.models = {"gpt-a", "gpt-b"};
    p.active = 1;
    p.model_info["gpt-a"].no_reasoning = true;
    HarnessOptions o;
    o.config = ConfigBuilder().provider(p);
    return o;
}

TEST(AccountForm, ListsAccountsWithLabelsAndNumbers) {
    AppHarness h(with_account_provider(korv::OAuth::chat_gpt));
    // The second account has no e-mail address, so its label falls back to the account id. The
    // first shows its address with the plan in capitals.
    store_accounts(h, "ch4tgp", {account("a@b.example", "acct-1", "plus"), account(std::nullopt, "acct-2")});
    h.click("nav-providers");
    h.click("p-edit-ch4tgp");

    EXPECT_EQ(
        heading(h),
        "Edit ChatGPT | Sign in with your ChatGPT account. Add more accounts to switch when one runs out.");
    EXPECT_TRUE(h.has("svc-ChatGPT"));
    EXPECT_EQ(logo_in(h.widget("svc-ChatGPT")), "openai");
    EXPECT_EQ(logo_in(h.widget("form-logo")), "openai");
    const QStringList first = h.texts("acct-0");
    EXPECT_TRUE(first.contains(QString::fromUtf8("a@b.example · PLUS")));
    // Widget ids count from 0 but the number shown to the user counts from 1, so acct-0 carries
    // "#1".
    EXPECT_TRUE(first.contains("#1"));
    const QStringList second = h.texts("acct-1");
    EXPECT_TRUE(second.contains("acct-2"));
    EXPECT_TRUE(second.contains("#2"));
    EXPECT_EQ(h.ids("rm-acct-"), (QStringList{"rm-acct-0", "rm-acct-1"}));
    EXPECT_TRUE(
        h.shows("When one account's quota runs out, Korvane moves to the next. Pick the one to start with on "
                "the Providers page."));
    // With at least one account the sign-in button has another id, "signin-more", and the plain
    // "signin" is gone. Removing the last account turns this round.
    EXPECT_TRUE(h.has("signin-more"));
    EXPECT_FALSE(h.has("signin"));
    EXPECT_TRUE(h.enabled("save-provider"));
    EXPECT_FALSE(h.has("copilot-note"));
    // The API-key rows are not part of this form.
    EXPECT_FALSE(h.has("add-key"));
    EXPECT_FALSE(h.has("p-advanced"));
}

// The form works on its own list of accounts. A removal changes that list alone, and the stored
// accounts are not touched before a save, which is what makes cancelling possible.
TEST(AccountForm, RemovingTheLastAccountAsksToSignInAndCancelKeepsItStored) {
    AppHarness h(with_account_provider(korv::OAuth::copilot));
    store_accounts(h, "ch4tgp", {account("me@x.example", "acct-1")});
    h.app().open_provider_form(std::string("ch4tgp"));
    h.settle();
    EXPECT_TRUE(h.has("copilot-note"));
    h.click("rm-acct-0");
    EXPECT_TRUE(h.ids("acct-").isEmpty());
    EXPECT_EQ(h.text("signin"), "Sign in with GitHub");
    EXPECT_FALSE(h.has("signin-more"));
    // A provider of this type is of no use without an account, so an empty list turns saving off.
    EXPECT_FALSE(h.enabled("save-provider"));
    EXPECT_TRUE(
        h.shows("Sign in more than one account to keep going when one runs out of quota. Tokens stay in the "
                "Keychain."));
    // A click on the disabled button must have no effect: the form stays open.
    h.click_disabled("save-provider");
    EXPECT_EQ(h.app().nav.page, app::Page::provider_form(std::string("ch4tgp")));

    h.click("cancel-provider");
    EXPECT_EQ(h.app().nav.page, app::Page::providers());
    // The account removed on the form is still stored, and the card reads its status from there.
    EXPECT_EQ(korv::oauth::load_all("ch4tgp").size(), 1u);
    EXPECT_EQ(h.text("p-status-ch4tgp"), "Signed in as me@x.example");
}

TEST(AccountForm, SignInShowsTheNoticeForBothTypesUntilTheFormOpensAgain) {
    for (korv::OAuth type : {korv::OAuth::chat_gpt, korv::OAuth::copilot}) {
        SCOPED_TRACE(static_cast<int>(type));
        AppHarness h(with_account_provider(type));
        h.app().open_provider_form(std::string("ch4tgp"));
        h.settle();
        EXPECT_EQ(h.text("signin"),
                  type == korv::OAuth::chat_gpt ? "Sign in with ChatGPT" : "Sign in with GitHub");
        EXPECT_FALSE(h.enabled("save-provider"));
        // The number of stored secrets is taken before the click, to show that an attempt to sign
        // in writes nothing.
        const auto items = h.secrets().size();
        h.click("signin");
        EXPECT_EQ(h.text("signin-error"), kNotice);
        // A second click must give the same notice again and not hide it or stack up another one.
        h.click("signin");
        EXPECT_EQ(h.text("signin-error"), kNotice);
        EXPECT_TRUE(h.has("signin"));
        EXPECT_EQ(h.secrets().size(), items);
        EXPECT_TRUE(h.toasts().isEmpty());
        EXPECT_TRUE(h.platform().urls().empty());

        h.click("nav-providers");
        // The failed state belongs to the form data in the app, not to the page, so leaving the
        // page does not clear it. Opening the form again starts it afresh.
        EXPECT_EQ(h.app().form.signin.kind, app::SignIn::Kind::Failed) << "navigating keeps it";
        h.click("p-edit-ch4tgp");
        EXPECT_FALSE(h.has("signin-error"));
    }
}

TEST(AccountForm, SavingWithABlankNameUsesTheServiceNameAndOpensThePicker) {
    struct Row {
        korv::OAuth type;
        std::string name;
        korv::Kind kind;
    };
    // The type decides the default name and the wire format: ChatGPT accounts use the responses
    // format, Copilot the OpenAI one.
    for (const Row& r : {Row{korv::OAuth::chat_gpt, "ChatGPT", korv::Kind::responses},
                         Row{korv::OAuth::copilot, "GitHub Copilot", korv::Kind::open_ai}}) {
        SCOPED_TRACE(r.name);
        AppHarness h(with_account_provider(r.type, "Old name"));
        store_accounts(h, "ch4tgp", {account("a@x.example", "acct-a"), account("b@x.example", "acct-b")});
        h.app().open_provider_form(std::string("ch4tgp"));
        h.settle();
        // A name of blanks counts as no name, so the service name must replace "Old name" instead
        // of the old one being kept.
        h.type("name-input", "   ");
        // One of two accounts is removed before saving, so the save has to rewrite the stored list
        // and not merely add to it.
        h.click("rm-acct-0");
        h.click("save-provider");

        const korv::Provider& p = h.app().config()->providers.at(0);
        EXPECT_EQ(p.name, r.name);
        EXPECT_EQ(p.kind, r.kind);
        EXPECT_EQ(p.auth, korv::Auth::none);
        EXPECT_EQ(p.oauth, r.type);
        EXPECT_EQ(p.base_url, app::account_endpoint(r.type));
        EXPECT_TRUE(p.headers.empty());
        // These three values come from the provider as it was before, since the form has no field
        // for them.
        EXPECT_EQ(p.models, (std::vector<std::string>{"gpt-a", "gpt-b"}));
        EXPECT_EQ(p.active, 1u);
        EXPECT_TRUE(p.model_info.at("gpt-a").no_reasoning);
        EXPECT_EQ(h.saved_config().providers.at(0), p);
        const auto stored = korv::oauth::load_all("ch4tgp");
        ASSERT_EQ(stored.size(), 1u);
        EXPECT_EQ(stored[0].account_id, "acct-b");
        // The labels shown for a provider are held apart from the stored accounts, so a save has
        // to renew them too.
        EXPECT_EQ(h.app().form.account_labels.at("ch4tgp"), std::vector<std::string>{"b@x.example"});
        EXPECT_EQ(h.app().nav.page, app::Page::picker("ch4tgp"));
    }
}

TEST(AccountForm, RefusedStoreOrEmptyListSavesNothing) {
    AppHarness h(with_account_provider(korv::OAuth::chat_gpt, "Work"));
    store_accounts(h, "ch4tgp", {account("a@x.example", "acct-a")});
    h.app().open_provider_form(std::string("ch4tgp"));
    h.settle();
    h.type("name-input", "Renamed");
    h.secrets().refuse_writes("locked");
    h.click("save-provider");
    EXPECT_EQ(h.toasts(), QStringList{"Couldn't save the sign-in in the Keychain: locked"});
    // The accounts are written before the config. When that first write is refused the save ends
    // there, and the new name does not reach the config.
    EXPECT_EQ(h.app().config()->providers.at(0).name, "Work");

    // An empty list is refused before anything is written.
    h.app().form.accounts.clear();
    // The call goes past the button, which is off for an empty list. Writes are still refused
    // here, so a toast about signing in shows that the list is checked before the store is used.
    h.app().save_provider(std::string("ch4tgp"));
    h.settle();
    EXPECT_TRUE(h.toasts().contains("Sign in with ChatGPT first."));
}

TEST(AccountForm, FailedSaveOfANewAccountProviderTakesItsAccountsBack) {
    AppHarness h;
    // No preset opens an account form; a new one can only be made in code.
    h.app().open_provider_form(std::nullopt);
    h.app().form.oauth = korv::OAuth::copilot;
    h.app().form.accounts = {account("a@x.example", "acct-a")};
    // The config file breaks after the form is open. The accounts can then still be stored, and it
    // is the settings step after it that fails.
    h.break_config_file();
    h.app().save_provider(std::nullopt);
    h.settle();
    ASSERT_EQ(h.toasts().size(), 1);
    EXPECT_TRUE(h.toasts()[0].startsWith("Couldn't save settings: "));
    // The accounts stored a moment before must be taken out again, or they would stay behind under
    // the id of a provider that does not exist.
    EXPECT_EQ(h.secrets().size(), 0u);
}

}  // namespace
}  // namespace korvane::test
