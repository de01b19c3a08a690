// The key-value store facility over a private folder: files, protection of tokens, paths.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ostream>

#include "shell/store.h"
#include "tests/support/sandbox.h"

namespace {

using base::json::Array;
using base::json::Object;
using base::json::Value;
using testing_support::read_file;
using testing_support::write_file;

// The readable part after the dot is what the first test searches for in the saved file.
constexpr const char* kToken = "eyJhbGciOiJIUzI1NiJ9.secret-access-token";

// Each test has a sandbox folder of its own. Opening a second store over the same folder stands
// for a later start of the program, which has to find everything in the files.
class StoreFacility : public ::testing::Test {
 protected:
  // The key stays in the sandbox, never in a desktop keyring.
  void SetUp() override { ::unsetenv("DBUS_SESSION_BUS_ADDRESS"); }
  std::filesystem::path dir() const { return sandbox_.app_data_dir(); }
  std::filesystem::path file() const { return dir() / "auth.bin"; }

  // Three keys of auth.bin are named as protected. Its other keys, and other files such as
  // settings.json, are not.
  std::unique_ptr<shell::StoreFacility> open() {
    return std::make_unique<shell::StoreFacility>(
        dir(), std::map<std::string, std::vector<std::string>, std::less<>>{
                   {"auth.bin", {"access_token", "refresh_token", "client_token"}}});
  }
  // The answer has two layers: the outer one is missing when no such command exists, and the inner
  // one holds the error of a known command that failed. This helper is for calls that must
  // succeed; tests of refusals call run on the store themselves.
  static Value run(shell::StoreFacility& store, const char* command, Object args) {
    auto answer = store.run(command, Value(std::move(args)));
    EXPECT_TRUE(answer.has_value()) << command;
    EXPECT_TRUE(*answer) << command << ": " << answer->error();
    return answer && *answer ? **answer : Value();
  }
  // Answers the resource id, which the other commands take as rid.
  static Value load(shell::StoreFacility& store, const char* path = "auth.bin") {
    return run(store, "load", {{"path", Value(path)}});
  }
  // Answers a pair of the value and whether the key exists, so a stored null, [null, true],
  // differs from an absent key, [null, false].
  static Value get(shell::StoreFacility& store, const Value& rid, const char* key) {
    return run(store, "get", {{"rid", rid}, {"key", Value(key)}});
  }

  testing_support::Sandbox sandbox_;
};

TEST_F(StoreFacility, SavedFileIsPrivateAndKeepsTokensProtected) {
  auto store = open();
  const Value rid = load(*store);
  run(*store, "set", {{"rid", rid}, {"key", Value("access_token")}, {"value", Value(kToken)}});
  run(*store, "set", {{"rid", rid}, {"key", Value("device_id")}, {"value", Value("dev-1")}});
  const Value profile(Object{{"id", Value(7)}, {"email", Value("a@example.com")}});
  run(*store, "set", {{"rid", rid}, {"key", Value("user_profile")}, {"value", profile}});
  // The sets above change only the loaded store; the file is written here.
  run(*store, "save", {{"rid", rid}});

  struct stat info {};
  ASSERT_EQ(::stat(file().c_str(), &info), 0);
  // The mask leaves the permission bits alone. The file at 0600 and the folder at 0700 give access
  // to their owner only.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // Written whole through a rename: nothing but the file and the key is left beside it.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir())) {
    names.push_back(entry.path().filename().string());
  }
  // A directory is listed in no fixed order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"auth.bin", "store.key"}));

  const std::string text = read_file(file());
  EXPECT_EQ(text.find("secret-access-token"), std::string::npos) << text;
  auto parsed = base::json::parse(text);
  ASSERT_TRUE(parsed);
  // A protected value is saved as a string with a marker in front, which sets it apart from a
  // plain token.
  EXPECT_TRUE(parsed->find("access_token")->as_string().starts_with(shell::kProtectedValuePrefix));
  EXPECT_EQ(*parsed->find("device_id"), Value("dev-1"));  // plain keys stay plain

  // A new start reads everything back.
  auto again = open();
  const Value rid2 = load(*again);
  EXPECT_EQ(get(*again, rid2, "access_token"), Value(Array{Value(kToken), Value(true)}));
  EXPECT_EQ(get(*again, rid2, "user_profile"), Value(Array{profile, Value(true)}));
  // A protected key that was never set reads as absent.
  EXPECT_EQ(get(*again, rid2, "refresh_token"), Value(Array{Value(nullptr), Value(false)}));
}

