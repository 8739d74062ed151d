// Our own URI scheme: the app pages compiled into the program, served by
// request path. Serving a page into a web view is also what makes that page
// "local" (see bridge_gtk.cpp).
#include <algorithm>
#include <cctype>
#include <cstring>

#include "framework/gtk/gtk_shared.h"

namespace framework::gtk {

namespace {

// Past this many distinct URIs a web view's record starts over; only the
// page about to commit needs to be in it.
constexpr size_t kMaxServedRecords = 1024;

struct TypeByExtension {
  const char* extension;
  const char* type;
};

// Searched in order by content_type_for, which lower-cases the extension first, so entries here
// must be lower case to match.
constexpr TypeByExtension kTypes[] = {
    {"html", "text/html; charset=utf-8"},
    {"htm", "text/html; charset=utf-8"},
    {"js", "text/javascript; charset=utf-8"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"json", "application/json"},
    {"map", "application/json"},
    {"txt", "text/plain; charset=utf-8"},
    {"xml", "application/xml"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"ico", "image/x-icon"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},
    {"otf", "font/otf"},
    {"wasm", "application/wasm"},
};

// Compares the host without regard to case; a URI that does not parse, or has no host, is not
// ours. The host string belongs to the parsed URI, so the comparison comes before the unref.
bool host_is_ours(const char* uri) {
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  if (!parsed) return false;
  const char* host = g_uri_get_host(parsed);
  const bool ours = host && g_ascii_strcasecmp(host, kLocalHost) == 0;
  g_uri_unref(parsed);
  return ours;
}

// Answers the request with the body and status. The body stays the caller's: the stream takes its
// own reference, so an asset can be served again and not_found can drop its bytes straight
// afterwards.
void finish(WebKitURISchemeRequest* request, GBytes* body, int status, const char* reason,
            const std::string& content_type) {
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), reason);
  webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  // set_content_type alone leaves the header out of what fetch() shows.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", content_type.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void not_found(WebKitURISchemeRequest* request) {
  static const char kBody[] = "Not Found";
  GBytes* body = g_bytes_new_static(kBody, std::strlen(kBody));
  finish(request, body, 404, "Not Found", "text/plain; charset=utf-8");
  g_bytes_unref(body);
}

}  // namespace

// Takes the extension after the last dot, provided that dot is in the last path segment:
// "/a/App.JS" gives "js", while "/v1.2/readme" has its dot before the slash and falls back to the
// generic binary type.
std::string content_type_for(const std::string& path) {
  const auto slash = path.rfind('/');
  const auto dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
    return "application/octet-stream";
  std::string extension = path.substr(dot + 1);
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which
  // non-ASCII bytes could otherwise become.
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const auto& entry : kTypes)
    if (extension == entry.extension) return entry.type;
  return "application/octet-stream";
}

void handle_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  guarded("app page request", [&] {
    // The weak pointer is locked for the whole request, so the assets stay alive while one is
    // being served; once the shared state is gone, requests get a 404.
    auto shared = static_cast<std::weak_ptr<Shared>*>(data)->lock();
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    if (!shared || !uri || !path || !host_is_ours(uri)) return not_found(request);
    // The path must equal an asset's key exactly; no index page is tried for a folder.
    const auto asset = shared->assets.find(path);
    if (asset == shared->assets.end()) return not_found(request);

    // Recorded only once the asset is found, so a 404 never counts as a served page, and before
    // the answer is sent. A request without a window of ours is still answered, just not recorded.
    if (auto state = window_of(webkit_uri_scheme_request_get_web_view(request))) {
      // With 1024 URIs held, the set is emptied first and then holds just this one.
      if (state->served.size() >= kMaxServedRecords) state->served.clear();
      state->served.insert(strip_fragment(uri));
    }
    finish(request, asset->second, 200, "OK", content_type_for(path));
  });
}

}  // namespace framework::gtk
