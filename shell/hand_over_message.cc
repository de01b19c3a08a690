/*
 * Turns a second start's arguments and working folder into one line of JSON, and such a line back
 * into a HandOver.
 */
#include "shell/hand_over_message.h"

#include "base/json.h"

namespace shell {

std::string encode_hand_over(const std::vector<std::string>& args, const std::string& cwd) {
  base::json::Array list;
  for (const auto& arg : args) list.emplace_back(arg);
  return base::json::dump(base::json::Value(base::json::Object{
             {"args", base::json::Value(std::move(list))}, {"cwd", base::json::Value(cwd)}})) +
         "\n";
}

std::optional<HandOver> decode_hand_over(std::string_view line) {
  auto message = base::json::parse(line);
  if (!message || !message->is_object()) return std::nullopt;
  HandOver hand_over;
  // A missing list, or one of another type, leaves the arguments empty without refusing the
  // message, so even {} decodes to an empty hand-over.
  if (const auto* list = message->find("args"); list && list->is_array()) {
    for (const auto& item : list->as_array()) {
      if (item.is_string()) hand_over.args.push_back(item.as_string());
    }
  }
  if (const auto* dir = message->find("cwd"); dir && dir->is_string()) hand_over.cwd = dir->as_string();
  return hand_over;
}

}  // namespace shell