TEST_F(StoreFacility, PlainTokensOfAnEarlierVersionAreReadAndProtectedAtTheNextSave) {
  // The file is written by hand, without the marker and with no store.key beside it.
  write_file(file(), R"({"access_token":"old-plain-token","device_id":"dev-9"})");
  auto store = open();
  const Value rid = load(*store);
  EXPECT_EQ(get(*store, rid, "access_token"), Value(Array{Value("old-plain-token"), Value(true)}));
  // No set comes before this save. The token loaded as plain text is protected by saving alone,
  // even though its value is the same.
  run(*store, "save", {{"rid", rid}});
  EXPECT_EQ(read_file(file()).find("old-plain-token"), std::string::npos);
  auto again = open();
  EXPECT_EQ(get(*again, load(*again), "access_token"),
            Value(Array{Value("old-plain-token"), Value(true)}));
}

TEST_F(StoreFacility, ATamperedTokenIsDroppedAndOthersSurvive) {
  {
    auto store = open();
    const Value rid = load(*store);
    run(*store, "set", {{"rid", rid}, {"key", Value("access_token")}, {"value", Value(kToken)}});
    run(*store, "set", {{"rid", rid}, {"key", Value("refresh_token")}, {"value", Value("r")}});
    run(*store, "save", {{"rid", rid}});
  }
  auto parsed = *base::json::parse(read_file(file()));
  Object changed;
  // Each pair is copied, so the value can be replaced here while parsed still supplies the
  // original access_token.
  for (auto [key, value] : parsed.as_object()) {
    // Moving a sealed value to another key breaks it as well as changing its bytes.
    if (key == "refresh_token") value = *parsed.find("access_token");
    changed.emplace_back(key, value);
  }
  write_file(file(), base::json::dump(Value(changed)));
  auto store = open();
  const Value rid = load(*store);
  EXPECT_EQ(get(*store, rid, "access_token"), Value(Array{Value(kToken), Value(true)}));
  // The value now under refresh_token is undamaged but was sealed for access_token. It must not
  // read back as that token, so a sealed value is bound to the name of its key, and only the
  // misplaced one is lost.
  EXPECT_EQ(get(*store, rid, "refresh_token"), Value(Array{Value(nullptr), Value(false)}));
}

TEST_F(StoreFacility, OperationsOnOneResource) {
  auto store = open();
  const Value rid = load(*store, "settings.json");
  EXPECT_EQ(load(*store, "settings.json"), rid);  // one resource per file
  run(*store, "set", {{"rid", rid}, {"key", Value("a")}, {"value", Value(1)}});
  run(*store, "set", {{"rid", rid}, {"key", Value("b")}, {"value", Value(nullptr)}});
  // Setting a key again replaces its value without adding an entry, so the list stays a, b and the
  // length 2.
  run(*store, "set", {{"rid", rid}, {"key", Value("a")}, {"value", Value(2)}});
  EXPECT_EQ(run(*store, "keys", {{"rid", rid}}), Value(Array{Value("a"), Value("b")}));
  EXPECT_EQ(run(*store, "length", {{"rid", rid}}), Value(2));
  EXPECT_EQ(get(*store, rid, "b"), Value(Array{Value(nullptr), Value(true)}));
  // Delete tells whether there was anything to remove: true the first time, false the second.
  EXPECT_EQ(run(*store, "delete", {{"rid", rid}, {"key", Value("a")}}), Value(true));
  EXPECT_EQ(run(*store, "delete", {{"rid", rid}, {"key", Value("a")}}), Value(false));
  EXPECT_EQ(run(*store, "has", {{"rid", rid}, {"key", Value("a")}}), Value(false));
  // Unsaved changes go on reload; the file was never written.
  run(*store, "reload", {{"rid", rid}});
  // Key b was still in the store before the reload, so a length of 0 shows that it was dropped
  // along with the other changes.
  EXPECT_EQ(run(*store, "length", {{"rid", rid}}), Value(0));
  EXPECT_FALSE(std::filesystem::exists(dir() / "settings.json"));
  EXPECT_FALSE(std::filesystem::exists(dir() / "store.key"));  // no protected keys here

  // An unknown resource id makes a known command fail, while an unknown command gets no answer at
  // all.
  EXPECT_FALSE(*store->run("get", Value(Object{{"rid", Value(99)}, {"key", Value("a")}})));
  EXPECT_FALSE(store->run("no_such_command", Value(Object{})).has_value());
}

TEST_F(StoreFacility, PathsStayInsideTheDataFolder) {
  auto store = open();
  // The path a/../../b.json begins inside the folder and climbs out further on. The last path is
  // built with its length of 10 to keep the zero byte; from a plain literal it would end there and
  // be the valid name auth.bin.
  for (const std::string& path : {std::string("../auth.bin"), std::string("/etc/passwd"),
                                  std::string(), std::string("a/../../b.json"),
                                  std::string("auth.bin\0x", 10)}) {
    auto answer = store->run("load", Value(Object{{"path", Value(path)}}));
    // load is a known command, so there must be an answer, and the refusal is the error inside it.
    ASSERT_TRUE(answer.has_value());
    EXPECT_FALSE(*answer) << path;
  }
}

