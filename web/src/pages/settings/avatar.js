// The profile picture upload: the checks that send nothing, the square 300 x 300 picture made
// from the chosen file, and the multipart request. This is the one request that goes out beside
// the API client, without its token refresh and failover.

import {API_PATH_PREFIX} from '../../api/client.js';
import {apiErrorText} from '../../api/errorText.js';
import {getServerBaseUrl} from '../../api/groups.js';
import {i18n} from '../../i18n/index.js';
import {useDebugStore} from '../../stores/debug.js';
import {useUserStore} from '../../stores/user.js';

export const AVATAR_TYPES = Object.freeze(['image/jpeg', 'image/png', 'image/webp']);
export const AVATAR_ACCEPT = AVATAR_TYPES.join(',');
export const AVATAR_MAX_BYTES = 2_097_152;
export const AVATAR_SIDE = 300;
export const AVATAR_QUALITY = 0.8;
export const AVATAR_PATH = '/user/avatar';

const t = (key) => i18n.global.t(key);

/** The message key that refuses `file` before anything is sent, or null. */
export function avatarFileError(file) {
  if (!AVATAR_TYPES.includes(file?.type)) return 'settings.avatarFormatError';
  if (!(file.size <= AVATAR_MAX_BYTES)) return 'settings.avatarSizeError';
  return null;
}

/** The centred square of a width x height picture. */
export function centredSquare(width, height) {
  const side = Math.min(width, height);
  return {x: Math.floor((width - side) / 2), y: Math.floor((height - side) / 2), side};
}

/** The centred square of the picture, scaled to 300 x 300, encoded in the file's own type. */
export async function resizeAvatar(file, page = globalThis) {
  let image;
  try {
    image = await page.createImageBitmap(file);
  } catch {
    throw new Error('image decode failed');
  }
  const {x, y, side} = centredSquare(image.width, image.height);
  const canvas = page.document.createElement('canvas');
  canvas.width = AVATAR_SIDE;
  canvas.height = AVATAR_SIDE;
  canvas.getContext('2d').drawImage(image, x, y, side, side, 0, 0, AVATAR_SIDE, AVATAR_SIDE);
  image.close?.();
  return new Promise((resolve, reject) => {
    canvas.toBlob(
        (blob) => (blob ? resolve(blob) : reject(new Error('image encode failed'))), file.type,
        AVATAR_QUALITY);
  });
}

async function avatarUrl() { return `${await getServerBaseUrl()}${API_PATH_PREFIX}${AVATAR_PATH}`; }

const serviceMessage = (value) => (typeof value === 'string' && value.trim() !== '' ? value : '');

/**
 * Uploads `file` as the profile picture. Answers the text to show in an error dialog, or null
 * when the picture was taken (or nothing needs saying). What the user reads is a text of the
 * catalogue (or the service's own message); the exception behind it goes to the log, since
 * texts such as "Unexpected token '<'" or the web view's "Load failed" tell the user nothing.
 */
export async function uploadAvatar(file, {page = globalThis, resize = resizeAvatar} = {}) {
  const refused = avatarFileError(file);
  if (refused) return t(refused);
  const user = useUserStore();
  let sending = false;
  try {
    const picture = await resize(file, page);
    const form = new page.FormData();
    form.append('avatar', picture, file.name);
    const url = await avatarUrl();
    sending = true;
    const response = await page.fetch(url, {
      method: 'POST',
      headers: {Authorization: `Bearer ${user.accessToken ?? ''}`},
      body: form,
    });
    sending = false;
    const body = JSON.parse(await response.text());
    const avatar = body?.success === true ? body.data?.avatar_url : null;
    if (typeof avatar !== 'string' || avatar === '') {
      return serviceMessage(body?.error?.message) || t('settings.uploadFailed');
    }
    if (user.profile) user.setUser({...user.profile, avatar_url: avatar});
    return null;
  } catch (error) {
    useDebugStore().error('上传头像失败', String(error?.message ?? error));
    // A failure that the API client already put into words (the API base, for one).
    if (error?.code) return apiErrorText(error, 'settings.uploadFailed');
    return t(sending ? 'errors.requestFailed' : 'settings.uploadFailed');
  }
}
