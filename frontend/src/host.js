// @ts-check
// The one door from the page to the desktop shell: its global script interface.
//
// Everything the page asks of the shell (commands, events, the current window,
// the self-update facility) goes through here, so the rest of the page never
// touches the global object and a test can stand in for it.
//
// Contract of the interface this module expects on `globalThis[HOST_GLOBAL]`:
//   invoke(cmd, args)          -> Promise of the decoded JSON answer; rejects with
//                                 the command's error text (a plain string).
//   listen(event, handler)     -> Promise of an unlisten function; the handler
//                                 receives { event, id, payload }.
//   window.getCurrentWindow()  -> the current window: innerSize() (physical px,
//                                 { width, height }), scaleFactor(), isMaximized(),
//                                 onResized(handler) -> Promise of unlisten, and
//                                 setResizable(bool), setMinSize({ width, height }),
//                                 setSize({ width, height }) (logical px), center(),
//                                 maximize(), each a Promise.
//   updater.check({ timeout }) -> Promise of null or an update { version, ... }.
//   opener.openUrl(url)        -> Promise; hands a web or mail address to the
//                                 desktop's default handler (the system's
//                                 browser), within the opener's scope.

export const HOST_GLOBAL = '__MARROWBY__';

function host() {
  const api = globalThis[HOST_GLOBAL];
  if (!api || typeof api.invoke !== 'function') {
    throw new Error('The desktop shell interface is not available.');
  }
  return api;
}

// Calls a shell command. An omitted argument object is an empty one.
export function invoke(cmd, args) {
  try {
    return Promise.resolve(host().invoke(cmd, args ?? {}));
  } catch (error) {
    return Promise.reject(error);
  }
}

// Subscribes to a shell event; settles with the function that ends the subscription.
export function listen(event, handler) {
  try {
    return Promise.resolve(host().listen(event, handler));
  } catch (error) {
    return Promise.reject(error);
  }
}

// Opens an address outside the shell, in the system's browser. window.open
// is no way to do that from script the user did not start with a click (a
// menu event, say): the shell's web view opens no window script asks for on
// its own, so such a call is dropped before the shell sees it.
export function openUrl(url) {
  try {
    const opener = host().opener;
    if (!opener || typeof opener.openUrl !== 'function') {
      throw new Error('The desktop opener is not available.');
    }
    return Promise.resolve(opener.openUrl(url));
  } catch (error) {
    return Promise.reject(error);
  }
}

// The current window's interface; throws when the shell offers none.
export function currentWindow() {
  const windows = host().window;
  const win = windows && typeof windows.getCurrentWindow === 'function' ? windows.getCurrentWindow() : null;
  if (!win) {
    throw new Error('The desktop window interface is not available.');
  }
  return win;
}

// The self-update facility, or null when the shell offers none.
export function updater() {
  const api = globalThis[HOST_GLOBAL];
  return api && api.updater && typeof api.updater.check === 'function' ? api.updater : null;
}
