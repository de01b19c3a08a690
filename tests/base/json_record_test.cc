/*
 * Checks the mapping between C++ structs and JSON text, in both directions, on three local record
 * types. A Fields specialization gives each type its keys, their order and which of them may be
 * missing; to_text and read_record work from that list. The Lease tests compare against one sample
 * held both as text and as a struct, through helpers that expect either success or an error. Error
 * texts are compared in full, so their wording and the field path at their end are part of what is
 * fixed here.
 */
#include "base/json_record.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace {

struct Endpoint {
  std::string host;
  std::uint16_t port = 0;
  bool operator==(const Endpoint&) const = default;
};

// Combines the member kinds that nest or may be absent: a record inside a record, a list, an
// optional, a defaulted flag and a free-form JSON value.
struct Lease {
  std::string owner;
  Endpoint server;
  std::vector<std::int32_t> ranks;
  std::optional<std::string> note;
  // True rather than false, so a test can tell a kept default from a merely zeroed flag.
  bool kill_switch = true;
  base::json::Value extra;
  bool operator==(const Lease&) const = default;
};

// Every field defaulted, so that each case below can set just the one it is about.
struct Gauge {
  std::uint16_t port = 0;
  std::int8_t offset = 0;
  std::uint64_t bytes = 0;
  std::int64_t delta = 0;
  double ratio = 0;
  bool on = false;
  std::string name;
};

}  // namespace

// A specialization has to be declared in a namespace enclosing the template, so these stand
// outside the unnamed namespace, and before the first read or write that would instantiate them.
template <>
struct base::json::Fields<Endpoint> {
  static constexpr auto list = std::make_tuple(base::json::field("host", &Endpoint::host),
                                               base::json::field("port", &Endpoint::port));
};

// The order here is both the order of written keys and the meaning of positions in the array form.
// The first three fields are required; `note` may be missing because its type is optional, the
// last two because they are declared with a default. That yields the "3 to 6 elements" expected
// below.
template <>
struct base::json::Fields<Lease> {
  static constexpr auto list = std::make_tuple(
      base::json::field("owner", &Lease::owner), base::json::field("server", &Lease::server),
      base::json::field("ranks", &Lease::ranks), base::json::field("note", &Lease::note),
      base::json::field_default("kill_switch", &Lease::kill_switch),
      base::json::field_default("extra", &Lease::extra));
};

// With no required field, a text such as {"port":-1} fails for its value alone and not for a
// missing key.
template <>
struct base::json::Fields<Gauge> {
  static constexpr auto list = std::make_tuple(base::json::field_default("port", &Gauge::port),
                                               base::json::field_default("offset", &Gauge::offset),
                                               base::json::field_default("bytes", &Gauge::bytes),
                                               base::json::field_default("delta", &Gauge::delta),
                                               base::json::field_default("ratio", &Gauge::ratio),
                                               base::json::field_default("on", &Gauge::on),
                                               base::json::field_default("name", &Gauge::name));
};

