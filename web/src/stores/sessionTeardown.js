// What a sign-out asks of the connection and node stores. Until those stores exist, the
// connection side runs the teardown at once and keeps only the kill-switch state that a
// failed turn-off leaves; the stores replace these hooks with their own when they are built.

let killSwitchReportedOn = false;

export const connectionSession = {
  /** Forgets the connection state of the ended session. */
  clearState() {},

  /** Runs `operation` as the connection's only step, after any step under way. */
  async runSessionOperation(operation) { return operation();},

  /** The kill switch could not be turned off: it is still shown as on. */
  reportKillSwitchOn() { killSwitchReportedOn = true;},

  get killSwitchReportedOn() { return killSwitchReportedOn;},
};

export const serversSession = {
  /** Forgets the node state of the ended session. */
  clearState() {},
};
