/*
 * Serves the page's key-value stores, each a JSON object in a file of the data folder.
 * StoreFacility turns a path into a StoreFile and a resource id with "load"; the other commands on
 * a store's contents name it by that id. Entries live in memory: reload replaces them from the
 * file, and only save writes them back. The values of protected keys are plain in memory and
 * sealed on disk, so both directions need the protector, which the facility owns and its stores
 * share. Damaged content is dropped and noted for the page to ask about, instead of failing the
 * load.
 */
#include "shell/store.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "base/logger.h"
#include "base/text.h"
#include "platform/files.h"
#include "shell/args.h"

namespace shell {

using base::json::Array;
using base::json::Object;
using base::json::Value;

bool StoreFile::is_protected(std::string_view key) const {
  for (const auto& name : protected_keys_) {
    if (name == key) return true;
  }
  return false;
}

// Hands the notes over and empties them, so each is reported once.
std::string StoreFile::take_damage() { return std::exchange(damage_, std::string()); }

void StoreFile::note_damage(const std::string& what) {
  base::log::warn(base::log::kTargetLib,
                  "[store] " + base::path_to_os_text(path_.filename()) + ": " + what);
  // Notes add up until they are taken: two dropped values read "value of a dropped: ...; value of
  // b dropped: ...".
  damage_ += (damage_.empty() ? "" : "; ") + what;
}

base::Status StoreFile::reload() {
  auto text = platform::read_file_if_exists(path_);
  // A failed read is not an absent file: it returns an error and leaves the entries as they were,
  // whereas an absent file empties them.
  if (!text) return base::fail("failed to read " + base::path_to_os_text(path_) + ": " + text.error());
  if (!*text) {
    entries_.clear();
    return base::ok();
  }
  auto parsed = base::json::parse(**text);
  std::string unreadable;
  if (!parsed)
    unreadable = "not JSON: " + parsed.error();
  else if (!parsed->is_object())
    unreadable = "not a JSON object";
  if (!unreadable.empty()) {
    // Nothing of it can be read; it is kept beside the store for a look, and the store starts
    // empty so that it can be written again.
    auto kept = path_;
    kept += ".damaged";
    std::error_code ec;
    // A file "auth.bin" becomes "auth.bin.damaged", replacing an earlier one of that name. If the
    // rename fails, the note leaves out "kept as", the file stays in place and the next save
    // writes over it.
    std::filesystem::rename(path_, kept, ec);
    note_damage(unreadable + (ec ? "" : ", kept as " + base::path_to_os_text(kept.filename())));
    entries_.clear();
    return base::ok();
  }

  // The new entries are gathered apart, so the old ones stay whole until the file has been read
  // through.
  Object entries;
  for (const auto& [key, value] : parsed->as_object()) {
    // A protected key whose value lacks the prefix is taken as it stands; the next save seals it.
    if (is_protected(key) && value.is_string() &&
        value.as_string().starts_with(kProtectedValuePrefix)) {
      if (!protector_) {
        // A dropped value is also gone from the file after the next save, since save writes only
        // what is in memory.
        note_damage("value of " + key + " dropped: its key cannot be opened");
        continue;
      }
      // The key's name goes into unprotect just as it went into protect in save; the two must
      // agree.
      auto plain = protector_->unprotect(
          std::string_view(value.as_string()).substr(kProtectedValuePrefix.size()), key);
      auto decoded =
          plain ? base::json::parse(*plain) : base::Result<Value>(base::fail(plain.error()));
      if (!decoded) {
        // Unreadable under this user's key: the value is of no use to anyone, so it is dropped.
        note_damage("value of " + key + " dropped: " + decoded.error());
        continue;
      }
      entries.emplace_back(key, std::move(*decoded));
    } else {
      entries.emplace_back(key, value);
    }
  }
  // A repeated key keeps its last value, as a reader of the file would take it.
  entries_.clear();
  // Going through set makes keys unique: a=1, b=2, a=3 ends as a=3, b=2, with "a" in its first
  // place.
  for (auto& [key, value] : entries) set(std::move(key), std::move(value));
  return base::ok();
}

// The whole text is built before the disk is touched, so a value that cannot be sealed leaves the
// old file as it was.
base::Status StoreFile::save() const {
  Object out;
  for (const auto& [key, value] : entries_) {
    if (!is_protected(key)) {
      out.emplace_back(key, value);
      continue;
    }
    if (!protector_) return base::fail("no protector for the protected values");
    // The value is sealed as JSON text, not as bare words, so that reload gets back its type as
    // well: the number 5 and the string "5" stay different.
    auto sealed = protector_->protect(base::json::dump(value), key);
    if (!sealed) return base::fail("failed to protect " + key + ": " + sealed.error());
    out.emplace_back(key, Value(std::string(kProtectedValuePrefix) + *sealed));
  }
  // The folder is made here and not on load, so loading a store that does not exist yet leaves no
  // trace on disk.
  if (auto made = platform::create_private_dirs(path_.parent_path()); !made) return made;
  return platform::write_private_file_atomic(
      path_, base::json::dump(Value(out), base::json::Style::Pretty));
}

// The pointer leads into the entries, so it must be used or copied before the next set, remove or
// reload.
const Value* StoreFile::get(std::string_view key) const {
  for (const auto& [name, value] : entries_) {
    if (name == key) return &value;
  }
  return nullptr;
}

void StoreFile::set(std::string key, Value value) {
  for (auto& [name, existing] : entries_) {
    if (name == key) {
      existing = std::move(value);
      return;
    }
  }
  entries_.emplace_back(std::move(key), std::move(value));
}

bool StoreFile::remove(std::string_view key) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->first == key) {
      entries_.erase(it);
      // Return at once: the erase ends the iterator's life, and keys are unique, so there is no
      // second match to look for.
      return true;
    }
  }
  return false;
}

