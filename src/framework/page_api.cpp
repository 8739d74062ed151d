/*
 * Builds the JavaScript that gives a page its launcher calls, from one fixed template.
 * page_api_script fills in the allowed origins and the call key; with_document_key later swaps a
 * placeholder key for a document's own. In the page, the event functions and modules go through
 * invoke, which posts one JSON text through send and turns the JSON answer into a resolved or
 * rejected Promise. Events come the other way, through the deliver function the script returns.
 */
#include "framework/page_api.h"

#include "util/json.h"

namespace framework {

namespace {
// The expression is only a function; its caller runs it with send and gets undefined instead of
// deliver when the API is already there or the origin is not listed. invoke("x") posts
// {"cmd":"x","args":{},"key":"..."}; KEY goes in unescaped, so it must need no JSON escaping.
// listen stores its callback before invoking, so an event that beats the answer is still
// delivered, and removes it on failure. once may fire before its unlisten function arrives; the
// fired flag then ends the subscription. deliver rethrows a handler's error from a timer, so the
// remaining handlers still run.
constexpr const char* kScript = R"JS((function (send) {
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
  var later = setTimeout;
  // send(text, resolve) is the page extension's: it hands the call to the
  // launcher and resolves with the answer's JSON text, whatever happens.
  var post = typeof send === "function"
    ? function (text) { return new PromiseCtor(function (resolve) { send(text, resolve); }); } : null;
  var listeners = Object.create(null);
  var nextHandler = 1;

  function rejected(why) {
    return new PromiseCtor(function (resolve, reject) { reject(why); });
  }
  function chain(promise, onValue, onError) {
    return apply(then, promise, [onValue, onError]);
  }

  function toBase64(data) {
    var bytes = data instanceof ArrayBufferCtor ? new Bytes(data)
      : new Bytes(data.buffer, data.byteOffset, data.byteLength);
    var s = "";
    for (var i = 0; i < bytes.length; i++) s += fromCharCode(bytes[i]);
    return encode(s);
  }

  // core.invoke: a Promise of the command's answer; it rejects with the error text.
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
    return chain(sent, function (reply) {
      var answer = typeof reply === "string" ? parse(reply) : reply;
      if (answer && apply(hasOwn, answer, ["ok"])) return answer.ok;
      throw answer ? answer.err : "The launcher did not answer.";
    });
  }

  // ---- event: listen answers a Promise of the function that ends the subscription.
  function listen(event, callback) {
    var name = StringCtor(event);
    var id = nextHandler++;
    listeners[id] = callback;
    return chain(invoke("plugin:event|listen", { event: name, handler: id }), function () {
      return function unlisten() {
        if (!(id in listeners)) return new PromiseCtor(function (resolve) { resolve(); });
        delete listeners[id];
        return invoke("plugin:event|unlisten", { event: name, eventId: id });
      };
    }, function (error) {
      delete listeners[id];
      throw error;
    });
  }

  function once(event, callback) {
    var unlisten = null, fired = false;
    var subscribed = listen(event, function (e) {
      if (fired) return;
      fired = true;
      if (unlisten) unlisten();
      callback(e);
    });
    return chain(subscribed, function (fn) {
      unlisten = fn;
      if (fired) fn();
      return fn;
    });
  }

  function emit(event, payload) {
    return chain(invoke("plugin:event|emit", { event: StringCtor(event), payload: payload }), function () {});
  }

  function emitTo(target, event, payload) {
    var to = typeof target === "string" ? target
      : target && typeof target.label === "string" ? { label: target.label } : StringCtor(target);
    return chain(invoke("plugin:event|emit_to", { target: to, event: StringCtor(event), payload: payload }),
      function () {});
  }

  // Called by the launcher with one event for some of this document's handlers.
  function deliver(d) {
    var ids = d.handlers || [];
    for (var i = 0; i < ids.length; i++) {
      var fn = listeners[ids[i]];
      if (typeof fn !== "function") continue;
      try { fn({ event: d.event, id: ids[i], payload: d.payload }); }
      catch (e) { later(function () { throw e; }); }
    }
  }

