// fake-xray: a stand-in for the Xray core on loopback.
//
//   fake-xray -config PATH
//       Runs the configuration: binds every inbound on 127.0.0.1, relays SOCKS5 ("socks") and
//       HTTP proxy ("http") traffic to loopback targets, counts the bytes per inbound and
//       outbound tag, and serves the api sub-commands on the inbound tagged as the api's tag
//       (config "api"."tag", default "api"). Writes nothing to standard output.
//   fake-xray api statsquery --server=H:P [-json]
//   fake-xray api rmo --server=H:P TAG...
//   fake-xray api ado --server=H:P FILE...
//       Ask the running core at H:P; output and exit code as the core's own tool gives them.
//
// Traffic through an inbound leaves through the first outbound of the current list. Counters
// exist only when the configuration has "stats", and only the kinds that
// "policy"."system"."statsInboundUplink" (and ...Downlink, statsOutboundUplink, ...Downlink)
// switch on.
//
// The "geoip:" and "geosite:" codes of the routing rules and the dns servers need geoip.dat and
// geosite.dat beside the program, holding those codes, as the core's do; otherwise the document
// is refused.
//
// Knobs, in the configuration's top-level object "fake":
//   "crashAfterMs": N        the core ends with exit code 70 after N ms
//   "neverListens": true     the core binds no inbound and just runs (crashAfterMs still holds)
//   "exitAtOnce": true       the core writes a line to each of its outputs and exits with 23
//   "refuseTags": [TAG...]   "ado" of an outbound with one of these tags fails
//   "statsOutputHex": HEX    "statsquery" prints exactly these bytes instead of the counters
//   "statsExitCode": N       "statsquery" exits with N
//   "journal": PATH          every api request is appended to PATH as one JSON line
// A test that cannot reach the configuration (the page builds it) names a JSON file in
// NORTWICK_FAKE_XRAY_KNOBS: its object's keys, read at each core start, win over the
// configuration's "fake" (a missing file: none; an unreadable one: the core does not start).

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "platform/env.h"
#include "tools/fake_core/sockets.h"

namespace {

using base::json::Array;
using base::json::Object;
using base::json::Value;
using fake_core::kNoSocket;
using fake_core::Socket;

// ---- small socket helpers ----

bool send_all(Socket fd, std::string_view bytes) {
  // A send may take just part of the bytes, so the rest is offered again until nothing is left. On
  // false, some of the bytes may already have gone out.
  while (!bytes.empty()) {
    const long n = fake_core::send_some(fd, bytes.data(), bytes.size());
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads may come in pieces; the loop goes on until `size` bytes are there. An end of stream before
// that is a failure, while a size of 0 succeeds without touching the socket.
bool recv_exact(Socket fd, char* into, std::size_t size) {
  while (size > 0) {
    const long n = fake_core::receive_some(fd, into, size);
    if (n <= 0) return false;
    into += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Reads byte by byte so that nothing after the newline is taken from the socket. The newline is
// not part of the result, and a line cut off by the end of the stream is dropped.
std::optional<std::string> recv_line(Socket fd) {
  std::string line;
  char c;
  while (fake_core::receive_some(fd, &c, 1) == 1) {
    if (c == '\n') return line;
    line.push_back(c);
  }
  return std::nullopt;
}

// Port 0 lets the system choose a free port. The caller owns the returned socket; when bind or
// listen fails it is closed here.
Socket listen_on_loopback(std::uint16_t port) {
  const Socket fd = fake_core::open_socket(AF_INET);
  if (fd == kNoSocket) return kNoSocket;
  fake_core::allow_address_reuse(fd);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 64) != 0) {
    fake_core::close_socket(fd);
    return kNoSocket;
  }
  return fd;
}

// Connects to a loopback target only; kNoSocket otherwise.
Socket connect_loopback(const sockaddr_storage& target, socklen_t length) {
  if (target.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&target);
    if ((ntohl(v4->sin_addr.s_addr) >> 24) != 127) return kNoSocket;
  } else if (target.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&target);
    if (!IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr)) return kNoSocket;
  } else {
    return kNoSocket;
  }
  const Socket fd = fake_core::open_socket(target.ss_family);
  if (fd == kNoSocket) return kNoSocket;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&target), length) != 0) {
    fake_core::close_socket(fd);
    return kNoSocket;
  }
  return fd;
}