base::Result<std::filesystem::path> StoreFacility::resolve(const Value& args) const {
  auto path = arg_text("plugin:store|load", args, "path");
  if (!path) return base::fail(path.error());
  // The page names a file of the data folder; it cannot reach outside it.
  const std::filesystem::path relative(*path);
  // The system would read the name only up to a NUL: "auth.bin\0x" would be "auth.bin" on
  // disk without being the protected store of that name here.
  if (path->empty() || path->find('\0') != std::string::npos || relative.is_absolute() ||
      relative.has_root_name()) {
    return base::fail("invalid store path " + *path + ": it must name a file in the data folder");
  }
  // A ".." is refused wherever it stands, so "a/../b" fails although it would end inside the
  // folder. A name such as "a..b" is one part and passes.
  for (const auto& part : relative) {
    if (part == "..") {
      return base::fail("invalid store path " + *path + ": it must name a file in the data folder");
    }
  }
  return data_dir_ / relative;
}

base::Result<Value> StoreFacility::load(const Value& args) {
  auto path = resolve(args);
  if (!path) return base::fail(path.error());
  // A path that is open already gives its existing id without reading the file again, so its
  // callers share one set of entries, unsaved changes included.
  for (const auto& [rid, store] : resources_) {
    if (store->path() == *path) return Value(rid);
  }
  std::vector<std::string> keys;
  // Looked up by file name alone: "sub/auth.bin" gets the same protected keys as "auth.bin".
  if (auto found = protected_keys_.find(path->filename().string());
      found != protected_keys_.end()) {
    keys = found->second;
  }
  // The protector is opened only once a store needs it. After a failure each later load of such a
  // store tries again, but the error is logged only the first time.
  if (!keys.empty() && !protector_) {
    auto protector = platform::open_user_protector(data_dir_);
    if (protector) {
      protector_ = std::move(*protector);
    } else if (protector_damage_.empty()) {
      // The protected values cannot be read or written; the others still can.
      protector_damage_ = "the store's key cannot be opened: " + protector.error();
      base::log::error(base::log::kTargetLib, "[store] " + protector_damage_);
    }
  }
  // The store borrows the protector, so the facility must keep it for as long as its stores are in
  // use.
  auto store = std::make_shared<StoreFile>(*path, std::move(keys), protector_.get());
  if (auto loaded = store->reload(); !loaded) return base::fail(loaded.error());
  // An id is given out only after the read succeeded, so a failed load leaves no resource behind.
  const std::uint64_t rid = next_rid_++;
  resources_[rid] = std::move(store);
  return Value(rid);
}

