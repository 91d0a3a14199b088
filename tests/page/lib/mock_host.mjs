// A stand-in for the shell's global script interface, installed into the
// start-up page before its script runs (and only into the top frame of the
// page's own origin: a framed page gets nothing, as in the shell).
//
// It answers commands from a table, records every call, can hold a command's
// answer back until the test settles it, delivers events to the page's
// listeners, and offers a window whose setters are refused unless granted.
// The function is serialized into the page, so it must not refer to anything
// outside itself.

export function installMockHost(config) {
  if (window !== window.top || location.origin !== config.pageOrigin) return;

  const clone = (value) => (value === undefined ? undefined : JSON.parse(JSON.stringify(value)));

  const answers = {
    get_startup_info: {
      config: { issue_reporting_opt_in: false, issue_reporting_prompt_shown: true },
      needs_first_run: false,
      bundled: true,
      startup_recovery: {
        current_shell_version: '0.2.9',
        pending_shell_update_version: null,
        last_auto_attempted_shell_update_version: null,
        last_auto_attempted_payload_version: null,
      },
    },
    get_issue_reporting_prompt_state: { consent_enabled: false, prompt_completed: true },
    set_issue_reporting_consent: null,
    get_issue_reporting_consent: false,
    mark_auto_attempted_shell_update: null,
    mark_pending_shell_update: null,
    start_services: [
      { name: 'analysis', status: 'starting', pid: 101, port: 8781, detail: null },
      { name: 'control-plane', status: 'starting', pid: 102, port: 8782, detail: null },
      { name: 'web', status: 'starting', pid: 103, port: 3001, detail: null },
    ],
    restart_services: [],
    get_web_url: config.webUrl ?? null,
    send_diagnostics_now: { queued: false, sent: true, report_id: 'report-1', message: 'Support report sent.' },
    open_download_page: null,
    'opener:open_url': null,
    get_downloads_folder_path: '/home/user/Downloads',
    get_default_export_path: '/home/user/Tallowmere/exports',
    audio_pause: null,
    audio_seek: null,
    ...(config.answers ?? {}),
  };
  // A failure is a plain text (as the shell rejects) or { message } for an error object.
  const failures = {
    probe_online_payload_repair:
      'Online runtime recovery is unavailable because no manifest URL/public key is configured.',
    audio_play: 'No native audio tracks are loaded',
    ...(config.failures ?? {}),
  };
  for (const cmd of Object.keys(config.answers ?? {})) delete failures[cmd];
  const deferred = new Set(config.deferred ?? []);
  const neverAnswered = new Set(['restart_app']);

  const calls = [];
  const pending = [];
  const listeners = new Map();
  const windowCalls = [];
  const resizeHandlers = new Set();
  const win = { width: 1440, height: 900, scale: 1, maximized: false, ...(config.window ?? {}) };
  let grantWindowSetters = config.grantWindowSetters === true;
  const updaterCalls = [];

  const failWith = (failure) => {
    if (failure && typeof failure === 'object') return Promise.reject(new Error(failure.message));
    return Promise.reject(failure);
  };

  const mock = {
    calls,
    pending,
    windowCalls,
    updaterCalls,
    callsOf: (cmd) => calls.filter((call) => call.cmd === cmd),
    answer(cmd, value) {
      delete failures[cmd];
      deferred.delete(cmd);
      answers[cmd] = value;
    },
    fail(cmd, failure) {
      deferred.delete(cmd);
      failures[cmd] = failure;
    },
    defer(cmd) {
      deferred.add(cmd);
    },
    // Settles the oldest held call of the command.
    settle(cmd, value) {
      const index = pending.findIndex((entry) => entry.cmd === cmd);
      if (index < 0) throw new Error(`no held call of ${cmd}`);
      const [entry] = pending.splice(index, 1);
      entry.resolve(clone(value));
    },
    settleWithFailure(cmd, failure) {
      const index = pending.findIndex((entry) => entry.cmd === cmd);
      if (index < 0) throw new Error(`no held call of ${cmd}`);
      const [entry] = pending.splice(index, 1);
      failWith(failure).catch(entry.reject);
    },
    heldCount: (cmd) => pending.filter((entry) => entry.cmd === cmd).length,
    emit(event, payload) {
      for (const handler of [...(listeners.get(event) ?? [])]) {
        handler({ event, id: 0, payload: clone(payload) });
      }
    },
    listenerCount: (event) => (listeners.get(event) ?? new Set()).size,
    setWindow(state) {
      Object.assign(win, state);
    },
    grantWindowSetters(granted) {
      grantWindowSetters = granted;
    },
    resizeWindow(width, height, maximized = win.maximized) {
      Object.assign(win, { width, height, maximized });
      for (const handler of [...resizeHandlers]) {
        handler({ event: 'framework://window-resized', id: 0, payload: { width: width * win.scale, height: height * win.scale } });
      }
    },
  };

  const setter = (name, apply) => (...args) => {
    windowCalls.push({ name, args });
    if (!grantWindowSetters) {
      return Promise.reject(`Command window:${name} not allowed by ACL`);
    }
    apply(...args);
    return Promise.resolve(null);
  };

  const host = {
    invoke(cmd, args) {
      calls.push({ cmd, args: clone(args) });
      if (neverAnswered.has(cmd)) return new Promise(() => {});
      if (deferred.has(cmd)) {
        return new Promise((resolve, reject) => pending.push({ cmd, args, resolve, reject }));
      }
      if (Object.hasOwn(failures, cmd)) return failWith(failures[cmd]);
      if (Object.hasOwn(answers, cmd)) return Promise.resolve(clone(answers[cmd]));
      return Promise.reject(`Command ${cmd} not found`);
    },
    listen(event, handler) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(handler);
      // Events the shell had queued for the page arrive as soon as it listens.
      for (let i = 0; i < (config.emitOnListen?.[event] ?? 0); i += 1) handler({ event, id: 0, payload: null });
      return Promise.resolve(() => {
        listeners.get(event)?.delete(handler);
      });
    },
    window: {
      getCurrentWindow: () => currentWindow,
    },
    // As the shell's: the opener's calls are commands of their own.
    opener: {
      openUrl: (url) => host.invoke('opener:open_url', { url: String(url) }),
    },
  };
  // As the shell's: physical sizes out, logical sizes in, and setters that
  // the capability refuses unless a test grants them.
  const currentWindow = {
    label: 'main',
    innerSize: () => Promise.resolve({ width: win.width * win.scale, height: win.height * win.scale }),
    scaleFactor: () => Promise.resolve(win.scale),
    isMaximized: () => Promise.resolve(win.maximized),
    onResized(handler) {
      resizeHandlers.add(handler);
      return Promise.resolve(() => {
        resizeHandlers.delete(handler);
      });
    },
    setResizable: setter('set_resizable', () => {}),
    setMinSize: setter('set_min_size', () => {}),
    setSize: setter('set_size', (size) => Object.assign(win, { width: size.width, height: size.height })),
    center: setter('center', () => {}),
    maximize: setter('maximize', () => Object.assign(win, { maximized: true })),
  };

  // The self-update facility, when a test asks for one. config.updater:
  //   update       what a check answers (null: no newer shell)
  //   failure      a check rejects with an error of this message
  //   holdCheck    checks wait until settleCheck()
  //   download     { events: [...], failure, hold }: what downloadAndInstall
  //                reports to its callback, how it fails, or that it waits
  //                until settleDownload()
  // setUpdater() replaces that description for later calls.
  let updaterConfig = config.updater ?? null;
  const heldChecks = [];
  const heldDownloads = [];
  const makeUpdate = (description) => ({
    ...clone(description),
    downloadAndInstall(onEvent) {
      const download = updaterConfig?.download ?? {};
      updaterCalls.push({ op: 'downloadAndInstall', version: description.version, withProgress: typeof onEvent === 'function' });
      for (const event of download.events ?? []) if (typeof onEvent === 'function') onEvent(clone(event));
      if (download.hold) return new Promise((resolve, reject) => heldDownloads.push({ resolve, reject, onEvent }));
      if (download.failure) return Promise.reject(new Error(download.failure));
      return Promise.resolve();
    },
  });
  const answerCheck = () => {
    if (updaterConfig?.failure) return Promise.reject(new Error(updaterConfig.failure));
    return Promise.resolve(updaterConfig?.update ? makeUpdate(updaterConfig.update) : null);
  };
  Object.assign(mock, {
    setUpdater(description) {
      updaterConfig = description;
    },
    heldChecks: () => heldChecks.length,
    heldDownloads: () => heldDownloads.length,
    settleCheck() {
      const entry = heldChecks.shift();
      if (!entry) throw new Error('no held update check');
      answerCheck().then(entry.resolve, entry.reject);
    },
    // Settles the oldest held download, after reporting events to its callback.
    settleDownload(failure, events = []) {
      const entry = heldDownloads.shift();
      if (!entry) throw new Error('no held download');
      for (const event of events) if (typeof entry.onEvent === 'function') entry.onEvent(clone(event));
      if (failure) entry.reject(new Error(failure));
      else entry.resolve();
    },
  });
  if (config.updater) {
    host.updater = {
      check(options) {
        updaterCalls.push({ op: 'check', options: clone(options) });
        if (updaterConfig?.holdCheck) return new Promise((resolve, reject) => heldChecks.push({ resolve, reject }));
        return answerCheck();
      },
    };
  }

  window.__mock = mock;
  window[config.hostGlobal] = host;
}
