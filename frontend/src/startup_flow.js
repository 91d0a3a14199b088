// @ts-check
// The controller of the start-up screen: one run reads the start-up
// information, applies a due shell update, asks for consent once, starts the
// local services, follows their step and health events and hands over to the
// web UI; any failure ends in the error panel, a runtime payload failure after
// an online recovery probe.
//
// Only one run owns the screen: the latest one started. An earlier run that is
// still in progress is superseded; it stops at its next step and draws nothing
// more, so its late failure can never cover the newer run's screen.

import { buildStartupErrorModel, failedStepForKind } from './error_model.js';
import { ListenerOwner } from './listener_owner.js';
import { isRuntimePayloadFailure } from './recovery.js';
import {
  applyStartupStepEvent,
  healthProgressText,
  markActive,
  markDone,
  markFailed,
  resetSteps,
  waitForHealthy as builtInWaitForHealthy,
} from './steps.js';
import { errorText, isErrorObject } from './util.js';

export const STARTUP_STEP_EVENT = 'marrowby://startup-step';
export const HEALTH_UPDATE_EVENT = 'marrowby://health-update';

// The shell's own health wait begins before start_services answers and gives
// up with the first probe pass that ends 90 whole seconds after it began; that
// pass may start half a second past the 90 s and take three probes of up to
// 350 ms each, and no health event follows it. The page waits exactly that
// long, rounded up to a whole second: a start is never "too long" while the
// shell may still report it healthy, and the page never waits on after the
// shell has stopped reporting.
export const SHELL_HEALTH_WAIT_MS = 90000;
const SHELL_LAST_PASS_MS = 500 + 3 * 350;
export const HEALTH_WAIT_LIMIT_MS = Math.ceil((SHELL_HEALTH_WAIT_MS + SHELL_LAST_PASS_MS) / 1000) * 1000;

function failureDetails(failure) {
  if (isErrorObject(failure)) return failure.stack ?? null;
  if (typeof failure === 'string') return failure;
  return null;
}

function anyHealthy(report) {
  return report.analysis === true || report.control_plane === true || report.web === true;
}

export function createStartupFlow(config) {
  const waitForHealthy = config.waitForHealthy ?? builtInWaitForHealthy;
  /** @type {ListenerOwner | null} */
  let heldOwner = null;

  async function run() {
    const owner = new ListenerOwner();
    const earlier = heldOwner;
    heldOwner = owner;
    if (earlier) await earlier.dispose();

    const isCurrent = () => heldOwner === owner;
    // Every drawing goes through here, so a superseded run draws nothing.
    const view = {
      renderSteps: (steps) => isCurrent() && config.view.renderSteps(steps),
      setStatus: (text) => isCurrent() && config.view.setStatus(text),
      showError: (model) => isCurrent() && config.view.showError(model),
      hideError: () => isCurrent() && config.view.hideError(),
      showRecoveryOptions: (probe) => isCurrent() && config.view.showRecoveryOptions(probe),
      hideRecoveryOptions: () => isCurrent() && config.view.hideRecoveryOptions(),
    };

    let steps = resetSteps(config.baseSteps);
    let allHealthy = false;
    let latestHealth = null;
    let healthyHookCalled = false;

    const onStartupStep = (event) => {
      const applied = applyStartupStepEvent(steps, event?.payload);
      steps = applied.steps;
      if (applied.status) view.setStatus(applied.status);
      view.renderSteps(steps);
    };

    const onHealthUpdate = (event) => {
      const report = event?.payload ?? {};
      latestHealth = report;
      if (anyHealthy(report)) steps = markDone(steps, 'services');
      if (report.all_healthy !== true && anyHealthy(report)) {
        steps = markActive(steps, 'healthy');
        view.setStatus(healthProgressText(report));
      }
      if (report.all_healthy === true) {
        allHealthy = true;
        steps = markDone(steps, 'healthy');
        view.setStatus('Ready');
        if (!healthyHookCalled) {
          healthyHookCalled = true;
          try {
            Promise.resolve(config.onHealthy()).catch((error) => {
              console.warn('Startup onHealthy callback failed', error);
            });
          } catch (error) {
            console.warn('Startup onHealthy callback failed', error);
          }
        }
      }
      view.renderSteps(steps);
    };

    const superseded = () => ({ kind: 'superseded' });

    const failurePath = async (failure) => {
      if (!isCurrent()) return superseded();
      const message = errorText(failure);
      const details = failureDetails(failure);
      const model = buildStartupErrorModel(message, details);
      steps = markFailed(steps, failedStepForKind(model.kind));
      view.renderSteps(steps);

      if (isRuntimePayloadFailure(`${message}\n${details ?? ''}`)) {
        view.setStatus('Checking for repair update...');
        let info = null;
        let haveInfo = false;
        try {
          info = await config.getStartupInfo();
          haveInfo = true;
        } catch (error) {
          console.warn('Failed to read startup info during recovery probe', error);
        }
        if (haveInfo) {
          const probe = await config.probeOnlineRecovery(info);
          if (!isCurrent()) return superseded();
          if (probe && (probe.shellFixVersion || probe.payloadFixVersion)) {
            view.showError(model);
            view.showRecoveryOptions(probe);
            view.setStatus('Recovery options available');
            return { kind: 'recovery-options', probe };
          }
        }
        if (!isCurrent()) return superseded();
      }

      view.showError(model);
      view.setStatus(model.title);
      return { kind: 'failed', errorModel: model };
    };

    try {
      view.hideError();
      view.hideRecoveryOptions();
      view.renderSteps(steps);

      try {
        const info = await config.getStartupInfo();
        if (!isCurrent()) return superseded();

        if (await config.maybeAutoApplyLocalShellUpdate(info)) {
          return { kind: 'local-recovery' };
        }
        if (!isCurrent()) return superseded();

        await config.maybePromptForIssueReportingConsent();
        if (!isCurrent()) return superseded();

        await Promise.all([
          owner.track(config.listen(STARTUP_STEP_EVENT, onStartupStep)),
          owner.track(config.listen(HEALTH_UPDATE_EVENT, onHealthUpdate)),
        ]);
        if (!isCurrent()) return superseded();

        steps = markActive(steps, 'services');
        view.setStatus('Starting services...');
        view.renderSteps(steps);

        await config.startServices();
        if (!isCurrent()) return superseded();

        steps = markActive(steps, 'healthy');
        view.setStatus('Almost there...');
        view.renderSteps(steps);

        if (!allHealthy) {
          await waitForHealthy({
            // A superseded run gets no more events; let its wait end early.
            isHealthy: () => allHealthy || !isCurrent(),
            getLatestHealthReport: () => latestHealth,
            timeoutMs: HEALTH_WAIT_LIMIT_MS,
          });
        }
        if (!isCurrent()) return superseded();

        await config.onReady();
        return { kind: 'ready' };
      } catch (failure) {
        return await failurePath(failure);
      }
    } catch (unexpected) {
      // The run never rejects; a fault of the view itself lands here.
      console.error('Startup run failed unexpectedly', unexpected);
      return { kind: 'failed', errorModel: buildStartupErrorModel(errorText(unexpected), failureDetails(unexpected)) };
    } finally {
      await owner.dispose();
      if (heldOwner === owner) heldOwner = null;
    }
  }

  return { run };
}
