// The text rules of the core module: what is read back from a configuration, the totals of a
// statistics answer, the orphan script and its count, and the relay files' JSON.
#include <gtest/gtest.h>

#include "src/xray/xray_orphans.h"
#include "src/xray/xray_query.h"
#include "src/xray/xray_relay.h"

namespace {

// A text that does not parse fails the test but does not stop it: EXPECT_TRUE carries on, so the
// caller gets a default Value and the message shows the offending text.
base::json::Value parsed(std::string_view text) {
  auto value = base::json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : base::json::Value();
}

TEST(XrayConfigReadBack, ApiPort) {
  // The first inbound tagged "api" decides, so 10090 wins over the later 2. Both ends of the
  // 16-bit range, 0 and 65535, are taken as they are. Everything else falls back to 10085: a port
  // of 70000 or -1, a port given as text, a number written as 10086.0 or 1e4 although its value is
  // whole, a tag in other case, and "inbounds" that is not an array.
  const std::vector<std::pair<std::string_view, std::uint16_t>> cases = {
      {R"({"inbounds":[{"tag":"x","port":1},{"tag":"api","port":10090},{"tag":"api","port":2}]})",
       10090},
      {R"({"inbounds":[{"tag":"api","port":0}]})", 0},
      {R"({"inbounds":[{"tag":"api","port":65535}]})", 65535},
      {R"({"inbounds":[{"tag":"api","port":70000}]})", 10085},
      {R"({"inbounds":[{"tag":"api","port":"10086"}]})", 10085},
      {R"({"inbounds":[{"tag":"api","port":-1}]})", 10085},
      {R"({"inbounds":[{"tag":"api","port":10086.0}]})", 10085},
      {R"({"inbounds":[{"tag":"api","port":1e4}]})", 10085},
      {R"({"inbounds":[{"tag":"API","port":10086}]})", 10085},
      {R"({"inbounds":{"tag":"api","port":10086}})", 10085},
      {R"({})", 10085},
  };
  for (const auto& [text, port] : cases) EXPECT_EQ(xray::api_port_of(parsed(text)), port) << text;
}

TEST(XrayConfigReadBack, LocalInboundPorts) {
  const auto ports = xray::local_inbound_ports_of(parsed(R"({"inbounds":[
      {"port":1,"listen":"127.0.0.1"}, {"port":2,"listen":"192.168.1.5"}, {"port":3},
      {"port":4,"listen":null}, {"port":5,"listen":7}, {"port":6,"listen":"::"},
      {"port":7,"listen":"localhost"}, {"port":8,"listen":"LOCALHOST"}, {"port":"9"},
      {"port":70000}, {"port":1,"listen":"0.0.0.0"}, {"port":0,"listen":"::1"}]})"));
  // Port 2 goes because of its LAN address and 8 because "LOCALHOST" is matched by case; "9" and
  // 70000 are no usable ports. A missing, null or non-text "listen" keeps the port. Order and
  // duplicates stay, hence the second 1.
  EXPECT_EQ(ports, (std::vector<std::uint16_t>{1, 3, 4, 5, 6, 7, 1, 0}));
  EXPECT_TRUE(xray::local_inbound_ports_of(parsed(R"({"inbounds":{}})")).empty());
}

