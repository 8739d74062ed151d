// The automatic log upload as the game monitor's freeze tick asks for it.
// Any thread; never fails towards the caller.
#pragma once

#include <string_view>

namespace framework {
class AppHandle;
}

namespace logs {

// Asks for one upload of the launcher log with `reason` ("crash" after a
// freeze); a request made while one runs is taken over by that one.
void request_log_upload(const framework::AppHandle& app, std::string_view reason);

}  // namespace logs
