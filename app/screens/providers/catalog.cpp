#include "screens/providers/catalog.h"

namespace korvane::app {

using korv::Auth;
using korv::Kind;

// Hosts, key pages and key hints are written from memory and unverified.
// Where the vendor's address is not known for certain, the row points under
// the reserved ".invalid" domain instead of a guess: a wrong real domain
// would receive users' API keys.
// clang-format off
const std::array<Preset, 58> PRESETS = {{
  {"Brennock", "https://api.brennock.invalid", "bn-…", "https://console.brennock.invalid/keys", Kind::anthropic, Auth::x_api_key},
  {"OpenRouter", "https://openrouter.ai/api/v1", "sk-or-v1-…", "https://openrouter.ai/settings/keys", Kind::open_ai, Auth::bearer},
  {"Anthropic", "https://api.anthropic.com", "sk-ant-…", "https://console.anthropic.com/settings/keys", Kind::anthropic, Auth::x_api_key},
  {"DeepSeek", "https://api.deepseek.com/anthropic", "sk-…", "https://platform.deepseek.com/api_keys", Kind::anthropic, Auth::x_api_key},
  {"OpenAI", "https://api.openai.com/v1", "sk-…", "https://platform.openai.com/api-keys", Kind::open_ai, Auth::bearer},
  {"Groq", "https://api.groq.com/openai/v1", "gsk_…", "https://console.groq.com/keys", Kind::open_ai, Auth::bearer},
  {"NVIDIA NIM", "https://integrate.api.nvidia.com/v1", "nvapi-…", "https://build.nvidia.com/settings/api-keys", Kind::open_ai, Auth::bearer},
  {"Google Gemini", "https://generativelanguage.googleapis.com/v1beta/openai", "AIza…", "https://aistudio.google.com/app/apikey", Kind::open_ai, Auth::bearer},
  {"xAI (Grok)", "https://api.x.ai/v1", "xai-…", "https://console.x.ai", Kind::open_ai, Auth::bearer},
  {"Mistral", "https://api.mistral.ai/v1", "", "https://mistral.ai", Kind::open_ai, Auth::bearer},
  {"Mistral Codestral", "https://codestral.mistral.ai/v1", "", "https://mistral.ai", Kind::open_ai, Auth::bearer},
  {"Cerebras", "https://api.cerebras.ai/v1", "csk-…", "https://www.cerebras.ai", Kind::open_ai, Auth::bearer},
  {"Together AI", "https://api.together.xyz/v1", "", "https://api.together.ai/settings/api-keys", Kind::open_ai, Auth::bearer},
  {"Fireworks AI", "https://api.fireworks.ai/inference/v1", "fw_…", "https://fireworks.ai/account/api-keys", Kind::open_ai, Auth::bearer},
  {"DeepInfra", "https://api.deepinfra.com/v1/openai", "", "https://deepinfra.com/dash/api_keys", Kind::open_ai, Auth::bearer},
  {"SiliconFlow", "https://api.siliconflow.com/v1", "sk-…", "https://cloud.siliconflow.com/account/ak", Kind::open_ai, Auth::bearer},
  {"Novita AI", "https://api.novita.ai/openai/v1", "sk_…", "https://novita.ai/settings/key-management", Kind::open_ai, Auth::bearer},
  {"Hugging Face", "https://router.huggingface.co/v1", "hf_…", "https://huggingface.co/settings/tokens", Kind::open_ai, Auth::bearer},
  {"Kimi API", "https://api.moonshot.ai/v1", "sk-…", "https://platform.moonshot.ai/console/api-keys", Kind::open_ai, Auth::bearer},
  {"Kimi Code", "https://api.kimi.com/coding/v1", "sk-kimi-…", "https://www.kimi.com/code", Kind::open_ai, Auth::bearer},
  {"MiniMax", "https://api.minimax.io/v1", "", "https://platform.minimax.io/user-center/basic-information/interface-key", Kind::open_ai, Auth::bearer},
  {"Z.ai Coding Plan", "https://api.z.ai/api/coding/paas/v4", "", "https://z.ai/manage-apikey/apikey-list", Kind::open_ai, Auth::bearer},
  {"Z.ai API", "https://api.z.ai/api/paas/v4", "", "https://z.ai/manage-apikey/apikey-list", Kind::open_ai, Auth::bearer},
  {"Alibaba Cloud (Qwen)", "https://dashscope-intl.aliyuncs.com/compatible-mode/v1", "sk-…", "https://bailian.console.alibabacloud.com/?apiKey=1", Kind::open_ai, Auth::bearer},
  {"QwenCloud Token Plan", "https://api.qwencloud.invalid/compatible-mode/v1", "", "https://console.qwencloud.invalid/keys", Kind::open_ai, Auth::bearer},
  {"QwenCloud Coding Plan", "https://coding.qwencloud.invalid/v1", "", "https://console.qwencloud.invalid/keys", Kind::open_ai, Auth::bearer},
  {"Cohere", "https://api.cohere.ai/compatibility/v1", "", "https://dashboard.cohere.com/api-keys", Kind::open_ai, Auth::bearer},
  {"SambaNova", "https://api.sambanova.ai/v1", "", "https://cloud.sambanova.ai/apis", Kind::open_ai, Auth::bearer},
  {"Nebius Token Factory", "https://api.studio.nebius.com/v1", "", "https://studio.nebius.com/settings/api-keys", Kind::open_ai, Auth::bearer},
  {"Vercel AI Gateway", "https://ai-gateway.vercel.sh/v1", "", "https://vercel.com/docs/ai-gateway", Kind::open_ai, Auth::bearer},
  {"Amazon Bedrock", "https://bedrock-mantle.us-east-1.api.aws/v1", "", "https://console.aws.amazon.com/bedrock/home#/api-keys", Kind::open_ai, Auth::bearer},
  {"Ollama Cloud", "https://ollama.com/v1", "", "https://ollama.com/settings/keys", Kind::open_ai, Auth::bearer},
  {"OpenCode Zen", "https://opencode.ai/zen/v1", "", "https://opencode.ai/auth", Kind::open_ai, Auth::bearer},
  {"OpenCode Go", "https://opencode.ai/zen/go/v1", "", "https://opencode.ai/auth", Kind::open_ai, Auth::bearer},
  {"Kilo.ai", "https://api.kilo.invalid/api/gateway", "", "https://kilo.invalid", Kind::open_ai, Auth::bearer},
  {"ClinePass", "https://api.clinepass.invalid/api/v1", "", "https://console.clinepass.invalid/keys", Kind::open_ai, Auth::bearer},
  {"Chutes", "https://llm.chutes.ai/v1", "", "https://chutes.ai/app/api", Kind::open_ai, Auth::bearer},
  {"Featherless AI", "https://api.featherless.ai/v1", "", "https://featherless.ai/account/api-keys", Kind::open_ai, Auth::bearer},
  {"Scaleway", "https://api.scaleway.ai/v1", "", "https://console.scaleway.com/iam/api-keys", Kind::open_ai, Auth::bearer},
  {"ZenMux", "https://zenmux.ai/api/v1", "", "https://zenmux.ai/settings/keys", Kind::open_ai, Auth::bearer},
  {"W&B Inference", "https://api.inference.wandb.ai/v1", "", "https://wandb.ai/authorize", Kind::open_ai, Auth::bearer},
  {"Wafer", "https://api.wafer.invalid/v1", "", "https://wafer.invalid", Kind::open_ai, Auth::bearer},
  {"TokenRouter", "https://api.tokenrouter.invalid/v1", "", "https://tokenrouter.invalid", Kind::open_ai, Auth::bearer},
  {"NaraRoute", "https://api.nararoute.invalid/v1", "", "https://nararoute.invalid", Kind::open_ai, Auth::bearer},
  {"Poolside AI", "https://api.poolside.invalid/v1", "", "https://poolside.ai", Kind::open_ai, Auth::bearer},
  {"LLM7.io", "https://api.llm7.io/v1", "", "https://llm7.io", Kind::open_ai, Auth::bearer},
  {"Lightning AI", "https://lightning.ai/api/v1", "", "https://lightning.ai", Kind::open_ai, Auth::bearer},
  {"Experiential Labs", "https://api.experientiallabs.invalid/v1", "", "https://experientiallabs.invalid", Kind::open_ai, Auth::bearer},
  {"Cheaper Inference", "https://api.cheaperinference.invalid/v1", "", "https://cheaperinference.invalid/keys", Kind::open_ai, Auth::bearer},
  {"OrcaRouter", "https://api.orcarouter.invalid/v1", "", "https://orcarouter.invalid", Kind::open_ai, Auth::bearer},
  {"Atlas Cloud", "https://api.atlascloud.ai/v1", "", "https://www.atlascloud.ai/docs/api-keys", Kind::open_ai, Auth::bearer},
  {"xKiro", "https://api.xkiro.invalid/v1", "", "https://xkiro.invalid", Kind::open_ai, Auth::bearer},
  {"Opper", "https://api.opper.ai/v3/compat", "", "https://opper.ai", Kind::open_ai, Auth::bearer},
  {"Agnes AI", "https://api.agnes.invalid/v1", "", "https://agnes.invalid", Kind::open_ai, Auth::bearer},
  {"Ollama", "http://localhost:11434/v1", "", "https://ollama.com", Kind::open_ai, Auth::none},
  {"LM Studio", "http://localhost:1234/v1", "", "https://lmstudio.ai", Kind::open_ai, Auth::none},
  {"llama.cpp", "http://localhost:8080/v1", "", "https://github.com/ggml-org/llama.cpp", Kind::open_ai, Auth::none},
  {"Custom", "", "", "", Kind::open_ai, Auth::bearer},
}};
// clang-format on

}  // namespace korvane::app
