import assert from 'node:assert/strict';
import { test } from 'node:test';
import { pageModule } from './frontend.mjs';

const { buildStartupErrorModel, classifyStartupError, failedStepForKind } = await pageModule('error_model.js');

test('the error model classifies failure texts', () => {
  const cases = [
    // message, details, kind, failed step
    ['Failed to extract archive entry workspace/a.js: short read', null, 'payload_extract_failed', 'prepare-runtime'],
    ['FAILED TO ACTIVATE STAGED PAYLOAD DIRECTORY /x', null, 'payload_extract_failed', 'prepare-runtime'],
    ['Analysis did not become healthy within 90s', null, 'health_timeout', 'healthy'],
    ['Health timeout after 120s while waiting for web UI. Failed to start web (next): x', null, 'health_timeout', 'healthy'],
    ['Failed to start control plane: spawn failed', null, 'service_spawn_failed', 'services'],
    ['Desktop services failed to start', null, 'service_spawn_failed', 'services'],
    ['boom', 'failed to start web (next): in the details', 'service_spawn_failed', 'services'],
    ['Online runtime recovery is unavailable because no manifest URL/public key is configured.', null, 'startup_recovery_probe_failed', 'prepare-runtime'],
    ['Payload download timed out after 5 minutes.', null, 'startup_recovery_probe_failed', 'prepare-runtime'],
    ['No runtime payload is available. Bundle a payload.tar.gz or configure the runtime updater.', null, 'unknown_startup_failure', 'services'],
    [null, null, 'unknown_startup_failure', 'services'],
  ];
  const answers = cases.map(([message, details]) => {
    const kind = classifyStartupError(message, details);
    return [kind, failedStepForKind(kind)];
  });
  assert.deepEqual(answers, cases.map((row) => [row[2], row[3]]));

  assert.deepEqual(buildStartupErrorModel('  Failed to unpack payload \n', 'trace'), {
    kind: 'payload_extract_failed',
    title: 'Runtime update could not be prepared',
    summary:
      'QUILLMARK could not finish preparing the runtime files needed to start. A retry may succeed if the update staging only failed temporarily.',
    recommendations: ['Retry startup', 'Open Diagnostics', 'Send Error Report', 'Get a fresh installer'],
    detailsTitle: 'Technical details',
    rawMessage: 'Failed to unpack payload',
    details: 'trace',
  });
  const recovery = buildStartupErrorModel('Online runtime recovery is unavailable', undefined);
  assert.deepEqual(recovery.recommendations, ['Retry startup', 'Retry startup recovery', 'Open Diagnostics', 'Get a fresh installer']);
  assert.equal(recovery.title, 'Recovery update could not be checked');
  assert.equal(recovery.details, '');
});