// "localhost" or an address literal; nothing else is looked up.
Socket connect_host(const std::string& host, std::uint16_t port) {
  const std::string name = host == "localhost" ? "127.0.0.1" : host;
  addrinfo hints{};
  // AI_NUMERICHOST makes getaddrinfo fail on a host name instead of asking a name server. That is
  // why "localhost" is replaced by its address above.
  hints.ai_flags = AI_NUMERICHOST;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(name.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return kNoSocket;
  sockaddr_storage target{};
  // The address is copied out because freeaddrinfo releases the memory that ai_addr points to;
  // sockaddr_storage has room for either family.
  std::memcpy(&target, found->ai_addr, found->ai_addrlen);
  const socklen_t length = static_cast<socklen_t>(found->ai_addrlen);
  ::freeaddrinfo(found);
  return connect_loopback(target, length);
}

std::string to_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // The bytes are taken as unsigned: with a signed char, values from 0x80 up would shift to a
  // negative index into kDigits.
  for (const unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

std::string from_hex(std::string_view hex) {
  // Setting bit 0x20 folds capitals to small letters, so 'F' becomes 'f' and gives 15. The input
  // has to be hex digits, as nothing is checked here; an odd last digit is ignored by the loop
  // below.
  auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(nibble(hex[i]) * 16 + nibble(hex[i + 1])));
  }
  return out;
}

std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // An empty file gives an empty string, which callers can tell from a file that did not open.
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// ---- the routing data files ----
//
// As the core does, a document that names a "geoip:" or "geosite:" code (or "ext:FILE:CODE")
// needs the file that holds it beside the executable, with that code in it; otherwise the core
// refuses the document before it binds anything.

