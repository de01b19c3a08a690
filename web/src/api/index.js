export {api, ApiClient} from './client.js';
export * from './errors.js';
export {getDeviceIdentity} from './device.js';
export {authApi, clientApi, deviceApi, getServerBaseUrl, userApi} from './groups.js';
export {isTokenExpiring} from './token.js';
export {daysUntilExpiry, isValidEmail} from './validation.js';
export {apiErrorText} from './errorText.js';
