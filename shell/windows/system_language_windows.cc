/*
 * Maps the Windows default locale name to a catalogue tag: Chinese is settled by script or region,
 * and other locales are cut to their language part, so "ar-SA" gives "ar".
 */
#include <windows.h>

#include <string>

#include "shell/start_failure.h"

namespace shell {

// The user's display language ("zh-TW", "ar-SA"), as the page's catalogue names it.
std::string system_language() {
  wchar_t name[LOCALE_NAME_MAX_LENGTH] = {};
  if (GetUserDefaultLocaleName(name, LOCALE_NAME_MAX_LENGTH) == 0) return "en";
  const std::wstring locale(name);
  const std::wstring language = locale.substr(0, locale.find(L'-'));
  if (language == L"zh") {
    // "zh-Hant-SG" matches by script and "zh-TW" by ending; "zh" and "zh-SG" match neither and
    // give "zh-CN".
    const bool traditional = locale.find(L"Hant") != std::wstring::npos ||
                             locale.ends_with(L"-TW") || locale.ends_with(L"-HK") ||
                             locale.ends_with(L"-MO");
    return traditional ? "zh-TW" : "zh-CN";
  }
  if (language == L"tl") return "fil";
  std::string tag;
  for (wchar_t c : language) tag += static_cast<char>(c < 0x80 ? c : '?');
  return tag.empty() ? "en" : tag;
}

}  // namespace shell
