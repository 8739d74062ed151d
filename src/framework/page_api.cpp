#include "framework/page_api.h"

#include "util/json.h"

namespace framework {

namespace {
constexpr const char* kScript = R"JS((function () {
  "use strict";
  if (window.__MAVREN__) return;
  // Only documents that may call something get the API and its key.
  if (__ORIGINS__.indexOf(location.protocol + "//" + location.host) < 0) return;
  // Everything a call touches is taken now, before any page script runs: a
  // page that later replaces a global or a prototype's method changes nothing
  // here. The key only ever appears inside the message text.
  var KEY = __KEY__;
  var stringify = JSON.stringify, parse = JSON.parse;
  var PromiseCtor = Promise, then = Promise.prototype.then, apply = Reflect.apply;
  var StringCtor = String, fromCharCode = String.fromCharCode, encode = btoa;
  var ArrayBufferCtor = ArrayBuffer, isView = ArrayBuffer.isView, Bytes = Uint8Array;
  var hasOwn = Object.prototype.hasOwnProperty, defineProperty = Object.defineProperty, freeze = Object.freeze;
  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.mavren;
  var post = handler ? handler.postMessage.bind(handler) : null;
  var listeners = Object.create(null);
  var nextHandler = 1;

  function rejected(why) {
    return new PromiseCtor(function (resolve, reject) { reject(why); });
  }

  function toBase64(data) {
    var bytes = data instanceof ArrayBufferCtor ? new Bytes(data)
      : new Bytes(data.buffer, data.byteOffset, data.byteLength);
    var s = "";
    for (var i = 0; i < bytes.length; i++) s += fromCharCode(bytes[i]);
    return encode(s);
  }

  function invoke(command, args) {
    var text;
    try {
      var body = "";
      if (args instanceof ArrayBufferCtor || isView(args)) body = ',"bytes":' + stringify(toBase64(args));
      else if (args === undefined) body = ',"args":{}';
      else {
        var json = stringify(args);
        if (json !== undefined) body = ',"args":' + json;
      }
      text = '{"cmd":' + stringify(StringCtor(command)) + body + ',"key":"' + KEY + '"}';
    } catch (e) { return rejected(StringCtor(e)); }
    if (!post) return rejected("The launcher bridge is unavailable.");
    var sent;
    try { sent = post(text); } catch (e) { return rejected(StringCtor(e)); }
    return apply(then, sent, [function (reply) {
      var answer = typeof reply === "string" ? parse(reply) : reply;
      if (answer && apply(hasOwn, answer, ["ok"])) return answer.ok;
      throw answer ? answer.err : "The launcher did not answer.";
    }]);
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

  defineProperty(window, "__MAVREN__", {
    value: freeze({ invoke: invoke, listen: listen, __deliver: deliver }),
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

std::string page_api_script(const std::string& invoke_key, const std::vector<std::string>& origins) {
  std::string list = "[";
  // Appended: GCC 12 misreads `"," + text` as an overlapping copy (-Wrestrict).
  for (const auto& o : origins) {
    if (list.size() > 1) list += ',';
    list += util::json_quote(o);
  }
  list += "]";
  std::string s = kScript;
  s.replace(s.find("__ORIGINS__"), 11, list);
  s.replace(s.find("__KEY__"), 7, util::json_quote(invoke_key));
  return s;
}

}  // namespace framework
