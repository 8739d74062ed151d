// What a web view may load and open: the navigation hook on every navigation
// and new-window request, no web-view-created windows, and downloads handed
// to the window's download hook.
#include "framework/gtk/gtk_shared.h"

namespace framework::gtk {

namespace {

bool ask_navigation(WindowState& s, const char* uri, bool may_open_externally) {
  if (!s.hooks.on_navigation) return true;
  bool allowed = false;  // a hook that throws has not allowed anything
  guarded("navigation hook", [&] {
    allowed = s.hooks.on_navigation(NavigationRequest{uri ? uri : "", may_open_externally});
  });
  return allowed;
}

WebKitNavigationAction* action_of(WebKitPolicyDecision* decision) {
  return webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
}

const char* request_uri(WebKitNavigationAction* action) {
  WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
  return request ? webkit_uri_request_get_uri(request) : nullptr;
}

bool is_attachment(WebKitURIResponse* response) {
  SoupMessageHeaders* headers = response ? webkit_uri_response_get_http_headers(response) : nullptr;
  if (!headers) return false;
  char* disposition = nullptr;
  if (!soup_message_headers_get_content_disposition(headers, &disposition, nullptr)) return false;
  const bool attachment = disposition && g_ascii_strcasecmp(disposition, "attachment") == 0;
  g_free(disposition);
  return attachment;
}

bool player_started(WebKitNavigationAction* action) {
  return action && webkit_navigation_action_is_user_gesture(action);
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto& s = owned<WindowState>(data);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      // WebKitGTK 4.1 does not say whether the main frame or a subframe
      // navigates, so every frame's navigation asks the hook; only one the
      // player started (an iframe loading is none) may leave for the browser.
      WebKitNavigationAction* action = action_of(decision);
      if (ask_navigation(s, request_uri(action), player_started(action)))
        webkit_policy_decision_use(decision);
      else
        webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
      // Asked so the hook can send allowed links to the browser; the web view
      // itself never opens a window. Only the player's own click (on a link
      // with a target) may leave: a script's window.open() or synthetic
      // click, from the page or any frame, carries no gesture.
      WebKitNavigationAction* action = action_of(decision);
      ask_navigation(s, request_uri(action), player_started(action));
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      if (!webkit_response_policy_decision_is_mime_type_supported(response_decision) ||
          is_attachment(webkit_response_policy_decision_get_response(response_decision))) {
        webkit_policy_decision_download(decision);
      } else {
        webkit_policy_decision_use(decision);
      }
      return TRUE;
    }
    default:
      return FALSE;
  }
}

// window.open() comes here without a new-window decision: the hook sees its
// URL too (and may send it to the browser when the player's click is behind
// it), and no window is ever created.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  ask_navigation(owned<WindowState>(data), request_uri(action), player_started(action));
  return nullptr;
}

// One download of one of our web views.
struct DownloadTrack {
  WindowRef window;
  std::string url;
  bool failed = false;
  bool reported = false;
};

bool ask_download(DownloadTrack& track, DownloadEvent& event) {
  auto& hook = track.window->hooks.on_download;
  if (!hook) return true;
  bool allowed = false;
  guarded("download hook", [&] { allowed = hook(event); });
  return allowed;
}

std::optional<std::string> final_path(WebKitDownload* download) {
  const char* destination = webkit_download_get_destination(download);
  if (!destination || !*destination) return std::nullopt;
  if (g_str_has_prefix(destination, "file://")) {
    char* path = g_filename_from_uri(destination, nullptr, nullptr);
    if (!path) return std::nullopt;
    std::string result(path);
    g_free(path);
    return result;
  }
  return std::string(destination);
}

gboolean on_decide_destination(WebKitDownload* download, const char* suggested, gpointer data) {
  auto& track = owned<DownloadTrack>(data);
  DownloadEvent event;
  event.kind = DownloadEvent::Kind::Requested;
  event.url = track.url;
  event.destination = std::string(suggested ? suggested : "");
  if (!ask_download(track, event)) {
    track.failed = true;  // cancelled: "failed" and "finished" follow
    webkit_download_cancel(download);
    return TRUE;
  }
  if (event.destination && g_path_is_absolute(event.destination->c_str())) {
    // The handler reserved this path as an empty file of its own.
    webkit_download_set_allow_overwrite(download, TRUE);
    webkit_download_set_destination(download, event.destination->c_str());
    return TRUE;
  }
  return FALSE;  // no folder chosen: WebKit's default, the user's download folder
}

void on_download_failed(WebKitDownload*, GError*, gpointer data) {
  owned<DownloadTrack>(data).failed = true;
}

void on_download_finished(WebKitDownload* download, gpointer data) {
  auto& track = owned<DownloadTrack>(data);
  if (track.reported) return;
  track.reported = true;
  DownloadEvent event;
  event.kind = DownloadEvent::Kind::Finished;
  event.url = track.url;
  event.destination = final_path(download);
  event.success = !track.failed;
  if (!event.success) event.destination.reset();
  ask_download(track, event);
}

}  // namespace

void connect_navigation(const WindowRef& state) {
  connect_owned(state->view, "decide-policy", G_CALLBACK(on_decide_policy), state);
  connect_owned(state->view, "create", G_CALLBACK(on_create), state);
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  guarded("download start", [&] {
    WindowRef window = window_of(webkit_download_get_web_view(download));
    if (!window) {
      // Not started by a web view of ours: nobody decides where it goes.
      webkit_download_cancel(download);
      return;
    }
    auto track = std::make_shared<DownloadTrack>();
    track->window = std::move(window);
    WebKitURIRequest* request = webkit_download_get_request(download);
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    track->url = uri ? uri : "";
    connect_owned(download, "decide-destination", G_CALLBACK(on_decide_destination), track);
    connect_owned(download, "failed", G_CALLBACK(on_download_failed), track);
    connect_owned(download, "finished", G_CALLBACK(on_download_finished), track);
  });
}

}  // namespace framework::gtk
