/*
 * Answers URL paths from a set of Brotli-compressed files and builds the content security policy
 * that goes with HTML pages. serve_asset() picks the key, AssetProvider::get() decodes it through
 * brotli_decode(), and compose_csp() merges the provider's hashes into the policy. AssetProvider
 * only points at its AssetRecord, which must outlive it. Nothing is cached, so each request
 * decodes its asset again.
 */
#include "shell/assets.h"

#include <brotli/decode.h>

#include <memory>

namespace shell {

base::Result<std::string> brotli_decode(std::string_view stream) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
  if (!state) return base::fail("out of memory");
  std::string out;
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(stream.data());
  std::size_t available_in = stream.size();
  std::uint8_t buffer[64 * 1024];
  while (true) {
    // The output side starts afresh each round, while next_in and available_in carry on from where
    // the decoder left them.
    std::uint8_t* next_out = buffer;
    std::size_t available_out = sizeof buffer;
    const auto result = BrotliDecoderDecompressStream(state.get(), &available_in, &next_in,
                                                      &available_out, &next_out, nullptr);
    // Appended before the result is examined, because the round that reports success can carry
    // output too. If available_out ends at 65000, the 536 bytes written are taken.
    out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - available_out);
    if (result == BROTLI_DECODER_RESULT_SUCCESS) {
      if (available_in != 0) return base::fail("trailing bytes after the Brotli stream");
      return out;
    }
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    // The decoder was given the whole stream at the start, so a wish for more input means the
    // stream was cut short. Empty input ends here as well.
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) {
      return base::fail("the Brotli stream is truncated");
    }
    return base::fail(std::string("invalid Brotli stream: ") +
                      BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state.get())));
  }
}

// A missing key and a failed decode look the same to the caller; serve_asset() calls contains()
// first to tell them apart.
std::optional<std::string> AssetProvider::get(std::string_view key) const {
  auto it = record_->assets.find(key);
  if (it == record_->assets.end()) return std::nullopt;
  auto decoded = brotli_decode(it->second);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

bool AssetProvider::contains(std::string_view key) const {
  return record_->assets.contains(key);
}

// A key without page hashes is no error: it yields the script hashes alone.
std::vector<std::string> AssetProvider::hashes(std::string_view html_key) const {
  std::vector<std::string> all(record_->script_hashes.begin(), record_->script_hashes.end());
  if (auto page = record_->page_hashes.find(html_key); page != record_->page_hashes.end()) {
    all.insert(all.end(), page->second.begin(), page->second.end());
  }
  return all;
}

std::string_view content_type_for(std::string_view key) {
  const auto dot = key.rfind('.');
  const auto slash = key.rfind('/');
  // A dot before the last slash belongs to a folder name, so "/v1.2/readme" has no extension. The
  // comparison below is case-sensitive, and "/a.PNG" gets the fallback type.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  const std::string_view extension = key.substr(dot + 1);
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"html", "text/html"},   {"js", "text/javascript"},   {"mjs", "text/javascript"},
      {"css", "text/css"},     {"woff2", "font/woff2"},     {"woff", "font/woff"},
      {"png", "image/png"},    {"svg", "image/svg+xml"},    {"json", "application/json"},
      {"ico", "image/x-icon"}, {"jpg", "image/jpeg"},       {"webp", "image/webp"},
      {"txt", "text/plain"},   {"map", "application/json"},
  };
  for (const auto& [ext, type] : kTypes) {
    if (ext == extension) return type;
  }
  return "application/octet-stream";
}

namespace {

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

// With the hash 'sha256-x', "default-src 'self'; script-src 'self';" becomes "default-src 'self';
// script-src 'self' 'sha256-x'". Empty parts, such as the one after a trailing semicolon, are
// dropped.
std::string compose_csp(std::string_view policy, const std::vector<std::string>& hashes) {
  std::vector<std::string> directives;
  bool extended = false;
  while (!policy.empty()) {
    const auto end = policy.find(';');
    std::string_view directive = trim(policy.substr(0, end));
    // The last directive has no semicolon after it; the policy must then become empty, or the loop
    // would not end.
    policy = end == std::string_view::npos ? std::string_view{} : policy.substr(end + 1);
    if (directive.empty()) continue;
    std::string text(directive);
    const std::string_view name = directive.substr(0, directive.find(' '));
    // Only the first script-src is extended, since browsers ignore a repeated directive.
    if (name == "script-src" && !extended) {
      for (const auto& hash : hashes) text += " " + hash;
      extended = true;
    }
    directives.push_back(std::move(text));
  }
  // Without a script-src, browsers judge scripts by default-src. Adding one replaces that
  // fallback, so 'self' is listed to keep the origin's own script files allowed beside the hashes.
  // With no hashes the policy gains nothing.
  if (!extended && !hashes.empty()) {
    std::string text = "script-src 'self'";
    for (const auto& hash : hashes) text += " " + hash;
    directives.push_back(std::move(text));
  }
  std::string joined;
  for (const auto& directive : directives) {
    if (!joined.empty()) joined += "; ";
    joined += directive;
  }
  return joined;
}

base::Result<AssetResponse> serve_asset(const AssetProvider& provider, std::string_view policy,
                                        std::string_view path) {
  std::string p(path);
  if (p.starts_with('/')) p.erase(0, 1);
  if (p.empty()) p = "index.html";

  // Order matters: the exact file wins over the guesses. "/settings" tries "/settings",
  // "/settings.html", "/settings/index.html" and then "/index.html", so a path unknown to the
  // asset set gets the entry page. Both "" and "/" have become "index.html" by now.
  const std::string candidates[] = {"/" + p, "/" + p + ".html", "/" + p + "/index.html",
                                    "/index.html"};
  for (const auto& key : candidates) {
    if (!provider.contains(key)) continue;
    auto body = provider.get(key);
    // An asset that exists but does not decode ends the request with an error; going on would
    // answer with a different file under the requested path.
    if (!body) return base::fail("the asset " + key + " cannot be decoded");
    AssetResponse response{.key = key,
                           .content_type = std::string(content_type_for(key)),
                           .body = std::move(*body),
                           .content_security_policy = std::nullopt};
    // The key that answered decides, not the requested path: when "/settings" falls back to
    // "/index.html", the policy carries the hashes of "/index.html".
    if (key.ends_with(".html")) {
      response.content_security_policy = compose_csp(policy, provider.hashes(key));
    }
    return response;
  }
  return base::fail("the asset set has no entry page");
}

}  // namespace shell
