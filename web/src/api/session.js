// The session the API client serves: its tokens, the epoch that every sign-in and sign-out
// ends, and the steps the client asks of it (restore, take new tokens, sign out, the saved
// device id). The session store hands itself over when it loads (stores/user.js), so that
// nothing in api/ imports a store; until then the client sees a signed-out session.

const SIGNED_OUT = Object.freeze({
  accessToken: null,
  refreshToken: null,
  sessionEpoch: 0,
  isLoggedIn: false,
  restoreSession: async () => {},
  setAuth: async () => {},
  logout: async () => {},
  getSavedDeviceId: async () => null,
});

let source = () => SIGNED_OUT;

/** Names where the session in force comes from: a function that answers it at each call. */
export function provideSession(current) { source = current; }

/** The session in force. */
export const session = () => source();
