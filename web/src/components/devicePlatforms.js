// Label and icon of a device platform, for the Devices page and the device-limit dialog of
// the sign-in page. The labels are product names and are not translated.

const PLATFORMS = {
  ios: {label: 'iOS', icon: 'phone_iphone'},
  android: {label: 'Android', icon: 'smartphone'},
  windows: {label: 'Windows', icon: 'desktop_windows'},
  macos: {label: 'macOS', icon: 'laptop_mac'},
  mac: {label: 'macOS', icon: 'laptop_mac'},
  linux: {label: 'Linux', icon: 'computer'},
  web: {label: 'Web', icon: 'language'},
  tvos: {label: 'Apple TV', icon: 'tv'},
  appletv: {label: 'Apple TV', icon: 'tv'},
  androidtv: {label: 'Android TV', icon: 'tv'},
};

const platformOf = (type) => {
  const key = String(type ?? '').trim().toLowerCase();
  return Object.hasOwn(PLATFORMS, key) ? PLATFORMS[key] : null;
};

/** The platform's label, or null for a type that is not in the table. */
export function devicePlatformLabel(type) { return platformOf(type)?.label ?? null; }

/** The platform's icon name; "devices_other" for a type that is not in the table. */
export function devicePlatformIcon(type) { return platformOf(type)?.icon ?? 'devices_other'; }