// The pointer is borrowed from the resource table; closing the id can end the store it points to.
base::Result<StoreFile*> StoreFacility::store_of(const Value& args) {
  const Value* rid = args.find("rid");
  const auto number = rid ? rid->as_u64() : std::nullopt;
  if (!number)
    return base::fail(invalid_argument_text("plugin:store", "rid", "expected a resource id"));
  auto it = resources_.find(*number);
  if (it == resources_.end())
    return base::fail("resource id " + std::to_string(*number) + " is invalid");
  return it->second.get();
}

// False means that the id was not open. Changes that were not saved are not written here.
bool StoreFacility::close(std::uint64_t rid) {
  return resources_.erase(rid) > 0;
}

std::optional<base::Result<Value>> StoreFacility::run(std::string_view command, const Value& args) {
  static constexpr std::string_view kCommands[] = {
      "load",  "get_store", "get",    "set",     "has",    "delete", "clear",
      "reset", "keys",      "values", "entries", "length", "reload", "save", "damaged"};
  if (std::find(std::begin(kCommands), std::end(kCommands), command) == std::end(kCommands)) {
    // An empty optional means that this is no store command, as opposed to a store command that
    // failed, which holds an error.
    return std::nullopt;
  }
  const std::string key_name = "plugin:store|" + std::string(command);
  if (command == "load") return load(args);
  if (command == "get_store") {
    auto path = resolve(args);
    if (!path) return base::fail(path.error());
    for (const auto& [rid, store] : resources_) {
      if (store->path() == *path) return Value(rid);
    }
    // Unlike "load", this opens nothing: a store that is not open gives null.
    return Value(nullptr);
  }

  auto store = store_of(args);
  if (!store) return base::fail(store.error());
  StoreFile& file = **store;
  if (command == "get") {
    auto key = arg_text(key_name, args, "key");
    if (!key) return base::fail(key.error());
    const Value* value = file.get(*key);
    // The second element tells a stored null, [null, true], from a missing key, [null, false].
    return Value(Array{value ? *value : Value(nullptr), Value(value != nullptr)});
  }
  if (command == "set") {
    auto key = arg_text(key_name, args, "key");
    if (!key) return base::fail(key.error());
    const Value* value = args.find("value");
    if (!value) return base::fail(invalid_argument_text(key_name, "value", "the key is missing"));
    file.set(*key, *value);
    return Value(nullptr);
  }
  if (command == "has") {
    auto key = arg_text(key_name, args, "key");
    if (!key) return base::fail(key.error());
    return Value(file.get(*key) != nullptr);
  }
  if (command == "delete") {
    auto key = arg_text(key_name, args, "key");
    if (!key) return base::fail(key.error());
    return Value(file.remove(*key));
  }
  if (command == "clear" || command == "reset") {
    file.clear();
    return Value(nullptr);
  }
  if (command == "keys" || command == "values" || command == "entries") {
    Array list;
    // The three lists share the order of the entries, so the n-th key belongs to the n-th value.
    for (const auto& [key, value] : file.entries()) {
      if (command == "keys") {
        list.emplace_back(key);
      } else if (command == "values") {
        list.push_back(value);
      } else {
        list.push_back(Value(Array{Value(key), value}));
      }
    }
    return Value(std::move(list));
  }
  if (command == "length") return Value(file.entries().size());
  // What the reads of this store found damaged since the last ask: null for nothing (an absent
  // file is an empty store, not a damaged one).
  if (command == "damaged") {
    const std::string damage = file.take_damage();
    return damage.empty() ? Value(nullptr) : Value(damage);
  }
  if (command == "reload") {
    if (auto reloaded = file.reload(); !reloaded) return base::fail(reloaded.error());
    return Value(nullptr);
  }
  if (command == "save") {
    if (auto saved = file.save(); !saved) return base::fail(saved.error());
    return Value(nullptr);
  }
  // Each name in kCommands has its branch above; one added there without a branch would end here
  // as unknown.
  return std::nullopt;
}

}  // namespace shell
