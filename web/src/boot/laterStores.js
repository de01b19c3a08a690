// What the boot and the settings store ask of the connection, node and announcement stores.
// Until those stores exist these do nothing and report a quiet connection; the stores put
// their own calls here when they are built.

/** Restores the connection state of an earlier run from the running core, if any. */
export async function restoreConnection() {}

/** Reads the saved node choices (selected, last connected, favourites). */
export function loadSavedNodeState() {}

/** Whether a node configuration is held for the signed-in session. */
export function hasNodeConfig() { return false; }

/** Loads the node configuration of the signed-in session. */
export async function loadNodeConfig() {}

/** Measures the latency of every node once. */
export async function testAllNodeLatencies() {}

/** Loads the service's announcements. */
export async function loadAnnouncements() {}

/**
 * The connection as a country detection sees it: whether a connection is up or coming up,
 * and the counter that changes with every session operation started or cancelled.
 */
export function connectionActivity() { return {active: false, sessionVersion: 0}; }
