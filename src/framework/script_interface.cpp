/*
 * Builds the script that installs the page's call interface, and the small scripts that hand
 * events to it. script_interface_source takes a fixed script template and swaps each @NAME@
 * placeholder for a quoted string: the handler name, secret, window label, resize event and
 * progress channel prefix. event_delivery_script produces a call to the __MARROWBY_DELIVER__
 * function that the installed interface defines. So delivery only reaches pages that ran the
 * interface first.
 */
#include "framework/script_interface.h"

#include "framework/updater_plugin.h"
#include "support/json.h"

namespace marrowby::framework {

namespace {

// The template installs nothing when window.__MARROWBY__ already exists or the message handler is
// missing. It captures postMessage, JSON.stringify, JSON.parse and hasOwnProperty at load, so the
// page replacing those globals later does not change how calls are posted or read. An answer with
// an err field rejects with that value; otherwise it resolves to ok, or null. Listeners sit in a
// map from event name to a map of id to handler. __MARROWBY_DELIVER__ is defined non-writable and
// non-configurable.
constexpr std::string_view kSource = R"JS((() => {
  'use strict';
  if (window.__MARROWBY__) return;
  const messageHandlers = window.webkit && window.webkit.messageHandlers;
  const handler = messageHandlers && messageHandlers[@HANDLER@];
  if (!handler) return;
  const SECRET = @SECRET@;
  const LABEL = @LABEL@;
  const post = handler.postMessage.bind(handler);
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const hasOwn = Object.prototype.hasOwnProperty;

  function errorText(e) {
    if (typeof e === 'string') return e;
    if (e && typeof e.message === 'string') return e.message;
    return String(e);
  }

  // The secret and the name travel as fields of their own, so the shell can
  // refuse a message before it reads the arguments.
  function invoke(cmd, args) {
    let message;
    try {
      const text = stringify(args === undefined || args === null ? {} : args);
      message = { secret: SECRET, cmd: String(cmd), args: text === undefined ? '{}' : text };
    } catch (e) {
      return Promise.reject(errorText(e));
    }
    return post(message).then((text) => {
      const answer = parse(text);
      if (hasOwn.call(answer, 'err')) throw answer.err;
      return answer.ok === undefined ? null : answer.ok;
    }, (e) => { throw errorText(e); });
  }

  const listeners = new Map();

  function listen(event, handler) {
    const name = String(event);
    if (typeof handler !== 'function') return Promise.reject('listen needs a handler function');
    return invoke('event:listen', { event: name }).then((id) => {
      let byId = listeners.get(name);
      if (!byId) { byId = new Map(); listeners.set(name, byId); }
      byId.set(id, handler);
      let active = true;
      return () => {
        if (!active) return;
        active = false;
        byId.delete(id);
        invoke('event:unlisten', { event: name, eventId: id }).catch(() => {});
      };
    });
  }

  function once(event, handler) {
    let unlisten = null;
    let fired = false;
    return listen(event, (e) => {
      if (fired) return;
      fired = true;
      if (unlisten) unlisten();
      handler(e);
    }).then((u) => { unlisten = u; if (fired) u(); return u; });
  }

  function deliver(event, payload) {
    const byId = listeners.get(event);
    if (!byId) return;
    for (const [id, h] of Array.from(byId)) {
      try { h({ event, id, payload }); } catch (e) { console.error(e); }
    }
  }
  Object.defineProperty(window, '__MARROWBY_DELIVER__', { value: deliver, writable: false, configurable: false, enumerable: false });

  const currentWindow = Object.freeze({
    label: LABEL,
    innerSize: () => invoke('window:inner_size'),
    outerSize: () => invoke('window:outer_size'),
    scaleFactor: () => invoke('window:scale_factor'),
    isMaximized: () => invoke('window:is_maximized'),
    isFullscreen: () => invoke('window:is_fullscreen'),
    title: () => invoke('window:title'),
    onResized: (h) => listen(@RESIZED@, h),
    setResizable: (resizable) => invoke('window:set_resizable', { resizable: !!resizable }),
    setMinSize: (size) => invoke('window:set_min_size', { size: size === undefined ? null : size }),
    setSize: (size) => invoke('window:set_size', { size }),
    center: () => invoke('window:center'),
    maximize: () => invoke('window:maximize'),
  });