// A damaged store is told apart from an absent one: it loads with what can be read, says once
// what was lost, keeps an unreadable file beside for a look, and can be written again.
struct Damage {
  const char* name;
  std::string auth_bin;  // the file's bytes; empty: a sealed token of this user, then changed
  const char* key;       // store.key's bytes, or nothing
  bool kept_beside;      // the file moves to auth.bin.damaged
};

void PrintTo(const Damage& value, std::ostream* out) { *out << value.name; }

// WithParamInterface adds the parameter alone. TestWithParam would bring in a second Test base
// beside the one from StoreFacility.
class DamagedStore : public StoreFacility, public ::testing::WithParamInterface<Damage> {};

TEST_P(DamagedStore, LoadsWhatItCanAndSaysOnceWhatWasLost) {
  const Damage& damage = GetParam();
  {
    // A sound store is saved first, so that the cases with a bad key have a sealed token to lose.
    auto store = open();
    const Value rid = load(*store);
    run(*store, "set", {{"rid", rid}, {"key", Value("access_token")}, {"value", Value(kToken)}});
    run(*store, "set", {{"rid", rid}, {"key", Value("device_id")}, {"value", Value("d-1")}});
    run(*store, "save", {{"rid", rid}});
  }
  // An empty auth_bin leaves the saved file alone, which is why the case named Empty writes a
  // single space.
  if (!damage.auth_bin.empty()) write_file(file(), damage.auth_bin);
  // With another key in place the file still parses, but the token sealed under the old key can no
  // longer be opened.
  if (damage.key) write_file(dir() / "store.key", damage.key);

  auto store = open();
  const Value rid = load(*store);
  const Value told = run(*store, "damaged", {{"rid", rid}});
  ASSERT_TRUE(told.is_string()) << "the damage was not told";
  // Asking for the damage also clears it, so the second answer is null.
  EXPECT_EQ(run(*store, "damaged", {{"rid", rid}}), Value(nullptr)) << "told twice";
  EXPECT_EQ(get(*store, rid, "access_token"), Value(Array{Value(nullptr), Value(false)}));
  // The file is moved aside only when it could not be read as a whole; with a bad key it stays
  // where it is.
  EXPECT_EQ(std::filesystem::exists(dir() / "auth.bin.damaged"), damage.kept_beside);
  if (!damage.kept_beside) {
    // What was not damaged is kept.
    EXPECT_EQ(get(*store, rid, "device_id"), Value(Array{Value("d-1"), Value(true)}));
  }

  // A new sign-in is kept, and read back by the next start without a word of damage.
  run(*store, "set", {{"rid", rid}, {"key", Value("access_token")}, {"value", Value("new")}});
  // This save has to work over whatever the damage left. After the five-byte key it must end with
  // a key that the next start can use, or the new token would be lost again.
  run(*store, "save", {{"rid", rid}});
  auto next = open();
  const Value again = load(*next);
  EXPECT_EQ(get(*next, again, "access_token"), Value(Array{Value("new"), Value(true)}));
  EXPECT_EQ(run(*next, "damaged", {{"rid", again}}), Value(nullptr));
}

// The first four cases spoil the file: text cut off, stray bytes, a lone space, and valid JSON
// that is an array instead of an object. RandomBytes gives its length of 11 because its second
// byte is zero. The last two leave the file alone and replace the key, once with one of only 5
// bytes and once with 32 bytes that are not the key the token was sealed under.
INSTANTIATE_TEST_SUITE_P(
    Files, DamagedStore,
    ::testing::Values(Damage{"Truncated", "{\"access_token\": \"nwp1:abc", nullptr, true},
                      Damage{"RandomBytes", std::string("\x89\x00\xff\x13garbage", 11), nullptr, true},
                      Damage{"Empty", " ", nullptr, true},
                      Damage{"AnotherShape", "[\"access_token\", 1]", nullptr, true},
                      Damage{"ADamagedKey", "", "short", false},
                      Damage{"AnotherKey", "", "0123456789abcdef0123456789abcdef", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StoreFacility, AnAbsentStoreIsEmptyAndNotDamaged) {
  auto store = open();
  const Value rid = load(*store);
  // Asked right after the first load, so null here means that nothing was reported, not that it
  // had been told before.
  EXPECT_EQ(run(*store, "damaged", {{"rid", rid}}), Value(nullptr));
  EXPECT_EQ(run(*store, "length", {{"rid", rid}}), Value(0));
}

}  // namespace
