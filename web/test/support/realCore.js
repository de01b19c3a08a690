// Debian's v2ray as a checker of core documents (`v2ray -test -config FILE`) and as a running
// core (`startCore`), with small geo files of our own: the package ships none, and a document's
// geoip:/geosite: entries are read from them. NORTWICK_V2RAY names the program; without it
// nothing runs.

import {execFile, spawn} from 'node:child_process';
import {mkdtempSync, readdirSync, readFileSync, readlinkSync, rmSync, writeFileSync} from 'node:fs';
import {connect} from 'node:net';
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

/** A folder holding the geo files of `geoip` and `geosite`. */
function geoFolder(geoip, geosite) {
  const folder = mkdtempSync(join(tmpdir(), 'builder-core-'));
  writeFileSync(join(folder, 'geoip.dat'), geoipDat(geoip));
  writeFileSync(join(folder, 'geosite.dat'), geositeDat(geosite));
  return folder;
}

/** A folder with the geo files and the documents to check; `close` removes it. */
export function coreChecker() {
  const folder = geoFolder(GEOIP_CODES, GEOSITE_CODES);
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

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/** Whether something accepts a connection on 127.0.0.1:port. */
function accepts(port) {
  return new Promise((resolve) => {
    const socket = connect({host: '127.0.0.1', port});
    socket.once('connect', () => {
      socket.destroy();
      resolve(true);
    });
    socket.once('error', () => resolve(false));
  });
}

// "0100007F:1F90" (/proc/net/tcp) or its 32-digit form (/proc/net/tcp6) as "127.0.0.1:8080",
// "0.0.0.0:…" or "::…"; the table writes each 32-bit word of the address in host order.
function socketAddress(text) {
  const [address, port] = text.split(':');
  const bytes = address.match(/.{8}/g)
                    .flatMap((word) => word.match(/../g).reverse())
                    .map((byte) => parseInt(byte, 16));
  const v4 = (four) => four.join('.');
  let host;
  if (bytes.length === 4) {
    host = v4(bytes);
  } else if (bytes.slice(0, 10).every((byte) => byte === 0) && bytes[10] === 255 &&
             bytes[11] === 255) {
    host = v4(bytes.slice(12));
  } else if (bytes.every((byte) => byte === 0)) {
    host = '::';
  } else {
    const groups = [];
    for (let at = 0; at < 16; at += 2) groups.push(((bytes[at] << 8) | bytes[at + 1]).toString(16));
    host = groups.join(':');
  }
  return `${host}:${parseInt(port, 16)}`;
}

/** The addresses a process listens on (TCP), as "host:port" texts. */
export function listenersOf(pid) {
  const inodes = new Set();
  for (const fd of readdirSync(`/proc/${pid}/fd`)) {
    try {
      const target = readlinkSync(`/proc/${pid}/fd/${fd}`);
      const match = /^socket:\[(\d+)\]$/.exec(target);
      if (match) inodes.add(match[1]);
    } catch {
      // The descriptor closed while it was read.
    }
  }
  const listeners = [];
  for (const table of ['tcp', 'tcp6']) {
    for (const line of readFileSync(`/proc/${pid}/net/${table}`, 'utf8').split('\n').slice(1)) {
      const fields = line.trim().split(/\s+/);
      if (fields.length < 10 || fields[3] !== '0A' || !inodes.has(fields[9])) continue;
      listeners.push(socketAddress(fields[1]));
    }
  }
  return listeners.sort();
}

/**
 * Runs `config` in the core, with the geo data given, until `stop`; answers once the inbound on
 * `readyPort` accepts (10 s at most, else it throws with the core's output).
 */
export async function startCore(config, {readyPort, geoip = GEOIP_CODES, geosite = GEOSITE_CODES}) {
  const folder = geoFolder(geoip, geosite);
  const file = join(folder, 'config.json');
  writeFileSync(file, JSON.stringify(config));
  const core = spawn(V2RAY, ['-config', file], {
    env: {...process.env, V2RAY_LOCATION_ASSET: folder},
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  core.stdout.on('data', (chunk) => { output += chunk; });
  core.stderr.on('data', (chunk) => { output += chunk; });
  // A program that cannot be started reports an error and never an exit.
  const ended = new Promise((resolve) => {
    core.once('exit', resolve);
    core.once('error', (error) => {
      output += String(error);
      resolve();
    });
  });
  let exited = false;
  ended.then(() => { exited = true; });
  const stop = async () => {
    if (!exited) core.kill('SIGKILL');
    await ended;
    rmSync(folder, {recursive: true, force: true});
  };
  const deadline = Date.now() + 10_000;
  while (!exited && Date.now() < deadline && !(await accepts(readyPort))) await sleep(50);
  if (exited || !(await accepts(readyPort))) {
    await stop();
    throw new Error(`the core did not listen on ${readyPort}: ${output}`);
  }
  return {pid: core.pid, stop, output: () => output};
}
