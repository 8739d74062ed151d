// The page API placed in a top document before its own scripts, as
// window.__MAVREN__: core.invoke(command, args); event.listen, once, emit and
// emitTo over the event commands; the notification, deep-link and updater
// modules over their plugin commands; a web Notification stand-in built on
// the notification module. invoke and listen stay as flat aliases. Only a
// document of one of `origins` ("scheme://host[:port]") gets it; the key is
// that one document's (each committed top document gets a new one). The
// script is a function: it takes the page extension's send(text, resolve)
// and answers the function the launcher's events are handed to.
#pragma once

#include <string>
#include <vector>

namespace framework {

std::string page_api_script(const std::string& invoke_key, const std::vector<std::string>& origins);

// Stands for the key in the page API a window hands its backend
// (page_api_script(kDocumentKeyMarker, origins)): each document's own key,
// made where the document starts, replaces it.
inline constexpr const char* kDocumentKeyMarker = "__MAVREN_DOCUMENT_KEY__";
std::string with_document_key(std::string page_api, const std::string& key);

}  // namespace framework
