#pragma once
// Sizes of the window in device-independent pixels (DIPs, 96 to the inch), laid out in the
// physical pixels of the monitor the window is on: the program is per-monitor DPI aware, so
// the system leaves the scaling to it.

#include <windows.h>

namespace shell::webview2 {

constexpr UINT kDefaultDpi = 96;

// The DPI of the monitor `hwnd` is on (the system's on versions of Windows that do not keep one
// per monitor).
UINT window_dpi(HWND hwnd);

// `dips` in physical pixels at `dpi`.
int scale_to_dpi(int dips, UINT dpi);

// The outer size of a window of `style` whose client area is `width` × `height` DIPs at `dpi`.
SIZE outer_size_for_client(int width, int height, DWORD style, UINT dpi);

// The work area (the screen less the taskbar) of the monitor `hwnd` is on.
RECT work_area_of(HWND hwnd);

}  // namespace shell::webview2
