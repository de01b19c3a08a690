// What is still owed to the machine after a step that could not finish (a release, a removal
// of the firewall rules, a core stop), as the catalogue keys of the texts that say so. The
// machine watch keeps trying; until it succeeds the page the user sees says what is owed.

/** The keys of the owed texts, in the order the steps run. */
export function owedTextKeys(connection) {
  const keys = [];
  if (connection.proxyReleaseOwed) keys.push('errors.proxyReleaseOwed');
  if (connection.coreStopOwed) keys.push('errors.coreStopOwed');
  if (connection.killSwitchRemovalOwed) keys.push('errors.killSwitchOwed');
  return keys;
}
