// Drives a real nortwick-headless through its JSON-lines protocol and offers it to the page
// as the shell's IPC entry point.

import {spawn} from 'node:child_process';
import {createInterface} from 'node:readline';

const CALL_TIMEOUT_MS = 10_000;

export class Headless {
  /** Starts the program with the environment of `sandbox` and waits until it serves calls. */
  static async start(program, environment) {
    const headless = new Headless(program, environment);
    await headless.waitFor((message) => message.harness === 'ready');
    return headless;
  }

  constructor(program, environment) {
    this.child = spawn(program, [], {env: environment, stdio: ['pipe', 'pipe', 'ignore']});
    this.exited = new Promise((resolve) => {
      this.child.on('exit', (code) => resolve(code));
      this.child.on('error', (error) => {
        this.failure = error;
        resolve(-1);
      });
    });
    this.waiters = [];
    this.nextId = 1;
    createInterface({input: this.child.stdout}).on('line', (line) => {
      if (!line.startsWith('{')) return;
      const message = JSON.parse(line);
      this.waiters = this.waiters.filter((waiter) => !waiter(message));
    });
  }

  waitFor(match, timeoutMs = CALL_TIMEOUT_MS) {
    return new Promise((resolve, reject) => {
      if (this.failure) return reject(this.failure);
      const timer = setTimeout(
          () => reject(this.failure ?? new Error('nortwick-headless did not answer')), timeoutMs);
      this.waiters.push((message) => {
        if (!match(message)) return false;
        clearTimeout(timer);
        resolve(message);
        return true;
      });
    });
  }

  /** One command call of the page; resolves with its answer or rejects with its error text. */
  async call(cmd, args = {}) {
    const id = this.nextId++;
    const answer = this.waitFor((message) => message.id === id);
    this.child.stdin.write(`${JSON.stringify({id, cmd, args})}\n`);
    const message = await answer;
    if (message.ok) return message.value;
    throw message.error;
  }

  /** The shell's entry point over this process; `overrides` answer some commands in its place. */
  entryPoint(overrides = {}) {
    return {
      invoke: async (cmd, args) => (overrides[cmd] ? overrides[cmd](args) : this.call(cmd, args)),
      listen: async () => () => {},
    };
  }

  /** Ends the page: the program takes its exit path. Resolves with its exit status. */
  async stop() {
    this.child.stdin.end();
    const timer = setTimeout(() => this.child.kill('SIGKILL'), 15_000);
    const code = await this.exited;
    clearTimeout(timer);
    return code;
  }
}