  const dialogMessage = (text, options, buttons) => {
    const o = typeof options === 'string' ? { title: options } : (options || {});
    return invoke('dialog:message', { message: String(text), title: o.title ?? null, kind: o.kind ?? null, buttons });
  };

  // An update the check found. Its download reports to `onEvent` through
  // events on a channel of its own, listened to before the download starts.
  let progressChannels = 0;
  function makeUpdate(found) {
    const rid = found.rid;
    return Object.freeze({
      version: found.version,
      currentVersion: found.currentVersion,
      date: found.date,
      notes: found.notes,
      downloadAndInstall: (onEvent) => {
        const channel = @PROGRESS@ + String(++progressChannels);
        const handler = (e) => {
          if (typeof onEvent !== 'function') return;
          try { onEvent(e.payload); } catch (err) { console.error(err); }
        };
        return listen(channel, handler).then((unlisten) => invoke('updater:download_and_install', { rid, channel }).then(
          () => { unlisten(); return null; },
          (e) => { unlisten(); throw e; }));
      },
    });
  }

  const api = Object.freeze({
    invoke,
    listen,
    core: Object.freeze({ invoke }),
    event: Object.freeze({
      listen,
      once,
      emit: (event, payload) => invoke('event:emit', { event: String(event), payload: payload === undefined ? null : payload }),
    }),
    window: Object.freeze({ getCurrentWindow: () => currentWindow }),
    app: Object.freeze({
      getName: () => invoke('app:name'),
      getVersion: () => invoke('app:version'),
      getIdentifier: () => invoke('app:identifier'),
    }),
    opener: Object.freeze({
      openUrl: (url) => invoke('opener:open_url', { url: String(url) }),
      revealItemInDir: (path) => invoke('opener:reveal_item_in_dir', { path: String(path) }),
    }),
    dialog: Object.freeze({
      message: (text, options) => dialogMessage(text, options, 'ok'),
      ask: (text, options) => dialogMessage(text, options, 'yes_no'),
      confirm: (text, options) => dialogMessage(text, options, 'ok_cancel'),
      open: (options) => invoke('dialog:open', options || {}),
      save: (options) => invoke('dialog:save', options || {}),
    }),
    updater: Object.freeze({
      check: (options) => invoke('updater:check', options || {}).then((found) => (found ? makeUpdate(found) : null)),
    }),
  });
  Object.defineProperty(window, '__MARROWBY__', { value: api, writable: false, configurable: false, enumerable: true });
})();
)JS";

// Each search resumes just past the text inserted, so a replacement that itself contains `from`,
// such as "@A@" becoming "x@A@", is not replaced again.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
    s.replace(pos, from.size(), to);
}

// Quotes the text as a JSON string, escaping quotes, backslashes and control characters, so the
// value stays inside one script string literal. Bytes that are not valid UTF-8 are replaced rather
// than making the dump throw.
std::string js_string(std::string_view text) {
  return OrderedJson(std::string(text)).dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

}  // namespace

// Example: a window label of "main" turns the template's LABEL line into const LABEL = "main";.
// Every value is quoted before it goes in, so the script sees only string literals.
std::string script_interface_source(std::string_view secret, std::string_view window_label) {
  std::string s(kSource);
  replace_all(s, "@HANDLER@", js_string(kBridgeHandlerName));
  replace_all(s, "@SECRET@", js_string(secret));
  replace_all(s, "@LABEL@", js_string(window_label));
  replace_all(s, "@RESIZED@", js_string(kWindowResizedEvent));
  // The script appends a per-page counter to this prefix, so each download listens on a channel of
  // its own: the prefix followed by "1" for the first, "2" for the next.
  replace_all(s, "@PROGRESS@", js_string(kUpdaterProgressPrefix));
  return s;
}

// The script does nothing on a page where the interface was never installed, because the typeof
// check finds no function. The event name is quoted, but payload_json goes in as it stands, so it
// must be the text of one JSON value. Example: event "x" with payload {"a":1} gives d("x",
// {"a":1}).
std::string event_delivery_script(std::string_view event, std::string_view payload_json) {
  std::string s = "(() => { const d = window.__MARROWBY_DELIVER__; if (typeof d === 'function') d(";
  s += js_string(event);
  s += ", ";
  s += payload_json;
  s += "); })();";
  return s;
}

}  // namespace marrowby::framework
