// What the login and registration pages do: their checks, the password sign-in with the
// device-limit dialog, the registration with its code request, and the browser sign-in
// buttons. Each page makes one flow when it is created and ends it when it is left.

import {reactive} from 'vue';

import {takeLogoutReason} from '../api/errors.js';
import {apiErrorText} from '../api/errorText.js';
import {authApi, getServerBaseUrl} from '../api/groups.js';
import {isValidEmail} from '../api/validation.js';
import {getVersion, openUrl} from '../bridge/index.js';
import {formatDate} from '../i18n/formatting.js';
import {i18n} from '../i18n/index.js';
import {useServersStore} from '../stores/servers.js';
import {useUserStore} from '../stores/user.js';

import {browserSignInErrorText, startOAuthLogin} from './browserSignIn.js';

export const CODE_COUNTDOWN_S = 60;
const CODE_PATTERN = /^[0-9]{6}$/;
const PASSWORD_MIN = 8;
const PASSWORD_MAX = 100;

const t = (key, values) => i18n.global.t(key, values ?? {});
const capitalised = (provider) => provider.charAt(0).toUpperCase() + provider.slice(1);

const LOGOUT_NOTICES = {
  device_revoked: 'login.deviceRevoked',
  account_disabled: 'apiErrors.USER_SUSPENDED',
  session_expired: 'apiErrors.INVALID_TOKEN',
};

/** The message key of the first failed check of the login form, or null. */
export function loginFormError(email, password) {
  if (email === '' || password === '') return 'login.emailRequired';
  if (!isValidEmail(email)) return 'validation.email';
  return null;
}

/** The message key of the first failed check of the registration form, or null. */
export function registrationFormError({email, password, confirmPassword, code}) {
  if (email === '' || password === '' || code === '') return 'register.fillRequired';
  if (password !== confirmPassword) return 'register.passwordMismatch';
  if (password.length < PASSWORD_MIN) return 'register.passwordTooShort';
  if (!isValidEmail(email)) return 'validation.email';
  if (password.length > PASSWORD_MAX) return 'validation.password';
  if (!CODE_PATTERN.test(code)) return 'validation.code';
  return null;
}

/**
 * Takes a sign-in reply into the session, loads the user's data and shows Home. Once the
 * session is taken the user is signed in: a failed load of the data does not undo that (Home
 * loads the node list itself and says what fails), and signing in again would only revoke the
 * session just stored.
 */
export async function finishSignIn(data, router) {
  await useUserStore().setAuth(data);
  try {
    await useServersStore().loadUserData(t('errors.unknown'));
  } catch (error) {
    console.error('[signIn] 登录后加载用户数据失败:', error);
  }
  await router.push('/');
}

/**
 * Sends a sign-in or registration request and finishes the sign-in with its reply; whatever
 * fails is shown in the error line. `refused` may take a refusal over (answering true).
 */
async function signInWith(state, router, {request, fallbackKey, refused}) {
  state.loading = true;
  state.error = '';
  try {
    let reply;
    try {
      reply = await request();
    } catch (error) {
      if (!refused?.(error)) state.error = apiErrorText(error, fallbackKey);
      return;
    }
    if (reply?.success !== true || !reply.data) {
      state.error = reply?.message || t(fallbackKey);
      return;
    }
    try {
      await finishSignIn(reply.data, router);
    } catch (error) {
      state.error = apiErrorText(error, fallbackKey);
    }
  } finally {
    state.loading = false;
  }
}

/** The last sign-in time of a device-limit entry, in the user's locale. */
export function lastLoginText(value, locale = i18n.global.locale.value) {
  if (!value) return t('errors.neverLoggedIn');
  const date = new Date(value);
  if (Number.isNaN(date.getTime())) return String(value);
  return formatDate(date, locale, {
    year: 'numeric',
    month: '2-digit',
    day: '2-digit',
    hour: '2-digit',
    minute: '2-digit',
  });
}

/**
 * The Google and Apple buttons: at most one browser sign-in at a time, a second click on the
 * waiting provider cancels it. `state` is the page's state with `error`, `waiting` and
 * `verifying`.
 */
function createBrowserSignIn(state, router) {
  let handle = null;

  function reset() {
    handle = null;
    state.verifying = false;
    state.waiting.google = false;
    state.waiting.apple = false;
  }

  /** Cancels a waiting sign-in; one whose token is being verified runs to its end. */
  function cancelWaiting() {
    if (!handle || handle.verifying) return;
    handle.cancel();
    handle = null;
    state.waiting.google = false;
    state.waiting.apple = false;
  }

  // A session that cannot be taken or loaded after a verified browser sign-in is shown, and
  // the buttons are ready again for another attempt.
  async function succeed(data, provider) {
    handle = null;
    try {
      await finishSignIn(data, router);
    } catch (error) {
      reset();
      state.error = apiErrorText(error, `errors.${provider}LoginFailed`);
    }
  }

  function click(provider) {
    if (state.waiting[provider]) {
      cancelWaiting();
      return;
    }
    if (handle) return;
    state.waiting[provider] = true;
    state.error = '';
    handle = startOAuthLogin({
      provider,
      onVerifying: () => {
        state.verifying = true;
      },
      onSuccess: (data) => void succeed(data, provider),
      onError: (error) => {
        reset();
        state.error = browserSignInErrorText(error, t(`errors.${provider}LoginFailed`));
      },
      onTimeout: () => {
        reset();
        state.error = t(`login.${provider}Timeout`);
      },
      onOpenError: (error) => {
        reset();
        state.error = apiErrorText(error, `errors.open${capitalised(provider)}LoginFailed`);
      },
    });
  }

  /** The page is left: a waiting sign-in ends, one being verified completes. */
  function leave() {
    handle?.cancel();
    handle = null;
  }

  return {click, cancelWaiting, leave};
}

