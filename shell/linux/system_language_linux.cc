#include <cstdlib>
#include <string>
#include <string_view>

#include "shell/start_failure.h"

namespace shell {

// The language of the messages the user asked for (LC_ALL, LC_MESSAGES, LANG, in the order the
// C library reads them), as the page's catalogue names it: "zh_TW.UTF-8" is "zh-TW".
std::string system_language() {
  std::string_view locale;
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') {
      locale = value;
      break;
    }
  }
  locale = locale.substr(0, locale.find_first_of(".@"));
  const std::string_view language = locale.substr(0, locale.find('_'));
  const std::string_view region =
      locale.find('_') == std::string_view::npos ? "" : locale.substr(locale.find('_') + 1);
  if (language == "zh") return region == "TW" || region == "HK" || region == "MO" ? "zh-TW" : "zh-CN";
  if (language == "tl") return "fil";
  if (language == "iw") return "he";
  if (language.empty() || language == "C" || language == "POSIX") return "en";
  return std::string(language);
}

}  // namespace shell
