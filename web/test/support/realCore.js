// Debian's v2ray as a checker of core documents (`v2ray -test -config FILE`), with small geo
// files of our own: the package ships none, and a document's geoip:/geosite: entries are read
// from them while it is checked. NORTWICK_V2RAY names the program; without it nothing runs.

import {execFile} from 'node:child_process';
import {mkdtempSync, rmSync, writeFileSync} from 'node:fs';
import {tmpdir} from 'node:os';
import {join} from 'node:path';

export const V2RAY = process.env.NORTWICK_V2RAY || null;

// The codes the test documents refer to.
export const GEOIP_CODES = Object.freeze({
  PRIVATE: [[[127, 0, 0, 0], 8], [[10, 0, 0, 0], 8], [[172, 16, 0, 0], 12], [[192, 168, 0, 0], 16]],
  CN: [[[203, 0, 113, 0], 24]],
});
export const GEOSITE_CODES = Object.freeze({
  CN: ['cn.invalid'],
  GOOGLE: ['google.invalid'],
  'CATEGORY-ADS': ['ads.invalid'],
  NETFLIX: ['netflix.invalid'],
});

function varint(value) {
  const bytes = [];
  let rest = value;
  do {
    const byte = rest & 0x7f;
    rest >>>= 7;
    bytes.push(byte | (rest ? 0x80 : 0));
  } while (rest);
  return Buffer.from(bytes);
}

// One protobuf field: a varint for a number, length-delimited bytes otherwise.
function field(number, payload) {
  if (typeof payload === 'number') return Buffer.concat([varint(number << 3), varint(payload)]);
  const bytes = Buffer.isBuffer(payload) ? payload : Buffer.from(payload);
  return Buffer.concat([varint((number << 3) | 2), varint(bytes.length), bytes]);
}

/** A GeoIPList of {code: [[address bytes, prefix]]}. */
function geoipDat(lists) {
  return Buffer.concat(Object.entries(lists).map(
      ([code, cidrs]) => field(1, Buffer.concat([
        field(1, code),
        ...cidrs.map(
            ([address, prefix]) =>
                field(2, Buffer.concat([field(1, Buffer.from(address)), field(2, prefix)]))),
      ]))));
}

/** A GeoSiteList of {code: [domain suffix]} (type Domain, 2). */
function geositeDat(lists) {
  return Buffer.concat(Object.entries(lists).map(
      ([code, domains]) => field(1, Buffer.concat([
        field(1, code),
        ...domains.map((domain) => field(2, Buffer.concat([field(1, 2), field(2, domain)]))),
      ]))));
}

/** A folder with the geo files and the documents to check; `close` removes it. */
export function coreChecker() {
  const folder = mkdtempSync(join(tmpdir(), 'builder-core-'));
  writeFileSync(join(folder, 'geoip.dat'), geoipDat(GEOIP_CODES));
  writeFileSync(join(folder, 'geosite.dat'), geositeDat(GEOSITE_CODES));
  let count = 0;

  /** {accepted, output} for one document; the check ends after 20 s at the latest. */
  function check(config) {
    count += 1;
    const file = join(folder, `document-${count}.json`);
    writeFileSync(file, JSON.stringify(config));
    return new Promise((resolve) => {
      execFile(
          V2RAY, ['-test', '-config', file], {
            env: {...process.env, V2RAY_LOCATION_ASSET: folder},
            timeout: 20_000,
          },
          (error, stdout, stderr) => {
            resolve({accepted: error === null, output: `${stdout}${stderr}`.trim(), file});
          });
    });
  }

  /** Checks `documents`, four at a time; answers the results in their order. */
  async function checkAll(documents) {
    const results = new Array(documents.length);
    let next = 0;
    const worker = async () => {
      while (next < documents.length) {
        const index = next;
        next += 1;
        results[index] = await check(documents[index]);
      }
    };
    await Promise.all(Array.from({length: Math.min(4, documents.length)}, worker));
    return results;
  }

  return {check, checkAll, folder, close: () => rmSync(folder, {recursive: true, force: true})};
}
