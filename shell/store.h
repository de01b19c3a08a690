#pragma once
// The key-value store facility: JSON files in the application data folder, each held in
// memory while loaded and written back whole, atomically and readable by the current user
// only, when the page saves it. Values of configured keys are kept protected for the current
// user; a plain value of such a key (an earlier version's form) is still read and is written
// protected at the next save.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "platform/user_protect.h"

namespace shell {

// The prefix of a protected value in a store file.
inline constexpr std::string_view kProtectedValuePrefix = "nwp1:";

class StoreFile {
 public:
  StoreFile(std::filesystem::path path, std::vector<std::string> protected_keys,
            platform::UserProtector* protector)
      : path_(std::move(path)), protected_keys_(std::move(protected_keys)), protector_(protector) {}

  const std::filesystem::path& path() const { return path_; }
  // Reads the file again; a missing file is an empty store. What cannot be read (a file that
  // is no JSON object, a value that no longer opens) is left out and noted as damage, so that
  // the rest is kept and the store can be written again; an error is only what could not be
  // read at all (the system refused the file).
  base::Status reload();
  // What the last reads found damaged, in words for the log (empty: nothing), and forgets it,
  // so that one damage is told once.
  std::string take_damage();
  base::Status save() const;

  const base::json::Value* get(std::string_view key) const;
  void set(std::string key, base::json::Value value);
  bool remove(std::string_view key);
  void clear() { entries_.clear(); }
  const base::json::Object& entries() const { return entries_; }

 private:
  bool is_protected(std::string_view key) const;
  void note_damage(const std::string& what);

  std::filesystem::path path_;
  std::vector<std::string> protected_keys_;
  platform::UserProtector* protector_;
  base::json::Object entries_;
  std::string damage_;
};

class StoreFacility {
 public:
  // `protected_keys`: store file name -> keys kept protected.
  StoreFacility(std::filesystem::path data_dir,
                std::map<std::string, std::vector<std::string>, std::less<>> protected_keys)
      : data_dir_(std::move(data_dir)), protected_keys_(std::move(protected_keys)) {}

  // Runs "plugin:store|COMMAND" (`command` is the part after "|"); nothing when the facility
  // has no such command.
  std::optional<base::Result<base::json::Value>> run(std::string_view command,
                                                     const base::json::Value& args);
  // Drops a resource handle; false when there is none.
  bool close(std::uint64_t rid);

 private:
  base::Result<std::filesystem::path> resolve(const base::json::Value& args) const;
  base::Result<StoreFile*> store_of(const base::json::Value& args);
  base::Result<base::json::Value> load(const base::json::Value& args);

  std::filesystem::path data_dir_;
  std::map<std::string, std::vector<std::string>, std::less<>> protected_keys_;
  std::unique_ptr<platform::UserProtector> protector_;
  // The protector could not be opened (a damaged key): the protected values cannot be read.
  std::string protector_damage_;
  std::map<std::uint64_t, std::shared_ptr<StoreFile>> resources_;
  std::uint64_t next_rid_ = 1;
};

}  // namespace shell