namespace base::json {
namespace {

// Spelled exactly as the compact writer does it, without spaces and in field order, because it is
// compared byte for byte as well as read. It must stay in step with sample_lease().
constexpr std::string_view kLeaseText =
    R"({"owner":"ann","server":{"host":"gw.test","port":443},"ranks":[3,-1],)"
    R"("note":"hi","kill_switch":false,"extra":{"k":[1,{"z":null}]}})";

Lease sample_lease() {
  return Lease{"ann",   {"gw.test", 443},
               {3, -1}, "hi",
               false,   Value(Object{{"k", Array{1, Object{{"z", nullptr}}}}})};
}

// EXPECT_TRUE records a failure but lets the function go on, so the fallback to an empty Lease
// avoids taking a value out of a failed result.
Lease read_ok(std::string_view text) {
  Result<Lease> lease = read_record<Lease>(text);
  EXPECT_TRUE(lease.has_value()) << text << ": " << lease.error();
  return lease.value_or(Lease{});
}

// The opposite helper: an unexpected success yields an empty text, so the caller's comparison
// fails too instead of asking a good result for its error.
std::string read_error(std::string_view text) {
  Result<Lease> lease = read_record<Lease>(text);
  EXPECT_FALSE(lease.has_value()) << text;
  return lease.has_value() ? std::string() : lease.error();
}

TEST(JsonRecordWrite, FieldsInDeclaredOrder) {
  EXPECT_EQ(to_text(sample_lease()), kLeaseText);

  // Nothing is left out when writing: an empty optional and a null value both appear as null, an
  // empty list as [], and a flag equal to its default is still written.
  Lease bare{"bo", {"h", 1}, {}, std::nullopt, true, Value()};
  EXPECT_EQ(to_text(bare), R"({"owner":"bo","server":{"host":"h","port":1},"ranks":[],"note":null,)"
                           R"("kill_switch":true,"extra":null})");
  EXPECT_EQ(to_text(Endpoint{"h", 1}, Style::Pretty), "{\n  \"host\": \"h\",\n  \"port\": 1\n}");
}

TEST(JsonRecordRead, ReadsWhatItWrites) {
  EXPECT_EQ(read_ok(kLeaseText), sample_lease());
  EXPECT_EQ(read_ok(to_text(sample_lease(), Style::Pretty)), sample_lease());
}

TEST(JsonRecordRead, KeysInAnyOrderAndUnknownKeysSkipped) {
  // Unknown keys are skipped with their whole value. The "owner" inside "unknown" therefore does
  // not count as a second owner, and the repeated "a" in there is no duplicate error. The nested
  // server record skips its "spare" key in the same way.
  const Lease lease =
      read_ok(R"({"extra":{"k":[1,{"z":null}]},"unknown":{"owner":"eve","a":[{"b":[]}],"a":1},)"
              R"("kill_switch":false,"note":"hi","ranks":[3,-1],"later":[[["x"]]],)"
              R"("server":{"port":443,"spare":"x","host":"gw.test"},"owner":"ann","tail":null})");
  EXPECT_EQ(lease, sample_lease());
}

TEST(JsonRecordRead, OptionalAndDefaultedFieldsMayBeMissing) {
  const Lease lease = read_ok(R"({"owner":"a","server":{"host":"h","port":1},"ranks":[]})");
  EXPECT_EQ(lease.note, std::nullopt);
  EXPECT_TRUE(lease.kill_switch);  // the member's own default, not false
  EXPECT_TRUE(lease.extra.is_null());
  // An explicit null reads the same as a missing key for an optional field.
  EXPECT_EQ(read_ok(R"({"owner":"a","server":["h",1],"ranks":[],"note":null})").note, std::nullopt);
}

TEST(JsonRecordRead, RejectsDuplicateMissingAndMisshapenRecords) {
  // The part after "for field" is the path to the place of the error, with list positions counted
  // from 0, as in `ranks[1]`. A missing or duplicate key is named first and the path then names
  // the record around it; at the top level there is no path. In the last case the record is 41
  // characters long, so the stray x after the space is at column 43.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"owner":"a","owner":"b","server":["h",1],"ranks":[]})", "duplicate field `owner`"},
      {R"({"owner":"a","server":{"host":"h","port":1,"port":2},"ranks":[]})",
       "duplicate field `port` for field `server`"},
      {R"({"server":["h",1],"ranks":[]})", "missing field `owner`"},
      {R"({"owner":"a","server":{"host":"h"},"ranks":[]})",
       "missing field `port` for field `server`"},
      {R"({"owner":"a","server":["h",1]})", "missing field `ranks`"},
      {R"({"owner":"a","server":["h",1],"ranks":[1,"x"]})",
       "invalid type: string \"x\", expected i32 for field `ranks[1]`"},
      {R"({"owner":"a","server":["h",1],"ranks":{}})",
       "invalid type: object, expected an array for field `ranks`"},
      {R"({"owner":"a","server":"h:1","ranks":[]})",
       "invalid type: string \"h:1\", expected a record for field `server`"},
      {R"({"owner":"a","server":["h",1],"ranks":[],"note":5})",
       "invalid type: integer `5`, expected a string for field `note`"},
      {R"("ann")", "invalid type: string \"ann\", expected a record"},
      {"null", "invalid type: null, expected a record"},
      {R"({"owner":"a","server":["h",1],"ranks":[]} x)", "trailing characters at line 1 column 43"},
  };
  for (const auto& [text, error] : cases) EXPECT_EQ(read_error(text), error);
}

TEST(JsonRecordRead, ArrayFormInFieldOrder) {
  EXPECT_EQ(read_ok(R"(["ann",["gw.test",443],[3,-1],"hi",false,{"k":[1,{"z":null}]}])"),
            sample_lease());

  // The two forms mix freely: here an array for the lease holds an object for the server.
  // Positions left off at the end act like missing keys.
  const Lease shortest = read_ok(R"(["ann",{"host":"h","port":1},[]])");
  EXPECT_EQ(shortest.server, (Endpoint{"h", 1}));
  EXPECT_EQ(shortest.note, std::nullopt);
  EXPECT_TRUE(shortest.kill_switch);

  EXPECT_EQ(read_error(R"(["ann",["h",1]])"), "invalid length 2, expected 3 to 6 elements");
  EXPECT_EQ(read_error(R"(["ann",["h",1],[],null,true,null,0])"),
            "invalid length 7, expected 3 to 6 elements");
  // Both Endpoint fields are required, so the message gives one exact length instead of a range.
  EXPECT_EQ(read_error(R"(["ann",["h"],[]])"),
            "invalid length 1, expected 2 elements for field `server`");
  // The fourth position belongs to `note`, so the error names that field although the text has no
  // keys.
  EXPECT_EQ(read_error(R"(["ann",["h",1],[],7])"),
            "invalid type: integer `7`, expected a string for field `note`");
}

TEST(JsonRecordRead, MemberKindsAndRanges) {
  // Two kinds of refusal: "invalid value" is an integer outside the member's range, "invalid type"
  // is another JSON kind. A number written with a fraction or exponent is a floating point one
  // even when whole, so 1.0 and 1e2 do not fit u16, and the latter is quoted back as `100.0`. Null
  // is refused for a plain string, since a default covers a missing key only.
  const std::pair<std::string_view, std::string_view> rejected[] = {
      {R"({"port":65536})", "invalid value: integer `65536`, expected u16 for field `port`"},
      {R"({"port":-1})", "invalid value: integer `-1`, expected u16 for field `port`"},
      {R"({"port":1.5})", "invalid type: floating point `1.5`, expected u16 for field `port`"},
      {R"({"port":"80"})", "invalid type: string \"80\", expected u16 for field `port`"},
      {R"({"port":1.0})", "invalid type: floating point `1.0`, expected u16 for field `port`"},
      {R"({"port":1e2})", "invalid type: floating point `100.0`, expected u16 for field `port`"},
      {R"({"port":true})", "invalid type: boolean `true`, expected u16 for field `port`"},
      {R"({"offset":128})", "invalid value: integer `128`, expected i8 for field `offset`"},
      {R"({"offset":-129})", "invalid value: integer `-129`, expected i8 for field `offset`"},
      {R"({"bytes":-1})", "invalid value: integer `-1`, expected u64 for field `bytes`"},
      {R"({"delta":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 for field `delta`"},
      {R"({"ratio":"1"})", "invalid type: string \"1\", expected f64 for field `ratio`"},
      {R"({"on":1})", "invalid type: integer `1`, expected a boolean for field `on`"},
      {R"({"name":null})", "invalid type: null, expected a string for field `name`"},
      {R"({"name":["x"]})", "invalid type: array, expected a string for field `name`"},
  };
  for (const auto& [text, error] : rejected) {
    const Result<Gauge> gauge = read_record<Gauge>(text);
    // ASSERT rather than EXPECT, because the next line may ask for the error only if there is one.
    ASSERT_FALSE(gauge.has_value()) << text;
    EXPECT_EQ(gauge.error(), error);
  }

  // The outermost values that still fit, the counterparts of the refusals above: 65535 is accepted
  // where 65536 is not, and -128 where -129 is not.
  const Result<Gauge> limits =
      read_record<Gauge>(R"({"port":65535,"offset":-128,"bytes":18446744073709551615,)"
                         R"("delta":-9223372036854775808,"ratio":2,"on":true,"name":"x"})");
  ASSERT_TRUE(limits.has_value()) << limits.error();
  EXPECT_EQ(limits->port, 65535);
  EXPECT_EQ(limits->offset, -128);
  EXPECT_EQ(limits->bytes, 18446744073709551615u);
  EXPECT_EQ(limits->delta, std::numeric_limits<std::int64_t>::min());
  // The text has the integer 2; an integer is accepted for a floating point member, though not the
  // other way round.
  EXPECT_EQ(limits->ratio, 2.0);
  EXPECT_EQ(read_record<Gauge>(R"({"ratio":-0.25})")->ratio, -0.25);
}

}  // namespace
}  // namespace base::json
