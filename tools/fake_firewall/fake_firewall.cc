/*
 * Runs firewall command lines against a rule list in a JSON file and answers whether an address
 * would get out under those rules. The netsh and PowerShell entry points log a run, look for
 * marker files that force a failure, then load the list, change or print it, and save it whole. No
 * rules stay in memory between calls, so the file under the root is the only state they share with
 * the outbound check. That check turns each candidate rule's remoteip text into address ranges,
 * with the same parser that vets the text when a rule is added.
 */
#include "tools/fake_firewall/fake_firewall.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <regex>

#include "base/json.h"
#include "platform/files.h"
#include "platform/net.h"

namespace fake_firewall {
namespace {

using base::json::Value;
namespace fs = std::filesystem;

constexpr std::string_view kNoMatch = "No rules match the specified criteria.";
// What netsh answers, on standard output alone, to a user without administrator rights.
constexpr std::string_view kNeedsElevation =
    "The requested operation requires elevation (Run as administrator).";
constexpr std::string_view kBadAddress =
    "The specified IP address or subnet is not valid for this parameter.";

fs::path dir_of(const fs::path& root) {
  return root / "firewall";
}

// Appends one line per run, so the log keeps the order of runs. A failure to create the directory
// or write the line is ignored and doesn't change the run's result.
void log_run(const fs::path& root, const char* file, const std::vector<std::string>& args) {
  base::json::Array items;
  for (const auto& arg : args) items.emplace_back(arg);
  (void)platform::create_private_dirs(dir_of(root));
  std::ofstream(dir_of(root) / file, std::ios::app) << base::json::dump(Value(items)) << "\n";
}

// A marker counts by existing; its content is not read. With the error code overload, a path that
// can't be examined reads as no injection instead of throwing.
bool injected(const fs::path& root, const char* kind, const std::string& name) {
  std::error_code ec;
  return fs::exists(dir_of(root) / kind / name, ec);
}

// Rewrites the whole list in its current order. The keys must stay in step with load_rules, which
// reads the same five; note that the enabled flag is stored under "enable".
base::Status save_rules(const fs::path& root, const std::vector<Rule>& rules) {
  base::json::Array items;
  for (const auto& rule : rules) {
    items.emplace_back(base::json::Object{{"name", Value(rule.name)},
                                          {"dir", Value(rule.dir)},
                                          {"action", Value(rule.action)},
                                          {"enable", Value(rule.enabled)},
                                          {"remoteip", Value(rule.remoteip)}});
  }
  if (auto made = platform::create_private_dirs(dir_of(root)); !made) return made;
  // The atomic write means that a run that fails midway leaves the earlier list in place, not half
  // a file.
  return platform::write_private_file_atomic(
      dir_of(root) / "rules.json", base::json::dump(Value(items), base::json::Style::Pretty));
}

// ---- addresses ----

struct Range {
  platform::IpAddress first;
  platform::IpAddress last;
};

platform::IpAddress prefix_end(platform::IpAddress address, unsigned length, bool high) {
  const unsigned bits = address.v6 ? 128 : 32;
  for (unsigned bit = length; bit < bits; ++bit) {
    auto& byte = address.bytes[bit / 8];
    const auto mask = static_cast<std::uint8_t>(0x80u >> (bit % 8));
    byte = high ? static_cast<std::uint8_t>(byte | mask) : static_cast<std::uint8_t>(byte & ~mask);
  }
  return address;
}

// Nothing when the length exceeds the family's width, such as 33 for IPv4. The address may have
// host bits set; they are cleared for the first end.
std::optional<Range> prefix_range(const platform::IpAddress& address, unsigned length) {
  if (length > (address.v6 ? 128u : 32u)) return std::nullopt;
  return Range{prefix_end(address, length, false), prefix_end(address, length, true)};
}

// Byte order is numeric order here because addresses hold their most significant byte first. The
// result means something only within one family, so callers compare `v6` beforehand.
bool less_or_equal(const platform::IpAddress& a, const platform::IpAddress& b) {
  return a.bytes <= b.bytes;
}

// The ranges that one remoteip entry stands for; nothing when it is not valid.
std::optional<std::vector<Range>> entry_ranges(std::string_view entry) {
  std::string lower(entry);
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  if (lower == "any") {
    // One full range per family, since a range matches only addresses of its own family. Length 0
    // is valid for both, so the dereferences hold.
    return std::vector<Range>{*prefix_range(platform::IpAddress{}, 0),
                              *prefix_range(platform::IpAddress{.v6 = true}, 0)};
  }
  // Worked out anew on each call, so a stored rule follows the host's present networks. If the
  // prefixes can't be read, the entry is still valid but covers nothing.
  if (lower == "localsubnet") {
    std::vector<Range> ranges;
    if (auto prefixes = platform::on_link_prefixes()) {
      for (const auto& prefix : *prefixes)
        ranges.push_back(*prefix_range(prefix.address, prefix.length));
    }
    return ranges;
  }
  // Accepted as valid keywords, but with no ranges: a rule that has only these can be added and
  // then matches no address. An empty list differs from nullopt, which rejects the entry.
  if (lower == "dns" || lower == "dhcp" || lower == "wins" || lower == "defaultgateway") {
    return std::vector<Range>{};
  }
  if (const auto dash = entry.find('-'); dash != std::string_view::npos) {
    auto first = platform::parse_ip_literal(entry.substr(0, dash));
    auto last = platform::parse_ip_literal(entry.substr(dash + 1));
    // Both ends must parse, be of one family and be in ascending order; equal ends are a range of
    // one address.
    if (!first || !last || first->v6 != last->v6 || !less_or_equal(*first, *last)) {
      return std::nullopt;
    }
    return std::vector<Range>{{*first, *last}};
  }
  if (const auto slash = entry.find('/'); slash != std::string_view::npos) {
    auto address = platform::parse_ip_literal(entry.substr(0, slash));
    const std::string length(entry.substr(slash + 1));
    if (!address || length.empty() || length.size() > 3 ||
        length.find_first_not_of("0123456789") != std::string::npos) {
      return std::nullopt;
    }
    auto range = prefix_range(*address, static_cast<unsigned>(std::stoul(length)));
    if (!range) return std::nullopt;
    return std::vector<Range>{*range};
  }
  auto address = platform::parse_ip_literal(entry);
  if (!address) return std::nullopt;
  return std::vector<Range>{{*address, *address}};
}

// Splits at commas and joins the ranges of all entries; one bad entry makes the whole list
// invalid. Empty text means any address, as in Rule.
std::optional<std::vector<Range>> remoteip_ranges(std::string_view remoteip) {
  if (remoteip.empty()) return entry_ranges("any");
  std::vector<Range> ranges;
  std::size_t start = 0;
  for (;;) {
    const auto comma = remoteip.find(',', start);
    // For the last entry `comma` is npos, and substr cuts the oversized count to what is left.
    auto entry = entry_ranges(remoteip.substr(start, comma - start));
    if (!entry) return std::nullopt;
    ranges.insert(ranges.end(), entry->begin(), entry->end());
    if (comma == std::string_view::npos) return ranges;
    start = comma + 1;
  }
}

// Text that doesn't parse matches nothing, so such a rule in a hand-written rules.json has no
// effect.
bool matches(const Rule& rule, const platform::IpAddress& address) {
  auto ranges = remoteip_ranges(rule.remoteip);
  if (!ranges) return false;
  return std::any_of(ranges->begin(), ranges->end(), [&](const Range& range) {
    return range.first.v6 == address.v6 && less_or_equal(range.first, address) &&
           less_or_equal(address, range.last);
  });
}

// ---- netsh verbs ----

std::optional<std::string> option(const std::vector<std::string>& args, std::string_view key) {
  // Options begin after the four words "advfirewall firewall <verb> rule". The first match wins
  // and keys are case-sensitive. The '=' must come right after the key, so "direction=in" isn't
  // taken for `dir`, while "name=" yields an empty string rather than nullopt.
  for (std::size_t i = 4; i < args.size(); ++i) {
    if (args[i].size() > key.size() && args[i].starts_with(key) && args[i][key.size()] == '=') {
      return args[i].substr(key.size() + 1);
    }
  }
  return std::nullopt;
}

ToolOutput usage() {
  return {1, "The following command was not found: the given arguments.\n", ""};
}

// Arguments are checked before the injected failure, so a malformed add gets the usage or address
// answer even when a marker exists. Names needn't be unique: a second add of the same name appends
// another rule.
ToolOutput add_rule(const fs::path& root, const std::vector<std::string>& args) {
  auto name = option(args, "name");
  auto dir = option(args, "dir");
  auto action = option(args, "action");
  auto enable = option(args, "enable");
  auto remoteip = option(args, "remoteip");
  if (!name || name->empty() || !dir || (*dir != "in" && *dir != "out") || !action ||
      (*action != "allow" && *action != "block") ||
      (enable && *enable != "yes" && *enable != "no")) {
    return usage();
  }
  if (remoteip && !remoteip_ranges(*remoteip)) return {1, std::string(kBadAddress) + "\n", ""};
  if (injected(root, "fail-add", *name)) return {1, "", "injected failure: add " + *name + "\n"};
  auto rules = load_rules(root);
  if (!rules) return {1, "", rules.error() + "\n"};
  // Without `enable` the rule is on. The remoteip text is kept as given and parsed again at each
  // match.
  rules->push_back(Rule{*name, *dir, *action, !enable || *enable == "yes", remoteip.value_or("")});
  if (auto saved = save_rules(root, *rules); !saved) return {1, "", saved.error() + "\n"};
  return {0, "Ok.\n\n", ""};
}

ToolOutput delete_rule(const fs::path& root, const std::vector<std::string>& args) {
  auto name = option(args, "name");
  // Exactly five arguments: the name must be the sole option, so a delete narrowed by a further
  // option is refused rather than carried out more widely.
  if (!name || args.size() != 5) return usage();
  if (injected(root, "fail-delete", *name)) {
    return {1, "", "injected failure: delete " + *name + "\n"};
  }
  auto rules = load_rules(root);
  if (!rules) return {1, "", rules.error() + "\n"};
  const auto before = rules->size();
  std::erase_if(*rules, [&](const Rule& rule) { return rule.name == *name; });
  // Counts every rule of that name, since duplicates go together. Zero is an error with exit 1,
  // and the file is then left unwritten.
  const auto deleted = before - rules->size();
  if (deleted == 0) return {1, "\n" + std::string(kNoMatch) + "\n\n", ""};
  if (auto saved = save_rules(root, *rules); !saved) return {1, "", saved.error() + "\n"};
  return {0, "\nDeleted " + std::to_string(deleted) + " rule(s).\nOk.\n\n", ""};
}

// Pads the label and its colon to 38 columns so that values line up: "Enabled:" takes 8 and gets
// 30 spaces. A label must stay under 38 characters, or resize would cut it.
std::string field(std::string_view label, std::string_view value) {
  std::string line(label);
  line += ':';
  line.resize(38, ' ');
  return line + std::string(value) + "\n";
}

ToolOutput show_rule(const fs::path& root, const std::vector<std::string>& args) {
  auto name = option(args, "name");
  if (!name) return usage();
  auto rules = load_rules(root);
  if (!rules) return {1, "", rules.error() + "\n"};
  std::string out;
  for (const auto& rule : *rules) {
    if (rule.name != *name) continue;
    std::string action = rule.action;
    // Stored in lower case, shown capitalised: "block" becomes "Block".
    action[0] = static_cast<char>(::toupper(action[0]));
    out += "\n" + field("Rule Name", rule.name) + std::string(70, '-') + "\n" +
           field("Enabled", rule.enabled ? "Yes" : "No") +
           field("Direction", rule.dir == "out" ? "Out" : "In") +
           field("Profiles", "Domain,Private,Public") + field("LocalIP", "Any") +
           field("RemoteIP", rule.remoteip.empty() ? "Any" : rule.remoteip) +
           field("Protocol", "Any") + field("Action", action);
  }
  if (out.empty()) return {1, "\n" + std::string(kNoMatch) + "\n\n", ""};
  return {0, out + "Ok.\n\n", ""};
}

}  // namespace

base::Result<std::vector<Rule>> load_rules(const fs::path& root) {
  auto bytes = platform::read_file_if_exists(dir_of(root) / "rules.json");
  if (!bytes) return base::fail(bytes.error());
  std::vector<Rule> rules;
  // No file yet means no rules, which is not an error. A file that can't be read or parsed is one,
  // and this keeps an add or delete from replacing it with a fresh list.
  if (!*bytes) return rules;
  auto value = base::json::parse(**bytes);
  if (!value) return base::fail("rules.json: " + value.error());
  for (const auto& item : value->as_array()) {
    rules.push_back(Rule{item.find("name")->as_string(), item.find("dir")->as_string(),
                         item.find("action")->as_string(), item.find("enable")->as_bool(),
                         item.find("remoteip")->as_string()});
  }
  return rules;
}

ToolOutput run_netsh(const fs::path& root, const std::vector<std::string>& args) {
  // Logged before any check, so refused and failing runs show up in the log too.
  log_run(root, "netsh.log", args);
  if (fs::exists(dir_of(root) / "record-proxy")) {
    // What the system's proxy was when this run came: tells the order of a client's steps.
    auto proxy = platform::read_file_if_exists(root / "inet" / "per-connection-proxy.json");
    std::ofstream(dir_of(root) / "proxy-at-runs.log", std::ios::app)
        << (proxy && *proxy ? **proxy : std::string()) << "\n";
  }
  if (args.size() < 5 || args[0] != "advfirewall" || args[1] != "firewall" || args[3] != "rule") {
    return usage();
  }
  // Comes after the shape check and before the verbs: a malformed command still gets the usage
  // answer, and a denied one never touches the rules.
  if (std::filesystem::exists(dir_of(root) / "deny-elevation")) {
    return {1, "\n" + std::string(kNeedsElevation) + "\n\n", ""};
  }
  if (args[2] == "add") return add_rule(root, args);
  if (args[2] == "delete") return delete_rule(root, args);
  if (args[2] == "show") return show_rule(root, args);
  return usage();
}

std::optional<ToolOutput> run_firewall_script(const fs::path& root,
                                              const std::vector<std::string>& args) {
  // The prefix needs at least one character and can't hold a quote or a star, so a purge can't
  // have an empty prefix that would match every rule.
  static const std::regex kPurge(
      "Get-NetFirewallRule -DisplayName '([^'*]+)\\*' -ErrorAction SilentlyContinue \\| "
      "Remove-NetFirewallRule -ErrorAction SilentlyContinue");
  std::smatch match;
  // Checked before logging, so a script that isn't the purge leaves no trace here and the caller
  // can handle it otherwise.
  if (args.size() != 4 || args[0] != "-NoProfile" || args[1] != "-NonInteractive" ||
      args[2] != "-Command" || !std::regex_match(args[3], match, kPurge)) {
    return std::nullopt;
  }
  log_run(root, "powershell.log", args);
  std::error_code ec;
  if (fs::exists(dir_of(root) / "fail-powershell", ec)) {
    return ToolOutput{1, "", "injected failure: purge\n"};
  }
  const std::string prefix = match[1].str();
  auto rules = load_rules(root);
  if (!rules) return ToolOutput{1, "", rules.error() + "\n"};
  // For 'App*' this drops "App" and "App 2" but keeps "My App". Matching no rule still succeeds,
  // unlike a netsh delete.
  std::erase_if(*rules, [&](const Rule& rule) { return rule.name.starts_with(prefix); });
  if (auto saved = save_rules(root, *rules); !saved) return ToolOutput{1, "", saved.error() + "\n"};
  return ToolOutput{0, "", ""};
}

base::Result<bool> outbound_allowed(const fs::path& root, std::string_view address) {
  auto parsed = platform::parse_ip_literal(address);
  if (!parsed) return base::fail("not an address: " + std::string(address));
  auto rules = load_rules(root);
  if (!rules) return base::fail(rules.error());
  for (const auto& rule : *rules) {
    // Allow rules needn't be looked at: they can't override a block, and traffic passes by
    // default. Thus the order of rules doesn't matter either.
    if (rule.enabled && rule.dir == "out" && rule.action == "block" && matches(rule, *parsed)) {
      return false;
    }
  }
  return true;
}

}  // namespace fake_firewall
