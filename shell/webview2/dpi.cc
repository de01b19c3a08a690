/*
 * Converts window sizes from DIPs to physical pixels and answers the DPI and work area they are
 * laid out with. Callers take the DPI from window_dpi and pass it on to the sizing functions.
 * Where the system lacks a per-monitor function or it fails, an older system-wide call is used.
 */
#include "shell/webview2/dpi.h"

namespace shell::webview2 {
namespace {

// Windows 10 (1607) and later keep a DPI per monitor; the program also runs on Windows 7 and
// 8, so these are looked up rather than linked.
template <typename Function>
Function user32_function(const char* name) {
  HMODULE user32 = GetModuleHandleW(L"user32.dll");
  if (user32 == nullptr) return nullptr;
  return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(user32, name)));
}

using GetDpiForWindowFunction = UINT(WINAPI*)(HWND);
using AdjustWindowRectExForDpiFunction = BOOL(WINAPI*)(LPRECT, DWORD, BOOL, DWORD, UINT);

}  // namespace

UINT window_dpi(HWND hwnd) {
  // Looked up once, at the first call; a null result is kept as well.
  static const auto for_window = user32_function<GetDpiForWindowFunction>("GetDpiForWindow");
  if (for_window != nullptr) {
    if (const UINT dpi = for_window(hwnd); dpi != 0) return dpi;
  }
  HDC screen = GetDC(nullptr);
  const int dpi = screen != nullptr ? GetDeviceCaps(screen, LOGPIXELSX) : 0;
  if (screen != nullptr) ReleaseDC(nullptr, screen);
  return dpi > 0 ? static_cast<UINT>(dpi) : kDefaultDpi;
}

// MulDiv multiplies in 64 bits and rounds to nearest: 801 DIPs at 120 DPI give 1001.25, so 1001.
int scale_to_dpi(int dips, UINT dpi) {
  return MulDiv(dips, static_cast<int>(dpi), static_cast<int>(kDefaultDpi));
}

// The client area is scaled first and the frame added around it. That moves left and top below
// zero, hence the differences.
SIZE outer_size_for_client(int width, int height, DWORD style, UINT dpi) {
  static const auto adjust =
      user32_function<AdjustWindowRectExForDpiFunction>("AdjustWindowRectExForDpi");
  RECT rect{0, 0, scale_to_dpi(width, dpi), scale_to_dpi(height, dpi)};
  if (adjust == nullptr || !adjust(&rect, style, FALSE, 0, dpi)) {
    AdjustWindowRectEx(&rect, style, FALSE, 0);
  }
  return SIZE{rect.right - rect.left, rect.bottom - rect.top};
}

RECT work_area_of(HWND hwnd) {
  MONITORINFO info{};
  info.cbSize = sizeof info;
  if (GetMonitorInfoW(MonitorFromWindow(hwnd, MONITOR_DEFAULTTOPRIMARY), &info)) return info.rcWork;
  // This fallback is the whole primary screen, taskbar included.
  return RECT{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
}

}  // namespace shell::webview2