std::string ascii_upper(std::string text) {
  // Changes a to z and leaves other bytes alone, whatever the locale, so UTF-8 text stays intact.
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// The codes of a GeoIPList or GeoSiteList (protocol buffers: field 1 of every entry of the list's
// field 1), upper case; nothing when the bytes are not such a list.
std::optional<std::vector<std::string>> codes_of(std::string_view bytes) {
  // Reads a base-128 number, lowest seven bits first, and takes its bytes off the view. For AC 02
  // the first byte gives 44 and the second 2 << 7 = 256, together 300. It fails when the bytes run
  // out or the tenth byte still announces another.
  auto varint = [](std::string_view& in) -> std::optional<std::uint64_t> {
    std::uint64_t value = 0;
    for (int shift = 0; shift < 64 && !in.empty(); shift += 7) {
      const auto byte = static_cast<unsigned char>(in.front());
      in.remove_prefix(1);
      value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
      if ((byte & 0x80) == 0) return value;
    }
    return std::nullopt;
  };
  // The length-delimited field `number` of a message, each occurrence.
  auto fields = [&](std::string_view message, std::uint64_t number)
      -> std::optional<std::vector<std::string_view>> {
    // The views found here point into `message`, so nothing is copied; the bytes given to codes_of
    // must stay alive until it returns.
    std::vector<std::string_view> found;
    while (!message.empty()) {
      auto key = varint(message);
      if (!key) return std::nullopt;
      // The low three bits of a key are the wire type and the rest is the field number: 0x0A is
      // field 1 with type 2. Numbers (type 0) are read just to step over them, and a type other
      // than 0 or 2 rejects the whole message.
      if ((*key & 7) == 0) {
        if (!varint(message)) return std::nullopt;
        continue;
      }
      if ((*key & 7) != 2) return std::nullopt;
      auto length = varint(message);
      if (!length || *length > message.size()) return std::nullopt;
      if ((*key >> 3) == number) found.push_back(message.substr(0, *length));
      // Skips the content whether it was collected or not, so that the next key is read from the
      // right place.
      message.remove_prefix(*length);
    }
    return found;
  };
  auto entries = fields(bytes, 1);
  if (!entries) return std::nullopt;
  std::vector<std::string> codes;
  for (std::string_view entry : *entries) {
    auto code = fields(entry, 1);
    // An entry needs exactly one code; one entry without it rejects the whole list. An empty file
    // has no entries and yields an empty list, so the caller reports a missing code, not an
    // unreadable file.
    if (!code || code->size() != 1) return std::nullopt;
    codes.push_back(ascii_upper(std::string((*code)[0])));
  }
  return codes;
}

// Why the core would refuse `entry` of a rule's list (`kind` "ip" or "domain"); nothing when it
// can use it.
std::optional<std::string> routing_data_refusal(const std::filesystem::path& folder,
                                                const std::string& entry, const std::string& kind) {
  std::string file;
  std::string code;
  if (entry.starts_with("geoip:") && kind == "ip") {
    file = "geoip.dat";
    code = entry.substr(6);
    // A negated "geoip:!cn" needs the same list as "geoip:cn", so the mark is dropped before the
    // lookup.
    if (code.starts_with("!")) code.erase(0, 1);
  } else if (entry.starts_with("geosite:") && kind == "domain") {
    file = "geosite.dat";
    code = entry.substr(8);
  } else if (entry.starts_with("ext:")) {
    // The search starts at 4 to pass the colon of "ext:" itself. "ext:my.dat:cn" gives the file
    // my.dat and the code cn, for either kind of list.
    const std::size_t colon = entry.find(':', 4);
    if (colon == std::string::npos) return "invalid external resource: " + entry;
    file = entry.substr(4, colon - 4);
    code = entry.substr(colon + 1);
  } else {
    // Plain addresses and domains need no data file. A prefix under the other kind, such as
    // "geoip:" in a domain list, also ends up here and is let through.
    return std::nullopt;
  }
  code = ascii_upper(code.substr(0, code.find('@')));  // "geosite:cn@ads": the list "CN"
  const std::string why = "failed to parse " + kind + ": " + entry + " > ";
  auto bytes = read_file(folder / file);
  if (!bytes) return why + "failed to open file: " + file;
  auto codes = codes_of(*bytes);
  if (!codes) return why + "failed to read " + file;
  if (std::find(codes->begin(), codes->end(), code) == codes->end()) {
    return why + "code not found in " + file + ": " + code;
  }
  return std::nullopt;
}

// Why the core would refuse the routing or dns data that `config` names; nothing when it has
// everything in `folder`.
std::optional<std::string> routing_data_refusal(const Value& config,
                                                const std::filesystem::path& folder) {
  // Stops at the first refusal. A missing list, one that is not an array and items that are not
  // texts are passed over, so the check speaks up just for entries it can read.
  auto each_text = [](const Value* list, const auto& fn) -> std::optional<std::string> {
    if (list == nullptr || !list->is_array()) return std::nullopt;
    for (const Value& item : list->as_array()) {
      if (!item.is_string()) continue;
      if (auto refused = fn(item.as_string())) return refused;
    }
    return std::nullopt;
  };
  auto check = [&](const Value* list, const std::string& kind) {
    return each_text(list, [&](const std::string& entry) {
      return routing_data_refusal(folder, entry, kind);
    });
  };
  const Value* routing = config.find("routing");
  const Value* rules = routing ? routing->find("rules") : nullptr;
  // Routing rules are checked before the dns servers, and within a rule the domains before the
  // addresses. With several bad entries, this order decides which one the message names.
  if (rules && rules->is_array()) {
    for (const Value& rule : rules->as_array()) {
      for (const char* key : {"domain", "domains"}) {
        if (auto refused = check(rule.find(key), "domain")) return refused;
      }
      for (const char* key : {"ip", "source"}) {
        if (auto refused = check(rule.find(key), "ip")) return refused;
      }
    }
  }
  const Value* dns = config.find("dns");
  const Value* servers = dns ? dns->find("servers") : nullptr;
  if (servers && servers->is_array()) {
    for (const Value& server : servers->as_array()) {
      if (auto refused = check(server.find("domains"), "domain")) return refused;
      if (auto refused = check(server.find("expectIPs"), "ip")) return refused;
    }
  }
  return std::nullopt;
}

// ---- the running core ----

struct Knobs {
  // Being optional tells "not given" from a delay of 0; stats_output likewise tells "not given"
  // from an output of no bytes.
  std::optional<std::int64_t> crash_after_ms;
  bool never_listens = false;
  bool exit_at_once = false;
  std::vector<std::string> refuse_tags;
  std::optional<std::string> stats_output;
  int stats_exit_code = 0;
  std::string journal;
};

// Holds the state that all connection threads share: the outbound list, whose first entry carries
// new traffic, and the byte counters. The constructor runs before any of those threads exist and
// takes no lock; from then on the lists are used under mutex_, while the knobs and flags are just
// read.
class Core {
 public:
  Core(const Value& config, const Value* outside_knobs) {
    const Value* fake = config.find("fake");
    if (fake != nullptr) read_knobs(*fake);
    // Read after the configuration's own knobs, so a single value given here overwrites the one
    // from there.
    if (outside_knobs != nullptr) read_knobs(*outside_knobs);
    const Value* api = config.find("api");
    if (api != nullptr && api->find("tag") != nullptr) api_tag_ = api->find("tag")->as_string();
    stats_ = config.find("stats") != nullptr;
    if (const Value* policy = config.find("policy"); policy && policy->find("system")) {
      const Value& system = *policy->find("system");
      auto on = [&](const char* key) { return system.find(key) && system.find(key)->as_bool(); };
      inbound_up_ = on("statsInboundUplink");
      inbound_down_ = on("statsInboundDownlink");
      outbound_up_ = on("statsOutboundUplink");
      outbound_down_ = on("statsOutboundDownlink");
    }
    // Comes after the flags above on purpose: add_outbound_tag looks at stats_ and the outbound
    // flags to decide whether the new tag gets counters.
    if (const Value* outbounds = config.find("outbounds"); outbounds && outbounds->is_array()) {
      for (const Value& outbound : outbounds->as_array()) add_outbound_tag(tag_of(outbound));
    }
  }

  const Knobs& knobs() const { return knobs_; }
  const std::string& api_tag() const { return api_tag_; }

  // run_core calls this before it starts the inbound's accept loop. Traffic that came earlier
  // would find no counter and go uncounted.
  void register_inbound(const std::string& tag) {
    std::lock_guard lock(mutex_);
    register_counters("inbound", tag, inbound_up_, inbound_down_);
  }

  // The tag of the outbound that traffic leaves through now.
  std::string current_outbound() {
    // Returned as a copy because rmo may erase the entry once the lock is released. The result is
    // empty when no outbound is left; an empty tag has no counters, so such bytes are counted for
    // the inbound alone.
    std::lock_guard lock(mutex_);
    return outbounds_.empty() ? std::string() : outbounds_.front();
  }

  void count(const std::string& inbound, const std::string& outbound, bool up, std::size_t n) {
    // One lock covers both additions, so a statsquery cannot see a chunk on the inbound that is
    // still missing on the outbound.
    std::lock_guard lock(mutex_);
    const char* direction = up ? "uplink" : "downlink";
    add_to("inbound>>>" + inbound + ">>>traffic>>>" + direction, n);
    add_to("outbound>>>" + outbound + ">>>traffic>>>" + direction, n);
  }

  // One api request; answers {"code","outHex","err"}.
  Value serve(const Value& request) {
    // Written before the command is looked at, so failing and unknown commands are recorded too.
    // journal takes mutex_ itself and the handlers take it again; the mutex is not recursive, so
    // this call must stay outside their locks.
    journal(request);
    const std::string cmd = request.find("cmd") ? request.find("cmd")->as_string() : "";
    if (cmd == "statsquery") return statsquery();
    if (cmd == "rmo") return rmo(request);
    if (cmd == "ado") return ado(request);
    return reply(1, "", "unknown api command " + cmd + "\n");
  }

 private:
  static std::string tag_of(const Value& item) {
    // A tag that is not a text counts as no tag.
    const Value* tag = item.find("tag");
    return tag && tag->is_string() ? tag->as_string() : std::string();
  }

  // The output travels as hex because statsOutputHex may hold bytes that are not valid in a JSON
  // text; run_api turns it back before printing.
  static Value reply(int code, const std::string& out, const std::string& err) {
    return Value(
        Object{{"code", Value(code)}, {"outHex", Value(to_hex(out))}, {"err", Value(err)}});
  }

  void read_knobs(const Value& fake) {
    if (const Value* v = fake.find("crashAfterMs")) knobs_.crash_after_ms = v->as_i64();
    if (const Value* v = fake.find("neverListens")) knobs_.never_listens = v->as_bool();
    if (const Value* v = fake.find("exitAtOnce")) knobs_.exit_at_once = v->as_bool();
    if (const Value* v = fake.find("refuseTags")) {
      for (const Value& tag : v->as_array()) knobs_.refuse_tags.push_back(tag.as_string());
    }
    if (const Value* v = fake.find("statsOutputHex"))
      knobs_.stats_output = from_hex(v->as_string());
    if (const Value* v = fake.find("statsExitCode")) knobs_.stats_exit_code = *v->as_i64();
    if (const Value* v = fake.find("journal")) knobs_.journal = v->as_string();
  }

  // Needs mutex_ held, except in the constructor. emplace leaves an existing counter alone, and
  // rmo does not erase counters, so an outbound that is removed and added again goes on from its
  // old total.
  void register_counters(const std::string& kind, const std::string& tag, bool up, bool down) {
    if (!stats_ || tag.empty()) return;
    if (up) counters_.emplace(kind + ">>>" + tag + ">>>traffic>>>uplink", 0);
    if (down) counters_.emplace(kind + ">>>" + tag + ">>>traffic>>>downlink", 0);
  }

  void add_to(const std::string& name, std::size_t n) {
    // Uses find instead of operator[], which would create a counter for a tag or direction that is
    // not switched on.
    if (auto it = counters_.find(name); it != counters_.end()) it->second += n;
  }

  void add_outbound_tag(const std::string& tag) {
    // New tags go to the end, so an added outbound carries traffic only after those before it are
    // removed. Like register_counters, this expects the lock to be held.
    outbounds_.push_back(tag);
    register_counters("outbound", tag, outbound_up_, outbound_down_);
  }

  void journal(const Value& request) {
    if (knobs_.journal.empty()) return;
    // The lock keeps lines from two api clients from mixing. The stream is closed before the lock
    // is released, and so before the request is answered.
    std::lock_guard lock(mutex_);
    std::ofstream out(knobs_.journal, std::ios::app | std::ios::binary);
    out << base::json::dump(request) << "\n";
  }

  Value statsquery() {
    // Needs no lock, as the knobs do not change after construction. The exit code knob holds for
    // this output and for the real counters alike.
    if (knobs_.stats_output) return reply(knobs_.stats_exit_code, *knobs_.stats_output, "");
    std::lock_guard lock(mutex_);
    Array stat;
    // The map hands out the counters sorted by name, which keeps the output stable. A counter at 0
    // is listed by name without "value", and with no counters at all the document is an empty
    // object.
    for (const auto& [name, value] : counters_) {
      Object counter{{"name", Value(name)}};
      if (value != 0) counter.emplace_back("value", Value(value));
      stat.push_back(Value(std::move(counter)));
    }
    const Value document = stat.empty() ? Value(Object{}) : Value(Object{{"stat", Value(stat)}});
    return reply(knobs_.stats_exit_code,
                 base::json::dump(document, base::json::Style::Pretty) + "\n", "");
  }

  Value rmo(const Value& request) {
    std::lock_guard lock(mutex_);
    std::string out;
    // Tags are removed one by one and nothing is rolled back. For a, x, b with x unknown, a is
    // gone, b stays, and the reply has code 1 with the line about a in its output.
    for (const Value& tag : request.find("tags")->as_array()) {
      auto it = std::find(outbounds_.begin(), outbounds_.end(), tag.as_string());
      if (it == outbounds_.end()) {
        return reply(1, out, "failed to remove outbound " + tag.as_string() + ": not found\n");
      }
      outbounds_.erase(it);
      out += "removed outbound: " + tag.as_string() + "\n";
    }
    return reply(0, out, "");
  }

  Value ado(const Value& request) {
    std::lock_guard lock(mutex_);
    std::string out;
    for (const Value& file : request.find("files")->as_array()) {
      // The path serves for the messages only. The content came with the request, read by the
      // process that asked, so the core does not open the file.
      const std::string& path = file.find("path")->as_string();
      out += "adding outbounds from " + path + "\n";
      auto document = base::json::parse(file.find("content")->as_string());
      const Value* outbounds = document ? document->find("outbounds") : nullptr;
      if (outbounds == nullptr || !outbounds->is_array()) {
        return reply(1, out, "failed to read outbounds from " + path + "\n");
      }
      // As in rmo, outbounds added before a failure stay. The refused tags are checked before
      // duplicates, so a tag that is both gets the "refused" message. A second outbound without a
      // tag counts as a duplicate of the first.
      for (const Value& outbound : outbounds->as_array()) {
        const std::string tag = tag_of(outbound);
        if (std::find(knobs_.refuse_tags.begin(), knobs_.refuse_tags.end(), tag) !=
            knobs_.refuse_tags.end()) {
          return reply(1, out, "outbound " + tag + " refused\n");
        }
        if (std::find(outbounds_.begin(), outbounds_.end(), tag) != outbounds_.end()) {
          return reply(1, out, "existing tag found: " + tag + "\n");
        }
        add_outbound_tag(tag);
        out += "added outbound: " + tag + "\n";
      }
    }
    return reply(0, out, "");
  }

  Knobs knobs_;
  std::string api_tag_ = "api";
  bool stats_ = false;
  bool inbound_up_ = false, inbound_down_ = false, outbound_up_ = false, outbound_down_ = false;
  std::mutex mutex_;  // guards everything below
  std::vector<std::string> outbounds_;
  std::map<std::string, std::uint64_t> counters_;
};

// Copies `from` to `to` until the end, counting every chunk; then half-closes `to`.
void pump(Core& core, Socket from, Socket to, const std::string& inbound, const std::string& outbound,
          bool up) {
  char chunk[16 * 1024];
  for (;;) {
    const long n = fake_core::receive_some(from, chunk, sizeof chunk);
    if (n <= 0) break;
    if (!send_all(to, std::string_view(chunk, static_cast<std::size_t>(n)))) break;
    // Counted after the send succeeded, so a chunk that could not be passed on adds nothing.
    core.count(inbound, outbound, up, static_cast<std::size_t>(n));
  }
  // Closes just the sending side: the peer sees the end of the data while the other direction can
  // still finish, as when a client ends its request and then waits for the answer.
  fake_core::shutdown_send(to);
}

void relay(Core& core, Socket client, Socket target, const std::string& inbound) {
  // Asked once per connection. An rmo or ado during the transfer changes where later connections
  // go, while this one stays on its first tag.
  const std::string outbound = core.current_outbound();
  // The second direction needs its own thread, since each pump blocks in its reads. The lambda
  // refers to locals of this function, so the join must come before the return, and also before
  // target is closed. The client socket is left to accept_loop.
  std::thread down([&] { pump(core, target, client, inbound, outbound, false); });
  pump(core, client, target, inbound, outbound, true);
  down.join();
  fake_core::close_socket(target);
}

void serve_socks(Core& core, Socket client, const std::string& inbound) {
  unsigned char head[2];
  if (!recv_exact(client, reinterpret_cast<char*>(head), 2) || head[0] != 5) return;
  // The offered methods are read to get them out of the way and are not examined; the answer is
  // method 0, no authentication. The length 2 below is needed because a plain literal would end at
  // its zero byte.
  std::string methods(head[1], '\0');
  if (!recv_exact(client, methods.data(), methods.size())) return;
  if (!send_all(client, std::string("\x05\x00", 2))) return;
  // The four bytes are version, command, reserved and address type. Only command 1, CONNECT, goes
  // on; for others the connection ends without a reply.
  unsigned char request[4];
  if (!recv_exact(client, reinterpret_cast<char*>(request), 4) || request[1] != 1) return;
  std::string host;
  if (request[3] == 1) {
    unsigned char v4[4];
    if (!recv_exact(client, reinterpret_cast<char*>(v4), 4)) return;
    char text[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, v4, text, sizeof text);
    host = text;
  } else if (request[3] == 3) {
    unsigned char length;
    if (!recv_exact(client, reinterpret_cast<char*>(&length), 1)) return;
    // A name has one length byte in front, so it has at most 255 bytes. It may also be an address
    // written as text; connect_host decides whether it is usable.
    host.resize(length);
    if (!recv_exact(client, host.data(), length)) return;
  } else if (request[3] == 4) {
    unsigned char v6[16];
    if (!recv_exact(client, reinterpret_cast<char*>(v6), 16)) return;
    char text[INET6_ADDRSTRLEN];
    ::inet_ntop(AF_INET6, v6, text, sizeof text);
    host = text;
  } else {
    return;
  }
  unsigned char port_bytes[2];
  if (!recv_exact(client, reinterpret_cast<char*>(port_bytes), 2)) return;
  // The port comes high byte first: 1F 90 is 31 * 256 + 144 = 8080.
  const std::uint16_t port = static_cast<std::uint16_t>(port_bytes[0] << 8 | port_bytes[1]);
  const Socket target = connect_host(host, port);
  // Ten bytes: version, status, then reserved, address type 1 and a zero address and port. The
  // status is 0 for success and 5, connection refused, for whatever kept connect_host from
  // connecting.
  const std::string answer = std::string("\x05", 1) + (target == kNoSocket ? "\x05" : std::string(1, '\0')) +
                             std::string("\x00\x01\x00\x00\x00\x00\x00\x00", 8);
  if (!send_all(client, answer) || target == kNoSocket) {
    if (target != kNoSocket) fake_core::close_socket(target);
    return;
  }
  relay(core, client, target, inbound);
}

// "host:port" of an authority, with [v6] brackets removed.
bool split_authority(std::string authority, std::string& host, std::uint16_t& port) {
  // The last colon is used because an IPv6 address has colons of its own: "[::1]:8080" splits into
  // "::1" and 8080. Without a colon the result is false, and host and port keep their values.
  const auto colon = authority.rfind(':');
  if (colon == std::string::npos) return false;
  host = authority.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  port = static_cast<std::uint16_t>(std::atoi(authority.c_str() + colon + 1));
  return true;
}

void serve_http(Core& core, Socket client, const std::string& inbound) {
  std::string head;
  char c;
  // Reads one byte at a time and stops right behind the blank line, so a body or tunnelled data
  // stays in the socket for relay. A head that grows past 64 KiB ends the connection.
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (fake_core::receive_some(client, &c, 1) != 1 || head.size() > 64 * 1024) return;
    head.push_back(c);
  }
  const auto line_end = head.find("\r\n");
  const std::string line = head.substr(0, line_end);
  const auto first = line.find(' ');
  // Without a first space, first + 1 wraps to 0 and this search finds nothing either, so the check
  // below covers both cases.
  const auto second = line.find(' ', first + 1);
  if (first == std::string::npos || second == std::string::npos) return;
  const std::string method = line.substr(0, first);
  const std::string uri = line.substr(first + 1, second - first - 1);
  std::string host;
  std::uint16_t port = 0;
  // For CONNECT the head is meant for the proxy and is not passed on, so just the tunnelled bytes
  // are counted, by pump.
  if (method == "CONNECT") {
    if (!split_authority(uri, host, port)) return;
    const Socket target = connect_host(host, port);
    if (target == kNoSocket) {
      send_all(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    if (!send_all(client, "HTTP/1.1 200 Connection established\r\n\r\n")) {
      fake_core::close_socket(target);
      return;
    }
    relay(core, client, target, inbound);
    return;
  }
  if (!uri.starts_with("http://")) return;
  const auto path_start = uri.find('/', 7);
  std::string authority = uri.substr(7, path_start - 7);
  if (authority.find(':') == std::string::npos) authority += ":80";
  if (!split_authority(authority, host, port)) return;
  const Socket target = connect_host(host, port);
  if (target == kNoSocket) {
    send_all(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
    return;
  }
  const std::string path = path_start == std::string::npos ? "/" : uri.substr(path_start);
  const std::string forwarded = method + " " + path + line.substr(second) + head.substr(line_end);
  if (!send_all(target, forwarded)) {
    fake_core::close_socket(target);
    return;
  }
  // The head was sent directly and not through pump, so its bytes are added here, in the rewritten
  // length.
  core.count(inbound, core.current_outbound(), true, forwarded.size());
  relay(core, client, target, inbound);
}

void serve_api(Core& core, Socket client) {
  auto line = recv_line(client);
  if (!line) return;
  auto request = base::json::parse(*line);
  // One request line gets one answer line, and then the connection is closed. A line that is not
  // JSON gets an answer without "outHex", which run_api reports as no answer.
  const Value answer = request ? core.serve(*request) : Value(Object{{"code", Value(1)}});
  send_all(client, base::json::dump(answer) + "\n");
}

void accept_loop(Core& core, Socket listener, std::string protocol, std::string tag) {
  for (;;) {
    const Socket client = fake_core::accept_client(listener);
    if (client == kNoSocket) continue;
    // The thread is detached and outlives this round of the loop, so it copies the socket and both
    // strings. It owns the client socket: the serve functions return on many paths without closing
    // it, and the close at the end covers them all.
    std::thread([&core, client, protocol, tag] {
      // The tag is compared before the protocol, so the api inbound answers api requests whatever
      // protocol it names. Connections to an inbound of an unknown protocol are just closed.
      if (tag == core.api_tag()) {
        serve_api(core, client);
      } else if (protocol == "socks") {
        serve_socks(core, client, tag);
      } else if (protocol == "http") {
        serve_http(core, client, tag);
      }
      fake_core::close_socket(client);
    }).detach();
  }
}

int run_core(const std::string& config_path) {
  auto text = read_file(base::path_from_os_text(config_path));
  if (!text) {
    std::fprintf(stderr, "fake-xray: cannot read %s: %s\n", config_path.c_str(),
                 std::strerror(errno));
    return 23;
  }
  auto config = base::json::parse(*text);
  if (!config) {
    std::fprintf(stderr, "fake-xray: bad configuration: %s\n", config.error().c_str());
    return 23;
  }
  std::optional<Value> outside_knobs;
  if (const auto knobs_path = platform::get_env("NORTWICK_FAKE_XRAY_KNOBS")) {
    // With an error code argument, exists does not throw, and a path it cannot examine counts as
    // missing. A file that exists but holds no JSON object stops the start.
    std::error_code missing;
    if (std::filesystem::exists(base::path_from_os_text(*knobs_path), missing)) {
      if (const auto knobs_text = read_file(base::path_from_os_text(*knobs_path))) {
        if (auto knobs = base::json::parse(*knobs_text); knobs && knobs->is_object()) {
          outside_knobs = std::move(*knobs);
        }
      }
      if (!outside_knobs) {
        std::fprintf(stderr, "fake-xray: bad knobs file %s\n", knobs_path->c_str());
        return 23;
      }
    }
  }
  // The data files are looked for beside the program as it was started (a hard link's own
  // folder, not its target's).
  auto program = platform::current_executable();
  // When the program's own path is not known, the folder is empty and the data files are looked
  // for in the current directory.
  const std::filesystem::path folder = program ? program->parent_path() : std::filesystem::path();
  if (auto refused = routing_data_refusal(*config, folder)) {
    std::fprintf(stderr, "Failed to start: %s\n", refused->c_str());
    return 23;
  }
  // Static because detached connection threads keep references to it; a local object would be gone
  // as soon as this function returned.
  static Core core(*config, outside_knobs ? &*outside_knobs : nullptr);
  if (core.knobs().exit_at_once) {
    std::printf("fake-xray: starting as asked\n");
    std::fflush(stdout);
    std::fprintf(stderr, "fake-xray: exiting at once as asked\n");
    return 23;
  }
  std::vector<std::thread> loops;
  // With neverListens the list is treated as absent: nothing is bound, and control goes on to the
  // waiting below.
  const Value* inbounds = core.knobs().never_listens ? nullptr : config->find("inbounds");
  if (core.knobs().never_listens) std::fprintf(stderr, "fake-xray: not listening as asked\n");
  if (inbounds && inbounds->is_array()) {
    for (const Value& inbound : inbounds->as_array()) {
      const Value* port = inbound.find("port");
      const std::string tag = inbound.find("tag") ? inbound.find("tag")->as_string() : "";
      const std::string protocol =
          inbound.find("protocol") ? inbound.find("protocol")->as_string() : "";
      const Socket listener =
          listen_on_loopback(port ? static_cast<std::uint16_t>(*port->as_u64()) : 0);
      if (listener == kNoSocket) {
        std::fprintf(stderr, "fake-xray: cannot listen on port %llu\n",
                     static_cast<unsigned long long>(port ? *port->as_u64() : 0));
        return 23;
      }
      // The api's own inbound gets no counters, so asking for statistics does not change them.
      if (tag != core.api_tag()) core.register_inbound(tag);
      // std::ref is needed because std::thread copies its arguments and a Core, which holds a
      // mutex, cannot be copied.
      loops.emplace_back(accept_loop, std::ref(core), listener, protocol, tag);
    }
  }
  if (core.knobs().crash_after_ms) {
    // The delay starts after the inbounds are bound, so clients can connect until it ends. _Exit
    // then leaves without running destructors, which would otherwise meet accept threads that are
    // still running.
    std::this_thread::sleep_for(std::chrono::milliseconds(*core.knobs().crash_after_ms));
    std::fprintf(stderr, "fake-xray: crashing as asked\n");
    std::_Exit(70);
  }
  // accept_loop does not return, so the first join holds the process. With no loops, control
  // reaches the endless sleep, which keeps the process alive without a listener.
  for (auto& loop : loops) loop.join();
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// ---- the api sub-commands ----

int run_api(const std::vector<std::string>& args) {
  if (args.empty()) {
    std::fprintf(stderr, "fake-xray api: missing sub-command\n");
    return 1;
  }
  const std::string& cmd = args[0];
  std::string server;
  std::vector<std::string> rest;
  // The server may stand anywhere after the sub-command. "-json" is dropped because the output is
  // JSON anyway, and what remains is taken as tags or paths in the given order.
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i].starts_with("--server=")) {
      server = args[i].substr(9);
    } else if (args[i] != "-json") {
      rest.push_back(args[i]);
    }
  }
  Object request{{"cmd", Value(cmd)}};
  if (cmd == "rmo") {
    Array tags;
    for (const auto& tag : rest) tags.push_back(Value(tag));
    request.emplace_back("tags", Value(std::move(tags)));
  } else if (cmd == "ado") {
    Array files;
    for (const auto& path : rest) {
      const std::filesystem::path file = base::path_from_os_text(path);
      // All files are read before the core is contacted, so one that cannot be read means that
      // none of them is added.
      auto content = read_file(file);
      std::error_code error;
      const auto permissions = std::filesystem::status(file, error).permissions();
      if (!content || error) {
        std::fprintf(stderr, "failed to read %s\n", path.c_str());
        return 1;
      }
      // The permission bits in octal, so owner read and write gives "600"; the mask leaves at most
      // four digits. The core's ado does not look at the mode, but it reaches the journal with the
      // request.
      char mode[8];
      std::snprintf(mode, sizeof mode, "%03o",
                    static_cast<unsigned>(permissions & std::filesystem::perms::mask));
      files.push_back(Value(Object{{"path", Value(path)},
                                   {"mode", Value(std::string(mode))},
                                   {"content", Value(*content)}}));
    }
    request.emplace_back("files", Value(std::move(files)));
  } else if (cmd != "statsquery") {
    std::fprintf(stderr, "fake-xray api: unknown sub-command %s\n", cmd.c_str());
    return 1;
  }

  std::string host;
  std::uint16_t port = 0;
  const Socket fd = split_authority(server, host, port) ? connect_host(host, port) : kNoSocket;
  if (fd == kNoSocket) {
    std::fprintf(stderr, "failed to dial %s: connection refused\n", server.c_str());
    return 1;
  }
  std::optional<std::string> line;
  // JSON escapes line breaks inside texts, so a file content of many lines still travels as one
  // line, and the newline marks the end of the request.
  if (send_all(fd, base::json::dump(Value(std::move(request))) + "\n")) line = recv_line(fd);
  fake_core::close_socket(fd);
  // Starts as a failure, so that no line, a line that is not JSON and an answer without "outHex"
  // end in the same message.
  base::Result<Value> answer = base::fail("no answer");
  if (line) answer = base::json::parse(*line);
  if (!answer || answer->find("outHex") == nullptr) {
    std::fprintf(stderr, "failed to call %s: no answer\n", server.c_str());
    return 1;
  }
  const std::string out = from_hex(answer->find("outHex")->as_string());
  // Written by length because the output may contain zero bytes, at which fputs would stop.
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fputs(answer->find("err")->as_string().c_str(), stderr);
  // The code in the core's answer becomes this process's exit code, which is how statsExitCode
  // reaches the caller.
  return static_cast<int>(*answer->find("code")->as_i64());
}

}  // namespace

int main(int argc, char** argv) {
  // Has to come first, since both modes below open sockets.
  if (!fake_core::start_sockets()) {
    std::fprintf(stderr, "fake-xray: sockets cannot be used\n");
    return 23;
  }
  std::vector<std::string> args = platform::program_arguments(argc, argv);
  // Takes exactly two arguments; with more or fewer, the usage text is printed and the exit code
  // is 2, apart from the start failures' 23.
  if (args.size() == 2 && args[0] == "-config") return run_core(args[1]);
  if (!args.empty() && args[0] == "api") return run_api({args.begin() + 1, args.end()});
  std::fprintf(stderr, "usage: fake-xray -config PATH | fake-xray api CMD --server=H:P ...\n");
  return 2;
}
