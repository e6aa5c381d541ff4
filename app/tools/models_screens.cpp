/*
 * Changes the fixture's configuration and background state in place, then opens a page and settles
 * it; no picture is written here. The form stage starts by clearing the busy marks that the models
 * stage leaves behind.
 */
#include "tools/models_screens.h"

#include <QLineEdit>

#include "tools/shot.h"
#include "window/korv_app.h"

namespace korvane::tools {

void stage_models_screen(app::KorvApp& korv) {
    (void)korv.edit([](korv::Config& c) {
        // A lookup that finds no such id gives null, and that one edit is skipped.
        if (korv::Route* r = c.route("r4kd9a")) r->long_context = true;
        if (korv::Route* r = c.route("r2pw6e")) r->max_output = 32768;
        if (korv::Route* r = c.route("r9ne3v")) r->thinking = false;
        if (korv::Provider* p = c.provider("op7kq2")) p->model_info["qwen/qwen3-coder"].off = true;
    });
    korv.bg.results["r7hx2m"] = {true, "Replied: OK"};
    korv.bg.results["r9ne3v"] = {false, "Groq said 404: The model `llama-3.3-70b-versatile` does not exist."};
    // Busy entries carry a "test:" prefix before the route id, while the results above use the
    // bare id.
    korv.bg.busy.insert("test:r4kd9a");
    korv.go(app::Page::models());
    settle();
}

void stage_route_form(app::KorvApp& korv) {
    korv.bg.busy.clear();
    (void)korv.edit([](korv::Config& c) {
        if (korv::Provider* p = c.provider("op7kq2")) {
            p->models = {"anthropic/claude-sonnet-4.5", "deepseek/deepseek-chat-v3.1", "google/gemini-2.5-pro",
                         "moonshotai/kimi-k2", "openai/gpt-4o-mini", "qwen/qwen-2.5-72b-instruct",
                         "qwen/qwen-2.5-coder-32b-instruct", "qwen/qwen3-235b-a22b", "qwen/qwen3-30b-a3b",
                         "qwen/qwen3-coder", "qwen/qwen3-coder:free", "qwen/qwq-32b", "z-ai/glm-4.6"};
        }
    });
    korv.open_route_form(std::nullopt);
    korv.route.route_provider = "op7kq2";
    // Four of the thirteen ids above contain this text.
    korv.route.model_input->setText("qwen3");
    settle();
}

}  // namespace korvane::tools
