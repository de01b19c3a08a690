// The stand-in service (tools/stand_in_service) on loopback HTTPS, and a fetch that trusts
// its per-run CA.

import {spawn} from 'node:child_process';
import {readFileSync} from 'node:fs';
import {request as httpsRequest} from 'node:https';
import {createInterface} from 'node:readline';
import {fileURLToPath} from 'node:url';

const SCRIPT =
    fileURLToPath(new URL('../../../tools/stand_in_service/stand_in_service.py', import.meta.url));
const START_TIMEOUT_MS = 20_000;

/** The subset of fetch the client uses, over node:https with `ca` trusted. */
export function fetchTrusting(ca) {
  return (url, {method = 'GET', headers = {}, body, signal} = {}) =>
             new Promise((resolve, reject) => {
               const request = httpsRequest(url, {method, headers, ca, signal}, (response) => {
                 const chunks = [];
                 response.on('data', (chunk) => chunks.push(chunk));
                 response.on('error', reject);
                 response.on('end', () => {
                   const text = Buffer.concat(chunks).toString('utf8');
                   resolve({status: response.statusCode, text: async () => text});
                 });
               });
               request.on('error', reject);
               request.end(body);
             });
}

export class StandInService {
  static async start() {
    const child = spawn('/usr/bin/python3', [SCRIPT], {stdio: ['pipe', 'pipe', 'inherit']});
    const first = await new Promise((resolve, reject) => {
      const timer =
          setTimeout(() => reject(new Error('stand-in service did not start')), START_TIMEOUT_MS);
      createInterface({input: child.stdout}).once('line', (line) => {
        clearTimeout(timer);
        resolve(JSON.parse(line));
      });
      child.once('exit', () => reject(new Error('stand-in service ended')));
    });
    return new StandInService(child, first);
  }

  constructor(child, {port, ca_file: caFile}) {
    this.child = child;
    this.exited = new Promise((resolve) => child.once('exit', resolve));
    this.origin = `https://127.0.0.1:${port}`;
    this.base = `${this.origin}/api/v1`;
    this.fetch = fetchTrusting(readFileSync(caFile));
  }

  async control(path, body) {
    const response = await this.fetch(`${this.origin}/__stand-in/${path}`, {
      method: 'POST',
      headers: {'Content-Type': 'application/json'},
      body: JSON.stringify(body),
    });
    if (response.status !== 200) throw new Error(`stand-in control ${path}: ${response.status}`);
  }

  async log() {
    return JSON.parse(await (await this.fetch(`${this.origin}/__stand-in/log`)).text());
  }

  async stop() {
    this.child.stdin.end();
    const timer = setTimeout(() => this.child.kill('SIGKILL'), 10_000);
    await this.exited;
    clearTimeout(timer);
  }
}