function baseState() {
  return {
    error: '',
    loading: false,
    waiting: {google: false, apple: false},
    verifying: false,
    passwordVisible: false,
    version: '',
  };
}

async function readVersion(state) {
  const version = await getVersion();
  state.version = version ? `v${version}` : '';
}

export function createLoginFlow(router, {now = () => Date.now()} = {}) {
  const state = reactive({
    ...baseState(),
    email: '',
    password: '',
    dialog: {visible: false, devices: [], maxDevices: 1, removingId: null},
  });
  const browser = createBrowserSignIn(state, router);

  const reason = takeLogoutReason(now());
  if (reason && LOGOUT_NOTICES[reason]) state.error = t(LOGOUT_NOTICES[reason]);

  function openDeviceLimit(details) {
    state.dialog.devices = Array.isArray(details.devices) ? [...details.devices] : [];
    state.dialog.maxDevices = Number(details.max_devices) || 1;
    state.dialog.visible = true;
  }

  async function submit() {
    const check = loginFormError(state.email, state.password);
    if (check) {
      state.error = t(check);
      return;
    }
    browser.cancelWaiting();
    await signInWith(state, router, {
      request: () => authApi.login(state.email, state.password),
      fallbackKey: 'errors.loginFailed',
      refused: (error) => {
        if (error?.code !== 'DEVICE_LIMIT_EXCEEDED' || !error.details) return false;
        openDeviceLimit(error.details);
        return true;
      },
    });
  }

  async function removeDevice(entry) {
    state.dialog.removingId = entry.id;
    let removed = false;
    try {
      await authApi.removeDevice(state.email, state.password, entry.id);
      removed = true;
    } catch (error) {
      state.error = apiErrorText(error, 'errors.deleteDeviceFailed');
    } finally {
      state.dialog.removingId = null;
    }
    if (!removed) return;
    state.dialog.devices = state.dialog.devices.filter((device) => device.id !== entry.id);
    if (state.dialog.devices.length < state.dialog.maxDevices) {
      state.dialog.visible = false;
      state.error = '';
      await submit();
    }
  }

  function closeDeviceLimit() { state.dialog.visible = false; }

  async function forgotPassword() {
    try {
      await openUrl(`${await getServerBaseUrl()}/auth/forgot-password`);
    } catch (error) {
      state.error = apiErrorText(error, 'errors.unknown');
    }
  }

  return {
    state,
    submit,
    removeDevice,
    closeDeviceLimit,
    forgotPassword,
    browserSignIn: browser.click,
    mounted: () => readVersion(state),
    leave: browser.leave,
  };
}

export function createRegisterFlow(router) {
  const state = reactive({
    ...baseState(),
    email: '',
    code: '',
    password: '',
    confirmPassword: '',
    referralCode: '',
    sending: false,
    countdown: 0,
  });
  const browser = createBrowserSignIn(state, router);
  let countdownTimer = null;

  function stopCountdown() {
    if (countdownTimer !== null) clearInterval(countdownTimer);
    countdownTimer = null;
  }

  function startCountdown() {
    stopCountdown();
    state.countdown = CODE_COUNTDOWN_S;
    countdownTimer = setInterval(() => {
      state.countdown -= 1;
      if (state.countdown <= 0) {
        state.countdown = 0;
        stopCountdown();
      }
    }, 1_000);
  }

  async function sendCode() {
    if (state.email === '') {
      state.error = t('register.enterEmail');
      return;
    }
    if (!isValidEmail(state.email)) {
      state.error = t('validation.email');
      return;
    }
    state.sending = true;
    state.error = '';
    try {
      const reply = await authApi.sendCode(state.email, 'register');
      if (reply?.success === true) {
        startCountdown();
        const code = reply.data?.code;
        if (typeof code === 'string' && code !== '') state.code = code;
      } else {
        state.error = reply?.message || t('register.sendCodeFailed');
      }
    } catch (error) {
      state.error = apiErrorText(error, 'register.sendCodeFailed');
    } finally {
      state.sending = false;
    }
  }

  async function submit() {
    const check = registrationFormError(state);
    if (check) {
      state.error = t(check);
      return;
    }
    browser.cancelWaiting();
    await signInWith(state, router, {
      request: () => authApi.register(
          state.email, state.password, state.code, state.referralCode || undefined),
      fallbackKey: 'register.failed',
    });
  }

  return {
    state,
    sendCode,
    submit,
    browserSignIn: browser.click,
    mounted: () => readVersion(state),
    leave() {
      browser.leave();
      stopCountdown();
    },
  };
}
