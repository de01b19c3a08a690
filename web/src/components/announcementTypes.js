// How each kind of announcement looks, shared by the Announcements page and the Home banner,
// and which of its links the page may show.

export const ANNOUNCEMENT_TYPE_STYLES = {
  info: {
    icon: 'info',
    labelKey: 'announcements.typeInfo',
    badge: 'bg-blue-500/15 text-blue-400',
    bar: 'border-blue-500/30 bg-blue-500/10 text-blue-400',
  },
  warning: {
    icon: 'warning',
    labelKey: 'announcements.typeWarning',
    badge: 'bg-amber-500/15 text-amber-400',
    bar: 'border-amber-500/30 bg-amber-500/10 text-amber-400',
  },
  maintenance: {
    icon: 'build',
    labelKey: 'announcements.typeMaintenance',
    badge: 'bg-orange-500/15 text-orange-400',
    bar: 'border-orange-500/30 bg-orange-500/10 text-orange-400',
  },
  update: {
    icon: 'system_update',
    labelKey: 'announcements.typeUpdate',
    badge: 'bg-emerald-500/15 text-emerald-400',
    bar: 'border-emerald-500/30 bg-emerald-500/10 text-emerald-400',
  },
};

/** The look of `type`; a kind the interface does not know looks like "info". */
export function announcementTypeStyle(type) {
  return Object.hasOwn(ANNOUNCEMENT_TYPE_STYLES, type) ? ANNOUNCEMENT_TYPE_STYLES[type] :
                                                         ANNOUNCEMENT_TYPE_STYLES.info;
}

/**
 * The service's detail link as a link target, or null. Only web addresses are taken: a
 * "javascript:" or other address in the service's text must not become something the page
 * runs or opens on a click.
 */
export function announcementLinkTarget(linkUrl) {
  if (typeof linkUrl !== 'string' || linkUrl === '') return null;
  try {
    const {protocol} = new URL(linkUrl);
    return protocol === 'http:' || protocol === 'https:' ? linkUrl : null;
  } catch {
    return null;
  }
}
