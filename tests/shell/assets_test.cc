// The application origin's request rule, the policy header, and the embedded asset set.
#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <regex>

#include "app_config/app_config.h"
#include "app_config/assets.h"
#include "base/sha256.h"
#include "shell/assets.h"

namespace {

// Makes test streams with the real encoder, so the decoder under test meets genuine input.
std::string compress(std::string_view bytes) {
  // The buffer starts at the encoder's upper bound. The size goes in as the capacity and comes
  // back as the bytes written, and the string is then cut to that.
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()), '\0');
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW,
                                    BROTLI_DEFAULT_MODE, bytes.size(),
                                    reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                                    reinterpret_cast<std::uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

std::string hash_source(std::string_view bytes) {
  const auto digest = base::sha256(bytes);
  // A SHA-256 digest of 32 bytes becomes 44 base64 characters plus a closing NUL, so 64 is enough.
  // The returned count leaves the NUL out.
  unsigned char text[64];
  const int n = EVP_EncodeBlock(text, digest.data(), static_cast<int>(digest.size()));
  return "'sha256-" + std::string(reinterpret_cast<char*>(text), n) + "'";
}

// A small asset set: the entry page, a script, a sheet, a folder index and a page by name.
class AssetRule : public ::testing::Test {
 protected:
  void SetUp() override {
    add("/index.html", "<html>entry</html>");
    add("/assets/index-AbCd1234.js", "console.log(1)");
    add("/assets/index-XyZw9876.css", "body{}");
    add("/docs/index.html", "<html>docs</html>");
    add("/about.html", "<html>about</html>");
    add("/favicon.png", "\x89PNG");
    // These hashes are made-up labels, not computed from the scripts above, so that the expected
    // headers are easy to read.
    record_.script_hashes = {"'sha256-one='", "'sha256-two='"};
    record_.page_hashes["/index.html"] = {"'sha256-inline='"};
  }
  void add(std::string key, std::string bytes) {
    keys_.push_back(std::move(key));
    streams_.push_back(compress(bytes));
    // Growing the vectors may move the strings they hold, so the whole record is built again from
    // them after each add. Entry i of keys_ belongs to entry i of streams_.
    record_.assets.clear();
    for (std::size_t i = 0; i < keys_.size(); ++i) record_.assets[keys_[i]] = streams_[i];
  }
  shell::AssetResponse serve(std::string_view path) {
    // The policy has a directive before and one after script-src, so a hash put in the wrong place
    // would show.
    auto response = shell::serve_asset(shell::AssetProvider(record_),
                                       "default-src 'self'; "
                                       "script-src 'self'; style-src 'self' 'unsafe-inline'",
                                       path);
    EXPECT_TRUE(response) << response.error();
    // On failure an empty response is returned, so the caller's checks fail with a message and do
    // not read a missing value.
    return response.value_or(shell::AssetResponse{});
  }

  std::vector<std::string> keys_, streams_;
  shell::AssetRecord record_;
};

TEST_F(AssetRule, PathsResolveToAssetsPagesFoldersOrTheEntryPage) {
  // One leading slash is dropped, and the rest is looked up as it stands, with ".html" and with
  // "/index.html" added; if nothing matches, the entry page is served. "/about" is found as
  // about.html and "/docs" as docs/index.html, while a missing script also ends at the entry page.
  const std::pair<const char*, const char*> cases[] = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"/index.html", "/index.html"},
      {"/assets/index-AbCd1234.js", "/assets/index-AbCd1234.js"},
      {"/about", "/about.html"},
      {"/docs", "/docs/index.html"},
      {"/docs/", "/index.html"},  // "docs/" + ".html" and "docs//index.html" are no keys
      {"/settings", "/index.html"},
      {"/assets/never-built.js", "/index.html"},
      {"//index.html", "/index.html"},  // only one leading slash is stripped
  };
  for (const auto& [path, key] : cases) EXPECT_EQ(serve(path).key, key) << path;
}

TEST_F(AssetRule, BodiesAndTypesAndThePolicyOnHtmlOnly) {
  const auto page = serve("/settings");
  EXPECT_EQ(page.body, "<html>entry</html>");
  EXPECT_EQ(page.content_type, "text/html");
  ASSERT_TRUE(page.content_security_policy);
  // The inline hash belongs to the page that was served, not to the requested path: "/settings"
  // has none of its own and gets that of "/index.html", after the script hashes.
  EXPECT_EQ(*page.content_security_policy,
            "default-src 'self'; script-src 'self' 'sha256-one=' 'sha256-two=' 'sha256-inline='; "
            "style-src 'self' 'unsafe-inline'");
  // Another page carries the script hashes but no inline hash of the entry page.
  EXPECT_EQ(*serve("/about").content_security_policy,
            "default-src 'self'; script-src 'self' 'sha256-one=' 'sha256-two='; "
            "style-src 'self' 'unsafe-inline'");

  const std::pair<const char*, const char*> types[] = {
      {"/assets/index-AbCd1234.js", "text/javascript"},
      {"/assets/index-XyZw9876.css", "text/css"},
      {"/favicon.png", "image/png"},
  };
  for (const auto& [path, type] : types) {
    const auto response = serve(path);
    EXPECT_EQ(response.content_type, type) << path;
    EXPECT_FALSE(response.content_security_policy) << path;
  }
  EXPECT_EQ(shell::content_type_for("/a/b.woff2"), "font/woff2");
  EXPECT_EQ(shell::content_type_for("/flags/4x3/de.svg"), "image/svg+xml");
}

