// The app screen: loading the web UI into the frame, and the message bridge
// through which the framed web UI reaches a short list of shell commands.
//
// The framed web UI is served by a local service and is granted nothing by
// the shell; this bridge is its only road to shell commands. A request is
// answered only when it comes from the frame's current window, from the
// loopback origin of the address last loaded, and carries the token of that
// load; everything else is dropped without an answer.

import { invoke } from './host.js';
import { errorText, showScreen } from './util.js';
import { restoreWindowState } from './window_state.js';

export const INVOKE_TAG = 'marrowby-invoke';
export const RESULT_TAG = `${INVOKE_TAG}-result`;
export const ERROR_TAG = `${INVOKE_TAG}-error`;

// Exactly the commands the shell declares callable by the framed web UI
// (CommandAccess::kFramedWebUi in its command registry); the shell's tests
// hold this list and the registry together.
export const BRIDGE_ALLOWLIST = new Set([
  'open_producer_pal_amxd',
  'reveal_producer_pal_amxd',
  'get_downloads_folder_path',
  'open_downloads_folder',
  'get_issue_reporting_consent',
  'set_issue_reporting_consent',
  'get_default_export_path',
  'audio_load_tracks',
  'audio_play',
  'audio_pause',
  'audio_seek',
  'audio_set_track_volume',
  'audio_get_status',
  'log_browser_event',
]);

const FRAME_ALLOW = 'autoplay; fullscreen; microphone; display-capture; clipboard-read; clipboard-write';

// Scheme, loopback host and an explicit port, with nothing after it.
const LOOPBACK_ORIGIN = /^https?:\/\/(?:127\.0\.0\.1|localhost):[0-9]+$/;

// Set together at each load and never cleared: a later start-up run keeps
// them in force until its own load replaces them.
let frameOrigin = null;
let desktopToken = null;

function webFrame() {
  return document.getElementById('web-frame');
}

function originOf(address) {
  try {
    const origin = new URL(address).origin;
    return origin === 'null' ? null : origin;
  } catch {
    return null;
  }
}

export async function loadWebUi() {
  const address = await invoke('get_web_url');
  const frame = webFrame();
  if (frame) {
    frameOrigin = originOf(address);
    desktopToken = crypto.randomUUID();
    // Throws on an address that is not absolute: the frame keeps its old source
    // and, with the origin now unset, the bridge accepts nothing until a good load.
    const url = new URL(address);
    url.searchParams.set('desktop', '1');
    url.searchParams.set('desktopToken', desktopToken);
    // The permissions must be in place before the navigation starts.
    frame.setAttribute('allow', FRAME_ALLOW);
    frame.src = url.toString();
  }
  showScreen('app-screen');
  try {
    await restoreWindowState();
  } catch (error) {
    console.warn('Failed to resize main window', error);
  }
}

function postAnswer(source, answer) {
  try {
    source.postMessage(answer, frameOrigin);
  } catch {
    try {
      webFrame().contentWindow.postMessage(answer, frameOrigin);
    } catch {
      // Nobody left to answer: the framed page relies on its own time-out.
    }
  }
}

function accepts(event) {
  const { origin } = event;
  if (typeof origin !== 'string' || !LOOPBACK_ORIGIN.test(origin)) return false;
  if (frameOrigin === null || origin !== frameOrigin) return false;
  const frame = webFrame();
  if (!frame || !event.source || event.source !== frame.contentWindow) return false;
  const data = event.data;
  if (data === null || typeof data !== 'object' || data.type !== INVOKE_TAG) return false;
  return desktopToken !== null && data.desktopToken === desktopToken;
}

function answerRequest(source, data) {
  const { id, cmd } = data;
  if (typeof cmd !== 'string' || !BRIDGE_ALLOWLIST.has(cmd)) {
    postAnswer(source, { type: ERROR_TAG, id, err: 'unauthorized command' });
    return;
  }
  const args = data.args ?? {};
  invoke(cmd, args).then(
    (res) => postAnswer(source, { type: RESULT_TAG, id, res: res === undefined ? null : res }),
    (error) => postAnswer(source, { type: ERROR_TAG, id, err: errorText(error) }),
  );
}

export function onBridgeMessage(event) {
  if (!accepts(event)) return;
  answerRequest(event.source, event.data);
}

let installed = false;

export function installFrameBridge() {
  if (installed) return;
  installed = true;
  window.addEventListener('message', onBridgeMessage);
}
