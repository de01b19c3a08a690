#pragma once
// The embedded asset set of the application origin: the files of the web interface, each kept
// as one Brotli stream under its URL path, the hash sources of the script assets and of each
// page's inline scripts, and the rule by which a request path is answered.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"

namespace shell {

struct AssetRecord {
  // URL path ("/index.html", "/assets/...") -> the file's bytes as one Brotli stream.
  std::unordered_map<std::string_view, std::string_view> assets;
  // One "'sha256-...'" source per script asset, over its decoded bytes.
  std::vector<std::string_view> script_hashes;
  // HTML key -> the hash sources of that page's inline scripts.
  std::map<std::string_view, std::vector<std::string_view>, std::less<>> page_hashes;
};

// Decodes one whole Brotli stream; the error says why it is not a valid stream.
base::Result<std::string> brotli_decode(std::string_view stream);

class AssetProvider {
 public:
  explicit AssetProvider(const AssetRecord& record) : record_(&record) {}

  // The decoded bytes of `key`, or nothing when there is no such asset or it does not decode.
  std::optional<std::string> get(std::string_view key) const;
  bool contains(std::string_view key) const;
  // The script hashes followed by the page's own hashes.
  std::vector<std::string> hashes(std::string_view html_key) const;

 private:
  const AssetRecord* record_;
};

struct AssetResponse {
  std::string key;  // the asset that answered
  std::string content_type;
  std::string body;
  std::optional<std::string> content_security_policy;  // HTML pages only
};

// The content type of an asset by the extension of its key.
std::string_view content_type_for(std::string_view key);

// `policy` with `hashes` added to its script-src directive (which keeps its own sources);
// the other directives stay as they are. Directives are joined by "; ".
std::string compose_csp(std::string_view policy, const std::vector<std::string>& hashes);

// Answers a request for the URL path `path` (without the query): the asset itself, else the
// path as an HTML page or a folder's index, else the entry page. Fails only when not even the
// entry page can be served.
base::Result<AssetResponse> serve_asset(const AssetProvider& provider, std::string_view policy,
                                        std::string_view path);

}  // namespace shell
