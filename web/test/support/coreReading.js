// A document as the core's JSON decoder reads it: object keys are compared without regard to
// case (Unicode simple case folding: "ſ" is "s", the Kelvin sign "K" is "k"), and of keys that
// compare equal the last one in the text wins. JSON.parse cannot show that (it keeps the first
// position of a repeated key and every case variant apart), so this reads the text itself.

import {foldKey} from '../../src/utils/caseFold.js';

// The core's spelling of the fields the tests look at; a key that folds to one of them is read
// as it, whatever its case.
const CORE_FIELDS = [
  'inbounds', 'outbounds', 'routing', 'rules', 'balancers', 'api', 'stats', 'policy', 'system',
  'tag', 'protocol', 'listen', 'port', 'settings', 'sniffing', 'streamSettings', 'sockopt',
  'dialerProxy', 'vnext', 'servers', 'address', 'users', 'id', 'email', 'encryption', 'mux',
  'enabled', 'tlsSettings', 'allowInsecure', 'security', 'network', 'destOverride',
  'domainsExcluded', 'routeOnly', 'type', 'domain', 'ip', 'source', 'sourcePort', 'user',
  'inboundTag', 'outboundTag', 'balancerTag', 'attrs', 'selector', 'strategy', 'services',
  'statsOutboundUplink', 'statsOutboundDownlink', 'accounts', 'auth', 'udp', 'pass',
];
const SPELLING = new Map(CORE_FIELDS.map((name) => [foldKey(name), name]));

const LITERAL = /-?(?:0|[1-9]\d*)(?:\.\d+)?(?:[eE][+-]?\d+)?|true|false|null/y;
const STRING = /"(?:[^"\\\u0000-\u001f]|\\.)*"/sy;

/** The value of JSON `text` as the core reads it; throws a SyntaxError as JSON.parse does. */
export function readAsCore(text) {
  let at = 0;
  const fail = () => {
    throw new SyntaxError(`JSON at ${at}`);
  };
  const blank = () => {
    while (/\s/.test(text[at] ?? '')) at += 1;
  };
  const token = (pattern) => {
    pattern.lastIndex = at;
    const match = pattern.exec(text);
    if (!match) fail();
    at += match[0].length;
    return JSON.parse(match[0]);
  };
  const literal = () => token(LITERAL);
  const string = () => token(STRING);
  const value = () => {
    blank();
    if (text[at] === '{') {
      at += 1;
      const entries = new Map();
      blank();
      if (text[at] === '}') {
        at += 1;
        return {};
      }
      for (;;) {
        blank();
        const key = string();
        blank();
        if (text[at] !== ':') fail();
        at += 1;
        const folded = foldKey(key);
        entries.delete(folded);
        entries.set(folded, [SPELLING.get(folded) ?? key, value()]);
        blank();
        if (text[at] === ',') {
          at += 1;
          continue;
        }
        if (text[at] !== '}') fail();
        at += 1;
        return Object.fromEntries(entries.values());
      }
    }
    if (text[at] === '[') {
      at += 1;
      const list = [];
      blank();
      if (text[at] === ']') {
        at += 1;
        return list;
      }
      for (;;) {
        list.push(value());
        blank();
        if (text[at] === ',') {
          at += 1;
          continue;
        }
        if (text[at] !== ']') fail();
        at += 1;
        return list;
      }
    }
    if (text[at] === '"') return string();
    return literal();
  };
  const result = value();
  blank();
  if (at !== text.length) fail();
  return result;
}

/** The document as the core reads the text the client sends it. */
export const coreReadingOf = (config) => readAsCore(JSON.stringify(config));
