// WebView2.h includes "EventToken.h"; mingw-w64 ships it as eventtoken.h, and this file
// system tells the two apart. (Ours, not part of the SDK.)
#pragma once
#include <eventtoken.h>
