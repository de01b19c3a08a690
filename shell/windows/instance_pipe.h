#pragma once
// The name of the single-instance pipe. Pipe names are one namespace for the whole machine
// ("LOCAL\" in it is only a part of the name), so the name carries what makes an instance one:
// the session, the user and the key (the application data folder).

#include <windows.h>

#include <string>

#include "base/result.h"

namespace shell {

std::wstring instance_pipe_name(DWORD session, const std::wstring& user_sid, const std::string& key);

// The text form of the SID of the user this process runs as, and the id of its session.
base::Result<std::wstring> current_user_sid_text();
base::Result<DWORD> current_session_id();

}  // namespace shell
