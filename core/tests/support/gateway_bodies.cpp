#include "korv_test/gateway_bodies.hpp"

#include "korv/base/json.hpp"

namespace korv_test {

namespace json = korv::json;

std::string message_request(std::string_view model, bool stream, std::string_view text) {
    json::object r;
    r["model"] = model;
    r["max_tokens"] = 256;
    if (stream) r["stream"] = true;
    r["messages"] = json::array{json::object{{"role", "user"}, {"content", text}}};
    return json::compact(r);
}

std::string codex_request(std::string_view model, bool stream, std::string_view text) {
    json::object r;
    r["model"] = model;
    r["input"] = json::array{json::object{
        {"type", "message"},
        {"role", "user"},
        {"content", json::array{json::object{{"type", "input_text"}, {"text", text}}}}}};
    r["stream"] = stream;
    return json::compact(r);
}

std::string error_message(std::string_view body) {
    auto v = json::parse(body);
    if (!v.ok()) return "<not JSON> " + std::string(body.substr(0, 200));
    return std::string(json::str(json::pointer(*v, "/error/message")).value_or("<none>"));
}

std::string error_message(const HttpReply& reply) { return error_message(std::string_view(reply.body)); }

std::string joined(const std::vector<std::string>& pieces) {
    std::string s;
    for (const auto& p : pieces) s += p;
    return s;
}

}  // namespace korv_test