TEST_F(AssetRule, BrokenStreamsAndAMissingEntryPageFail) {
  EXPECT_FALSE(shell::brotli_decode("not brotli at all"));
  const std::string whole = compress("some bytes");
  // Two bytes short: the data so far is valid, but the stream never reaches its end and must not
  // pass as a shorter asset.
  EXPECT_FALSE(shell::brotli_decode(std::string_view(whole).substr(0, whole.size() - 2)));
  // A complete stream with a byte left over is refused too.
  EXPECT_FALSE(shell::brotli_decode(whole + "x"));

  shell::AssetRecord empty;
  // The entry page is the last resort for a path, so without it the request fails.
  EXPECT_FALSE(shell::serve_asset(shell::AssetProvider(empty), "default-src 'self'", "/"));
}

TEST(ContentSecurityPolicy, TheConfiguredPolicyGainsOnlyScriptHashes) {
  const std::string policy(app_config::kContentSecurityPolicy);
  const std::string composed = shell::compose_csp(policy, {"'sha256-a='", "'sha256-b='"});
  // The hashes are appended to script-src and the other directives stay as they were.
  EXPECT_EQ(composed,
            "default-src 'self'; script-src 'self' 'sha256-a=' 'sha256-b='; "
            "style-src 'self' 'unsafe-inline'; img-src 'self' https: data:; "
            "font-src 'self' data:; connect-src 'self' https: ipc: "
            "http://ipc.localhost");
  // With no hashes the policy comes back unchanged, without stray spaces.
  EXPECT_EQ(shell::compose_csp(policy, {}), policy);
}

// The set the build embedded: every stream decodes, and the hash table matches the bytes.
TEST(EmbeddedAssets, EveryAssetDecodesAndTheHashesMatchTheBytes) {
  const auto& record = app_config::embedded_assets();
  const shell::AssetProvider provider(record);
  ASSERT_TRUE(provider.contains("/index.html"));

  std::vector<std::string> script_hashes;
  for (const auto& [key, stream] : record.assets) {
    auto bytes = shell::brotli_decode(stream);
    ASSERT_TRUE(bytes) << key << ": " << bytes.error();
    // The hash is taken over the decoded bytes, because a browser checks the script it receives
    // and not the stored stream.
    if (key.ends_with(".js")) script_hashes.push_back(hash_source(*bytes));
  }
  std::vector<std::string> listed(record.script_hashes.begin(), record.script_hashes.end());
  // The two lists may be in different orders, so both are sorted. Comparing them whole finds a
  // missing hash as well as one that belongs to no script.
  std::sort(script_hashes.begin(), script_hashes.end());
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(script_hashes, listed);
  // 53 is 8 characters for the opening quote and "sha256-", 44 of base64 and the closing quote.
  for (const auto& hash : listed) EXPECT_EQ(hash.size(), 53u) << hash;

  // The entry page's inline scripts, hashed over the exact text between the tags.
  const std::string page = *provider.get("/index.html");
  // Group 1 is the attributes and group 2 the script text. The class [\s\S] is used because a dot
  // does not match line breaks, and the lazy repeat stops at the first closing tag.
  const std::regex script_element(R"(<script\b([^>]*)>([\s\S]*?)</script\s*>)", std::regex::icase);
  const std::regex has_src(R"(\bsrc\s*=)", std::regex::icase);
  std::vector<std::string> inline_hashes;
  for (auto it = std::sregex_iterator(page.begin(), page.end(), script_element);
       it != std::sregex_iterator(); ++it) {
    // A script with a src attribute is loaded from its own file and needs no inline hash.
    if (std::regex_search((*it)[1].str(), has_src)) continue;
    inline_hashes.push_back(hash_source((*it)[2].str()));
  }
  // Without this, a pattern that matched nothing would agree with an empty table and prove
  // nothing.
  ASSERT_FALSE(inline_hashes.empty());
  const auto& page_hashes = record.page_hashes.at("/index.html");
  // Unlike the script hashes, these are compared unsorted: the table has to list them in page
  // order.
  EXPECT_EQ(inline_hashes, std::vector<std::string>(page_hashes.begin(), page_hashes.end()));

  // The served header lists the script hashes, then the inline hash.
  auto response = shell::serve_asset(provider, app_config::kContentSecurityPolicy, "/");
  ASSERT_TRUE(response);
  std::string expected = "script-src 'self'";
  for (auto hash : record.script_hashes) expected += " " + std::string(hash);
  for (const auto& hash : inline_hashes) expected += " " + hash;
  // The semicolon ends the directive, so the match also shows that nothing follows the last inline
  // hash.
  EXPECT_NE(response->content_security_policy->find(expected + ";"), std::string::npos)
      << *response->content_security_policy;
}

}  // namespace