TEST(XrayStats, TotalsOfACoreAnswer) {
  // In the second case 42 + 17 gives 59, and the last value is 2^64, one more than 64 bits hold,
  // so it adds nothing. An entry without "value" also adds 0.
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {R"({"stat":[{"name":"inbound>>>socks>>>traffic>>>uplink","value":1024},
                   {"name":"outbound>>>direct>>>traffic>>>downlink","value":7},
                   {"name":"inbound>>>socks>>>traffic>>>downlink"}]})",
       R"({"upload":1024,"download":7})"},
      // Values: a text with an optional "+" counts; negatives, fractions and other texts add 0.
      {R"({"stat":[{"name":"uplink","value":"+42"},{"name":"uplink","value":"17"},
                   {"name":"uplink","value":-5},{"name":"uplink","value":1.5},
                   {"name":"uplink","value":"-3"},{"name":"uplink","value":"4x"},
                   {"name":"uplink","value":"18446744073709551616"}]})",
       R"({"upload":59,"download":0})"},
      // Names: "uplink" anywhere wins over "downlink"; other names and non-texts are skipped.
      {R"({"stat":[{"name":"user>>>a-uplinkx>>>downlink","value":3},{"name":"x","value":9},
                   {"name":5,"value":1},{"value":2},{"name":"a>>>downlink","value":4}]})",
       R"({"upload":3,"download":4})"},
      {"{}", R"({"upload":0,"download":0})"},
      {R"({"stat":{}})", R"({"upload":0,"download":0})"},
      {"not json", R"({"upload":0,"download":0})"},
      {"", R"({"upload":0,"download":0})"},
  };
  for (const auto& [out, totals] : cases) {
    // Text that is not JSON, even an empty one, still succeeds with zero totals. The ASSERT has to
    // come before the dereference below.
    auto answer = xray::stats_from_output(out);
    ASSERT_TRUE(answer.has_value()) << out;
    EXPECT_EQ(*answer, totals) << out;
  }
  // Bytes that are not UTF-8 are the one failure tested here. The JSON before the stray byte is 11
  // bytes long, so the zero-based offset in the message is 11.
  auto not_text = xray::stats_from_output("{\"stat\":[]}\xff");
  ASSERT_FALSE(not_text.has_value());
  EXPECT_EQ(not_text.error(), "解析输出失败: invalid UTF-8 sequence at byte 11");
}

TEST(XrayOrphans, ScriptQuotesEverySingleQuoteKind) {
  // PowerShell accepts the typographic quotes U+2018 to U+201B as single quotes too, so each of
  // them is doubled like the ASCII one; a lone one would end the string early. The @() around $p
  // makes Count work for no process and for one.
  EXPECT_EQ(xray::orphan_cleanup_script("C:\\A's \xE2\x80\x98x\xE2\x80\x99\xE2\x80\x9A\xE2\x80\x9B"
                                        "\\xray.exe"),
            "$p = Get-Process -Name xray -ErrorAction SilentlyContinue | Where-Object { $_.Path "
            "-eq 'C:\\A''s \xE2\x80\x98\xE2\x80\x98x\xE2\x80\x99\xE2\x80\x99\xE2\x80\x9A\xE2\x80"
            "\x9A\xE2\x80\x9B\xE2\x80\x9B\\xray.exe' }; $p | Stop-Process -Force -ErrorAction "
            "SilentlyContinue; @($p).Count");
}

TEST(XrayOrphans, CountIsTrimmedThenReadAsUnsignedDecimal) {
  // A leading "+" is accepted, so "  +12 \n" gives 12. A sign of minus, inner blanks, letters or
  // no digits at all give 0 instead of an error.
  const std::vector<std::pair<std::string_view, std::uint64_t>> cases = {
      {"3\r\n", 3}, {"  +12 \n", 12}, {"0", 0}, {"", 0}, {"-1", 0}, {"2 3", 0}, {"x", 0}};
  for (const auto& [out, count] : cases) {
    EXPECT_EQ(xray::orphan_count_from_output(out), count) << out;
  }
}

TEST(XrayRelay, FilesHaveTheirKeysInByteOrderAtEveryDepth) {
  // Byte order puts capitals first, so "B" precedes "a". Of the two "tag" keys the later value
  // survives, and "é" is written as it is, not as an escape.
  EXPECT_EQ(xray::dump_sorted(parsed(
                R"({"tag":"r","b":[{"z":1,"a":{"y":"é","B":null,"a":2}}],"A":true,"tag":"last"})")),
            R"({"A":true,"b":[{"a":{"B":null,"a":2,"y":"é"},"z":1}],"tag":"last"})");
  EXPECT_EQ(xray::relay_file_name(2), "relay-delta-add-2.json");
}

}  // namespace
