/*
 * Puts the fixture on disk first and navigates last: it writes an instances.json below the given
 * home, connects the desktop targets flagged as main and then Codex with the app's current
 * configuration, and opens the page. The closing settle lets the queued scan result arrive; a grab
 * taken before that would miss it.
 */
#include "tools/apps_screen.h"

#include <filesystem>
#include <fstream>

#include "window/korv_app.h"
#include "korv/hookups/codex.hpp"
#include "korv/hookups/desktop.hpp"
#include "korv/base/json.hpp"
#include "tools/shot.h"

namespace korvane::tools {

void stage_apps_screen(app::KorvApp& korv, const std::string& home) {
    namespace fs = std::filesystem;
    const fs::path support = fs::path(home) / "Library/Application Support";
    korv::json::object copy;
    copy["id"] = "f3k8wq";
    copy["name"] = "Claude Work";
    copy["source_bundle_id"] = "com.anthropic.claudefordesktop";
    copy["data_path"] = (fs::path(home) / "Ferrowick/Claude Work").string();
    copy["app_path"] = "/Applications/Claude Work.app";
    korv::json::array list;
    list.push_back(std::move(copy));
    fs::create_directories(support / "Ferrowick");
    // The stream is a temporary, so the file is flushed and closed when this statement ends,
    // before the steps below run.
    std::ofstream(support / "Ferrowick/instances.json") << korv::json::compact(korv::json::value(std::move(list)));

    const korv::Config config = *korv.config();
    for (const korv::desktop::Target& target : korv::desktop::targets(korv.env().places)) {
        if (target.is_main) (void)korv::desktop::connect(target, config, korv.env().places);
    }
    (void)korv::codex::connect(config);

    korv.go(app::Page::claude());
    // The scan's result arrives as a queued event; so does the redraw.
    settle();
}

}  // namespace korvane::tools
