// @ts-check
// Turns a start-up failure text into what the error panel shows.

const KINDS = [
  {
    kind: 'payload_extract_failed',
    phrases: [
      'failed to extract',
      'failed to unpack',
      'failed to extract archive entry',
      'failed to open payload archive',
      'failed to read payload archive',
      'failed to activate staged payload directory',
    ],
    title: 'Runtime update could not be prepared',
    summary:
      'QUILLMARK could not finish preparing the runtime files needed to start. A retry may succeed if the update staging only failed temporarily.',
    further: ['Open Diagnostics', 'Send Error Report', 'Get a fresh installer'],
  },
  {
    kind: 'health_timeout',
    phrases: ['did not become healthy within', 'health timeout after'],
    title: 'Services took too long to become ready',
    summary:
      'QUILLMARK started its local services, but they did not all report healthy before startup timed out.',
    further: ['Open Diagnostics', 'Send Error Report'],
  },
  {
    kind: 'service_spawn_failed',
    phrases: [
      'failed to start analysis',
      'failed to start control plane',
      'failed to start web',
      'desktop services failed to start',
    ],
    title: 'A local service could not be started',
    summary:
      'QUILLMARK could not launch one or more required background services. Diagnostics can show which service failed.',
    further: ['Open Diagnostics', 'Send Error Report'],
  },
  {
    kind: 'startup_recovery_probe_failed',
    phrases: [
      'online runtime recovery is unavailable',
      'failed to fetch runtime recovery manifest',
      'runtime recovery manifest probe timed out',
      'repair update download timed out',
      'payload download timed out',
    ],
    title: 'Recovery update could not be checked',
    summary:
      'QUILLMARK could not confirm an online repair path for this startup problem. You can retry recovery or install a fresh build.',
    further: ['Retry startup recovery', 'Open Diagnostics', 'Get a fresh installer'],
  },
];

const UNKNOWN = {
  kind: 'unknown_startup_failure',
  title: 'Startup did not complete',
  summary:
    'QUILLMARK hit an unexpected problem during startup. Retry first, then use Diagnostics or send an error report if it happens again.',
  further: ['Open Diagnostics', 'Send Error Report'],
};

function rowFor(kind) {
  return KINDS.find((row) => row.kind === kind) ?? UNKNOWN;
}

// The first kind, in table order, with a phrase in the lower-cased message
// and details.
export function classifyStartupError(message, details) {
  const text = `${message ?? ''}\n${details ?? ''}`.toLowerCase();
  const row = KINDS.find((candidate) => candidate.phrases.some((phrase) => text.includes(phrase)));
  return (row ?? UNKNOWN).kind;
}

export function failedStepForKind(kind) {
  switch (kind) {
    case 'payload_extract_failed':
    case 'startup_recovery_probe_failed':
      return 'prepare-runtime';
    case 'health_timeout':
      return 'healthy';
    default:
      return 'services';
  }
}

export function buildStartupErrorModel(message, details) {
  const kind = classifyStartupError(message, details);
  const row = rowFor(kind);
  return {
    kind,
    title: row.title,
    summary: row.summary,
    recommendations: ['Retry startup', ...row.further],
    detailsTitle: 'Technical details',
    rawMessage: String(message ?? '').trim(),
    details: details == null ? '' : String(details),
  };
}
