// The page API placed in every page's top frame before its own scripts:
// window.__MAVREN__.invoke(command, args) and window.__MAVREN__.listen(event, handler),
// plus a web Notification stand-in backed by the notification commands.
#pragma once

#include <string>

namespace framework {

std::string page_api_script(const std::string& invoke_key);

}  // namespace framework