  // ---- notification: the launcher's toasts.
  function notify(title, body) {
    return invoke("plugin:notification|notify", { options: { title: title, body: body } });
  }
  var notification = freeze({
    isPermissionGranted: function () { return invoke("plugin:notification|is_permission_granted", {}); },
    requestPermission: function () { return invoke("plugin:notification|request_permission", {}); },
    sendNotification: function (options) {
      var o = typeof options === "string" ? { title: options } : options || {};
      chain(notify(StringCtor(o.title === undefined ? "" : o.title), o.body ? StringCtor(o.body) : ""),
        undefined, function () {});
    }
  });

  // ---- deep-link and updater: present for every page, refused to every page.
  var deepLink = freeze({
    getCurrent: function () { return invoke("plugin:deep-link|get_current", {}); },
    isRegistered: function (protocol) {
      return invoke("plugin:deep-link|is_registered", { protocol: StringCtor(protocol) });
    },
    register: function (protocol) { return invoke("plugin:deep-link|register", { protocol: StringCtor(protocol) }); },
    unregister: function (protocol) {
      return invoke("plugin:deep-link|unregister", { protocol: StringCtor(protocol) });
    }
  });
  var updater = freeze({
    check: function (options) { return invoke("plugin:updater|check", options || {}); },
    download: function (options) { return invoke("plugin:updater|download", options || {}); },
    install: function (options) { return invoke("plugin:updater|install", options || {}); },
    downloadAndInstall: function (options) { return invoke("plugin:updater|download_and_install", options || {}); }
  });

  defineProperty(window, "__MAVREN__", {
    value: freeze({
      core: freeze({ invoke: invoke }),
      event: freeze({ listen: listen, once: once, emit: emit, emitTo: emitTo }),
      notification: notification,
      deepLink: deepLink,
      updater: updater,
      invoke: invoke,
      listen: listen,
      __deliver: deliver
    }),
    writable: false, configurable: false, enumerable: false
  });

  // Web notifications go through the notification module.
  function MavrenNotification(title, options) {
    var o = options || {};
    notification.sendNotification({ title: StringCtor(title), body: o.body ? StringCtor(o.body) : "" });
  }
  MavrenNotification.permission = "granted";
  MavrenNotification.requestPermission = function (callback) {
    var p = chain(notification.requestPermission(), undefined, function () { return "denied"; });
    if (typeof callback === "function") chain(p, callback);
    return p;
  };
  try { window.Notification = MavrenNotification; } catch (e) {}
  return deliver;
})
)JS";
}  // namespace

std::string page_api_script(const std::string& invoke_key, const std::vector<std::string>& origins) {
  std::string list = "[";
  // Appended: GCC 12 misreads `"," + text` as an overlapping copy (-Wrestrict).
  for (const auto& o : origins) {
    // The list holds just its opening bracket, size 1, until the first origin is in, so commas
    // start with the second: [ then ["a" then ["a","b".
    if (list.size() > 1) list += ',';
    list += util::json_quote(o);
  }
  list += "]";
  std::string s = kScript;
  // 11 and 7 are the lengths of the two placeholders and must change with them. Both must occur in
  // the template: replace throws std::out_of_range when find gives npos. The first occurrence is
  // the one replaced, so no script comment may mention a placeholder earlier.
  s.replace(s.find("__ORIGINS__"), 11, list);
  // The placeholder stands bare in the script, so json_quote supplies the quotes.
  // kDocumentKeyMarker becomes the literal "__MAVREN_DOCUMENT_KEY__", which with_document_key can
  // find later.
  s.replace(s.find("__KEY__"), 7, util::json_quote(invoke_key));
  return s;
}

std::string with_document_key(std::string page_api, const std::string& key) {
  // The key lands inside the quotes page_api_script put round the marker and is not quoted again,
  // so it must hold no quote, backslash or line break. A script without the marker, such as one
  // built with a real key, comes back unchanged.
  if (auto at = page_api.find(kDocumentKeyMarker); at != std::string::npos)
    page_api.replace(at, std::char_traits<char>::length(kDocumentKeyMarker), key);
  return page_api;
}

}  // namespace framework
