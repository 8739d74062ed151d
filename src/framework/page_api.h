// The page API placed in a top document before its own scripts, as
// window.__MAVREN__: core.invoke(command, args); event.listen, once, emit and
// emitTo over the event commands; the notification, deep-link and updater
// modules over their plugin commands; a web Notification stand-in built on
// the notification module. invoke and listen stay as flat aliases. Only a
// document of one of `origins` ("scheme://host[:port]") gets it; the key is
// that one document's (each committed top document gets a new one).
#pragma once

#include <string>
#include <vector>

namespace framework {

std::string page_api_script(const std::string& invoke_key, const std::vector<std::string>& origins);

}  // namespace framework
