// The page API placed in a top document before its own scripts:
// window.__MAVREN__.invoke(command, args) and window.__MAVREN__.listen(event, handler),
// plus a web Notification stand-in backed by the notification commands. Only
// a document of one of `origins` ("scheme://host[:port]") gets it; the key
// is that one document's (each committed top document gets a new one).
#pragma once

#include <string>
#include <vector>

namespace framework {

std::string page_api_script(const std::string& invoke_key, const std::vector<std::string>& origins);

}  // namespace framework
