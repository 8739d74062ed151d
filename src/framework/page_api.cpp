#include "framework/page_api.h"

#include "util/json.h"

namespace framework {

namespace {
constexpr const char* kScript = R"JS((function () {
  "use strict";
  if (window.__MAVREN__) return;
  var KEY = __KEY__;
  var bridge = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.mavren;
  var listeners = Object.create(null);
  var nextHandler = 1;

  function toBase64(data) {
    var bytes = data instanceof ArrayBuffer ? new Uint8Array(data)
      : new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
    var s = "";
    for (var i = 0; i < bytes.length; i++) s += String.fromCharCode(bytes[i]);
    return btoa(s);
  }

  function invoke(command, args) {
    var message = { cmd: String(command), key: KEY };
    if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) message.bytes = toBase64(args);
    else message.args = args === undefined ? {} : args;
    var text;
    try { text = JSON.stringify(message); } catch (e) { return Promise.reject(String(e)); }
    if (!bridge) return Promise.reject("The launcher bridge is unavailable.");
    return Promise.resolve(bridge.postMessage(text)).then(function (reply) {
      var answer = typeof reply === "string" ? JSON.parse(reply) : reply;
      if (answer && Object.prototype.hasOwnProperty.call(answer, "ok")) return answer.ok;
      throw answer ? answer.err : "The launcher did not answer.";
    });
  }

  function listen(event, handler) {
    var id = nextHandler++;
    listeners[id] = handler;
    return invoke("plugin:event|listen", { event: String(event), handler: id }).then(function () {
      return function unlisten() {
        delete listeners[id];
        return invoke("plugin:event|unlisten", { event: String(event), eventId: id });
      };
    }, function (error) {
      delete listeners[id];
      throw error;
    });
  }

  function deliver(d) {
    (d.handlers || []).forEach(function (id) {
      var fn = listeners[id];
      if (typeof fn !== "function") return;
      try { fn({ event: d.event, id: id, payload: d.payload }); }
      catch (e) { setTimeout(function () { throw e; }); }
    });
  }

  Object.defineProperty(window, "__MAVREN__", {
    value: Object.freeze({ invoke: invoke, listen: listen, __deliver: deliver }),
    writable: false, configurable: false, enumerable: false
  });

  // Web notifications go through the launcher's toasts.
  function MavrenNotification(title, options) {
    options = options || {};
    invoke("plugin:notification|notify", { options: { title: String(title), body: options.body ? String(options.body) : "" } })
      .catch(function () {});
  }
  MavrenNotification.permission = "granted";
  MavrenNotification.requestPermission = function (cb) {
    var p = invoke("plugin:notification|request_permission", {}).catch(function () { return "denied"; });
    if (typeof cb === "function") p.then(cb);
    return p;
  };
  try { window.Notification = MavrenNotification; } catch (e) {}
})();
)JS";
}  // namespace

std::string page_api_script(const std::string& invoke_key) {
  std::string s = kScript;
  auto pos = s.find("__KEY__");
  s.replace(pos, 7, util::json_quote(invoke_key));
  return s;
}

}  // namespace framework
